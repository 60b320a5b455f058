"""The simulated GPU from Python: programs run on it through run-on-simgpu.sh,
and a Python process on it drives it through the ctypes wrapper."""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "simgpu"))
import simgpu  # noqa: E402

BUILD = os.environ.get("MERVO_BUILD_DIR", os.path.join(ROOT, "build", "release"))
pytestmark = pytest.mark.skipif(
    not os.path.exists(os.path.join(BUILD, "simgpu", "lib", "libcudart.so.13")),
    reason="simulated GPU not built")


def run_python(code, env=None):
    full_env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests", "simgpu"), **(env or {}))
    return simgpu.run(BUILD, [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                      env=full_env, timeout=60)


def test_nvcc_program_runs_on_the_simulator():
    exe = os.path.join(BUILD, "tests", "simgpu", "simgpu_sample_program")
    if not os.path.exists(exe):
        pytest.skip("nvcc sample not built")
    r = simgpu.run(BUILD, [exe], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "sample program: 3 launches ok" in r.stdout


def test_control_interface_drives_the_runtime_the_program_sees():
    r = run_python("""
        import ctypes
        from simgpu import SimGpu
        cudart = ctypes.CDLL("libcudart.so.13")
        sim = SimGpu()
        sim.reset()
        sim.set_device_count(3)
        n = ctypes.c_int(0)
        assert cudart.cudaGetDeviceCount(ctypes.byref(n)) == 0 and n.value == 3, n.value
        sim.fail_next("cudaGetDeviceCount", 1, 35)
        assert cudart.cudaGetDeviceCount(ctypes.byref(n)) == 35
        assert cudart.cudaGetDeviceCount(ctypes.byref(n)) == 0
        log = sim.call_log()
        assert log == ["cudaGetDeviceCount()=0", "cudaGetDeviceCount()=35", "cudaGetDeviceCount()=0"], log
        print("ok")
    """)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip() == "ok"


def test_device_count_from_the_environment():
    r = run_python("""
        import ctypes
        n = ctypes.c_int(0)
        rc = ctypes.CDLL("libcudart.so.13").cudaGetDeviceCount(ctypes.byref(n))
        print(rc, n.value)
    """, env={"SIMGPU_DEVICE_COUNT": "0"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["100", "0"]  # cudaErrorNoDevice


@pytest.mark.parametrize("visible,names", [
    (None, ["Simulated GPU 0", "Simulated GPU 1", "Simulated GPU 2"]),
    ("0", ["Simulated GPU 0"]),
    ("1", ["Simulated GPU 1"]),
    ("2,0", ["Simulated GPU 2", "Simulated GPU 0"]),
    ("0,x,1", ["Simulated GPU 0"]),  # an entry that is no index ends the list
    ("1,5,0", ["Simulated GPU 1"]),  # so does one that names no device
    ("0,0", ["Simulated GPU 0"]),  # and a repeated one
    ("", []),
    ("-1", []),
])
def test_visible_devices_from_the_environment(visible, names):
    env = {"SIMGPU_DEVICE_COUNT": "3"}
    if visible is not None:
        env["CUDA_VISIBLE_DEVICES"] = visible
    r = run_python("""
        import ctypes
        cuda = ctypes.CDLL("libcuda.so.1")
        cudart = ctypes.CDLL("libcudart.so.13")
        nvml = ctypes.CDLL("libnvidia-ml.so.1")
        assert cuda.cuInit(0) == 0
        n = ctypes.c_int(-1)
        assert cuda.cuDeviceGetCount(ctypes.byref(n)) == 0
        names = []
        for i in range(n.value):
            buf = ctypes.create_string_buffer(64)
            assert cuda.cuDeviceGetName(buf, 64, i) == 0
            names.append(buf.value.decode())
        rt = ctypes.c_int(-1)
        rc = cudart.cudaGetDeviceCount(ctypes.byref(rt))
        assert (rc, rt.value) == ((0, n.value) if n.value else (100, 0)), (rc, rt.value)
        if n.value:
            last = n.value - 1
            assert cudart.cudaSetDevice(last) == 0 and cudart.cudaFree(None) == 0
            dev = ctypes.c_int(-1)
            assert cuda.cuCtxGetDevice(ctypes.byref(dev)) == 0 and dev.value == last, dev.value
        # NVML sees every device whatever CUDA is shown.
        physical = ctypes.c_uint(0)
        assert nvml.nvmlInit_v2() == 0 and nvml.nvmlDeviceGetCount_v2(ctypes.byref(physical)) == 0
        print(physical.value)
        print("|".join(names))
    """, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "3"
    assert (lines[1].split("|") if lines[1] else []) == names


def test_script_refuses_a_build_without_the_simulator(tmp_path):
    r = subprocess.run(["bash", simgpu.RUN_SCRIPT, str(tmp_path), "true"], capture_output=True, text=True)
    assert r.returncode == 2
    assert "no simulated GPU" in r.stderr


def test_call_log_is_written_as_calls_are_made(tmp_path):
    """A process killed by a signal leaves its log; a forked child writes a file of its own ("%p")."""
    r = run_python("""
        import ctypes, os, signal
        cudart = ctypes.CDLL("libcudart.so.13")
        n = ctypes.c_int(0)
        assert cudart.cudaGetDeviceCount(ctypes.byref(n)) == 0
        pid = os.fork()
        if pid == 0:
            cudart.cudaGetDevice(ctypes.byref(n))
            os._exit(0)
        os.waitpid(pid, 0)
        print(pid, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """, env={"SIMGPU_CALL_LOG": str(tmp_path / "calls.%p.log")})
    assert r.returncode == -9, r.stdout + r.stderr
    child = int(r.stdout.split()[0])
    logs = {p.name: p.read_text().splitlines() for p in tmp_path.iterdir()}
    assert logs.pop(f"calls.{child}.log") == ["cudaGetDevice()=0"], logs
    (parent,) = logs.values()
    assert parent == ["cudaGetDeviceCount()=0"], parent


@pytest.mark.parametrize("loading,lazy", [(None, True), ("LAZY", True), ("EAGER", False)])
def test_modules_load_lazily_unless_told_eager(loading, lazy):
    """A registered module loads into a context at the first use of one of its kernels there; with
    CUDA_MODULE_LOADING=EAGER, when the context comes. cuModuleGetLoadingMode answers which."""
    lib = os.path.join(BUILD, "tests", "simgpu", "libsimgpu_sample_kernels.so")
    if not os.path.exists(lib):
        pytest.skip("nvcc sample not built")
    env = dict(os.environ)
    env.pop("CUDA_MODULE_LOADING", None)
    if loading:
        env["CUDA_MODULE_LOADING"] = loading
    r = simgpu.run(BUILD, [sys.executable, "-c", textwrap.dedent(f"""
        import ctypes
        from simgpu import SimGpu
        sim = SimGpu()
        cuda = ctypes.CDLL("libcuda.so.1")
        cudart = ctypes.CDLL("libcudart.so.13")
        kernels = ctypes.CDLL({lib!r})
        mode = ctypes.c_int(-1)
        assert cuda.cuModuleGetLoadingMode(ctypes.byref(mode)) == 0
        counts = [sim.loaded_module_count()]
        assert cudart.cudaFree(None) == 0  # the context comes
        counts.append(sim.loaded_module_count())
        assert kernels.simgpu_sample_launch(256) == 0
        counts.append(sim.loaded_module_count())
        assert kernels.simgpu_sample_launch(256) == 0
        counts.append(sim.loaded_module_count())
        print(mode.value, counts)
    """)], capture_output=True, text=True, env=dict(env, PYTHONPATH=os.path.join(ROOT, "tests", "simgpu")),
        timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    mode, counts = r.stdout.split(" ", 1)
    assert int(mode) == (2 if lazy else 1)  # CU_MODULE_LAZY_LOADING, CU_MODULE_EAGER_LOADING
    assert counts.strip() == ("[0, 0, 1, 1]" if lazy else "[0, 1, 1, 1]"), counts
