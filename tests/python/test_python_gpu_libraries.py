"""Python GPU libraries from PyPI on the simulated GPU, monitored by the client: cuda.core
(NVRTC's PTX, loaded as a library) and numba-cuda (its own PTX), one kernel launch each."""
import importlib.util
import os

import pytest

from conftest import SIMGPU_LIB, read_lines, run_python

CUDA_HOME = "/usr/local/cuda"

CORE_PROGRAM = """
import numpy as np
from cuda.core import Device, LaunchConfig, Program, ProgramOptions, launch
dev = Device(0)
dev.set_current()
stream = dev.create_stream()
code = r'''
extern "C" __global__ void scale(float* x, float a, size_t n) {
  size_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) x[i] *= a;
}
'''
with mc.Scope("core"):
    ptx = Program(code, code_type="c++", options=ProgramOptions(arch="sm_90")).compile("ptx")
    buf = dev.memory_resource.allocate(1024 * 4, stream=stream)
    launch(stream, LaunchConfig(grid=4, block=256), ptx.get_kernel("scale"), buf, np.float32(2.0),
           np.uint64(1024))
    stream.sync()
"""

NUMBA_PROGRAM = """
import numpy as np
from numba import cuda

@cuda.jit
def scale(x, a):
    i = cuda.grid(1)
    if i < x.size:
        x[i] *= a

with mc.Scope("numba"):
    d = cuda.device_array(1024, dtype=np.float32)
    scale[4, 256](d, np.float32(2.0))
    cuda.synchronize()
"""


def kernel_rows(device_lines):
    """(grid, block, user_scope) of every kernel row, the number of kernel events, and the kernel names."""
    names = {}
    for line in device_lines:
        if line.get("type") == "dictionary_update":
            for key, value in line.get("kernel_dict", {}).items():
                names[int(key)] = value
    rows = []
    for d in device_lines:
        if d.get("type") == "kernel_detail":
            rows.append((d["grid"], d["block"], d["user_scope"]))
    events = sum(len(b["rows"]) for b in device_lines if b.get("type") == "kernel_event_batch")
    return rows, events, set(names.values())


@pytest.mark.usefixtures("simgpu_available")
@pytest.mark.parametrize("package,program,scope,kernel", [
    ("cuda.core", CORE_PROGRAM, "core", "scale"),
    ("numba.cuda", NUMBA_PROGRAM, "numba", "scale"),
])
def test_library_launch_is_captured_exactly(tmp_path, package, program, scope, kernel):
    top = package.split(".")[0]
    if importlib.util.find_spec(top) is None:
        pytest.skip(f"{package} is not installed (scripts/setup.sh installs it)")
    code = f"""
import _mervo_client as mc
assert mc.init("pylib", log_path={str(tmp_path / 'run.log')!r}, profiling_engine=getattr(mc, "None"))
{program}
mc.shutdown()
print("launched")
"""
    env = {"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB), "SIMGPU_CALL_LOG": str(tmp_path / "calls.log")}
    if os.path.isdir(CUDA_HOME):
        env["CUDA_HOME"] = CUDA_HOME  # NVRTC and NVVM come from the toolkit
    r = run_python(code, cwd=tmp_path, simgpu=True, env_extra=env, timeout=300)
    assert r.returncode == 0 and "launched" in r.stdout, r.stdout + r.stderr
    rows, events, names = kernel_rows(read_lines(tmp_path / "run.device.log"))
    assert len(rows) == 1, rows
    grid, block, user_scope = rows[0]
    assert (grid, block) == ("(4,1,1)", "(256,1,1)")
    # The scope around the launch, then the kernel (numba-cuda's name is mangled).
    outer, launched = user_scope.split("|", 1)
    assert outer == scope and kernel in launched, user_scope
    assert events == 1
    assert len(names) == 1 and kernel in next(iter(names)), names
