"""Python programs that end without shutdown() on the simulated GPU: the exit
code is kept, nothing crashes, and the kernels and the closing line are written."""
import pytest

from conftest import BUILD, ROOT, SIMGPU_LIB, read_lines, run_python

KERNELS = BUILD / "tests" / "simgpu" / "libsimgpu_sample_kernels.so"

ENDINGS = {
    "leave": "",
    "sys_exit": "sys.exit(5)",
    "uncaught_exception": "raise RuntimeError('the program fails')",
}


@pytest.mark.parametrize("engine", ["None", "PcSampling"])
@pytest.mark.parametrize("where", ["main", "worker"])
@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_leaving_the_interpreter_without_shutdown(tmp_path, engine, where, ending):
    if not KERNELS.exists():
        pytest.skip("nvcc-built sample kernels not built")
    code = f"""
import ctypes, sys, threading
import _mervo_client as mc
assert mc.init("pyexit", log_path={str(tmp_path / 'run.log')!r}, profiling_engine=getattr(mc, {engine!r}))
lib = ctypes.CDLL({str(KERNELS)!r})
def work():
    for _ in range(20):
        assert lib.simgpu_sample_launch(256) == 0
if {where!r} == "worker":
    t = threading.Thread(target=work); t.start(); t.join()
else:
    work()
{ENDINGS[ending]}
"""
    r = run_python(code, cwd=tmp_path, simgpu=True, env_extra={"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB)},
                   timeout=60)
    assert r.returncode == {"leave": 0, "sys_exit": 5, "uncaught_exception": 1}[ending], r.stdout + r.stderr
    device = read_lines(tmp_path / "run.device.log")
    rows = sum(len(l["rows"]) for l in device if l.get("type") == "kernel_event_batch")
    assert rows == 60
    assert any(l.get("type") == "shutdown" for l in device)
