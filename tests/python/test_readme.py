"""The README's table of environment variables stays whole: every MERVO_* variable
the client reads appears in it."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
READ = re.compile(r'\b(?:getenv|Env)\(\s*"(MERVO_[A-Z0-9_]+)"')


def variables_read():
    names = set()
    for path in (ROOT / "src").rglob("*"):
        if path.suffix in {".cpp", ".h", ".cc"}:
            names.update(READ.findall(path.read_text(encoding="utf-8", errors="replace")))
    return names


def test_every_variable_the_client_reads_is_in_the_readme():
    names = variables_read()
    assert "MERVO_CONFIG_FILE" in names  # the pattern still finds the reads
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    missing = sorted(n for n in names if f"`{n}`" not in readme)
    assert not missing, f"README lacks {missing}"


# What the README says of the Python module's surface, checked as a user would.
def test_the_enumerations_none_is_written_as_the_readme_says():
    import _mervo_client as mc
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "`mc.BackendKind.None_` and `mc.ProfilingEngine.None_`" in readme
    assert mc.BackendKind.None_.value == 3 and mc.ProfilingEngine.None_.value == 0
    assert not hasattr(mc, "None_")
    assert getattr(mc, "None") is mc.ProfilingEngine.None_


def test_a_scopes_tag_cannot_be_read_back_as_the_readme_says():
    import _mervo_client as mc
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "Python cannot read it\n  back, a `Scope` has no `tag` attribute" in readme
    assert not hasattr(mc.Scope("a", "b"), "tag")


def test_the_benchmark_command_builds_what_the_main_job_does_not():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    main_job = (ROOT / "scripts" / "main-job.sh").read_text(encoding="utf-8")
    targets = re.search(r"cmake --build build/release[^\n]*--target ([^\n]*)", main_job).group(1).split()
    assert not any("bench" in t for t in targets)
    assert "after the main job\n  (which builds none) with `cmake --build build/release`" in readme
    assert "built with the normal build" not in readme
    assert "only sampled launches have one" not in readme


def test_a_sass_sessions_device_file_starts_as_the_readme_says(tmp_path, simgpu_available):
    from conftest import read_lines, run_python
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert 'writes its "sass_config" line into the device file before that session\'s\n"job_start"' in readme
    code = ("import ctypes\n"
            "import _mervo_client as mc\n"
            "assert ctypes.CDLL('libcudart.so.13').cudaFree(None) == 0  # the program's context, before init\n"
            f"mc.init('t', log_path={str(tmp_path / 'run.log')!r}, backend=mc.BackendKind.Nvidia,"
            " profiling_engine=mc.ProfilingEngine.SassMetrics)\n"
            "mc.shutdown()\n")
    r = run_python(code, simgpu=True)
    assert r.returncode == 0, r.stderr
    types = [line["type"] for line in read_lines(tmp_path / "run.device.log")]
    assert types[:2] == ["sass_config", "job_start"], types


def test_cuda_python_runtime_cannot_run_on_the_simulator_as_the_readme_says(simgpu_available):
    from conftest import run_python
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "cuda-python's `cuda.bindings.runtime`" in readme
    code = ("try:\n"
            "    from cuda.bindings import runtime\n"
            "except ImportError:\n"
            "    print('absent')\n"
            "else:\n"
            "    print(int(runtime.cudaGetDeviceCount()[0]))\n")
    r = run_python(code, simgpu=True)
    assert r.returncode == 0, r.stderr
    if r.stdout.strip() == "absent":
        import pytest
        pytest.skip("cuda-python is not installed")
    assert r.stdout.strip() == "801"
