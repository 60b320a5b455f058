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


def test_script_refuses_a_build_without_the_simulator(tmp_path):
    r = subprocess.run(["bash", simgpu.RUN_SCRIPT, str(tmp_path), "true"], capture_output=True, text=True)
    assert r.returncode == 2
    assert "no simulated GPU" in r.stderr
