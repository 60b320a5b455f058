"""PyTorch's CUDA build on the simulated GPU, monitored by the client: an eager program (a tensor on the
device, 50 rounds of elementwise arithmetic inside a scope, a synchronisation, a copy back), its kernels
exact against the simulator's call log; and the same work beside torch.profiler, PyTorch's own CUPTI
tracer, in both orders."""
import collections
import importlib.util

import pytest

from conftest import SIMGPU_LIB, read_lines, run_python
from torch_calls import captured, launches

pytestmark = [
    pytest.mark.usefixtures("simgpu_available"),
    pytest.mark.skipif(importlib.util.find_spec("torch") is None,
                       reason="torch is not installed (scripts/setup.sh installs it)"),
]

WORK = """
def work():
    x = torch.ones(4096, device="cuda")
    with mc.Scope("arith"):
        for _ in range(50):
            x = x * 1.5 + 2.0
    torch.cuda.synchronize()
    return x.cpu()
"""

MONITORED = """
import _mervo_client as mc
assert mc.init("torch", log_path={log!r}, profiling_engine=getattr(mc, "None"))
import torch
""" + WORK + """
y = work()
mc.shutdown()
print("done", tuple(y.shape))
"""

# torch.profiler started before or after the session; each side keeps what it can.
BESIDE_PROFILER = """
import _mervo_client as mc
import torch
from torch.profiler import profile, ProfilerActivity
""" + WORK + """
acts = [ProfilerActivity.CPU, ProfilerActivity.CUDA]
if {client_first!r}:
    assert mc.init("torch", log_path={log!r}, profiling_engine=getattr(mc, "None"))
    with profile(activities=acts) as prof:
        y = work()
    mc.shutdown()
else:
    with profile(activities=acts) as prof:
        assert mc.init("torch", log_path={log!r}, profiling_engine=getattr(mc, "None"))
        y = work()
        mc.shutdown()
kernels = sum(1 for e in prof.events() if e.device_type == torch.autograd.DeviceType.CUDA)
print("profiler kernels", kernels)
print("done", tuple(y.shape))
"""


def run(code, tmp_path):
    env = {"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB), "SIMGPU_CALL_LOG": str(tmp_path / "calls.log")}
    r = run_python(code, cwd=tmp_path, simgpu=True, env_extra=env, timeout=600)
    assert r.returncode == 0 and "done (4096,)" in r.stdout, r.stdout + r.stderr[-4000:]
    return r


def test_eager_program_kernels_are_exact_against_the_call_log(tmp_path):
    r = run(MONITORED.format(log=str(tmp_path / "run.log")), tmp_path)
    launched = launches(tmp_path / "calls.log")
    assert len(launched) == 101, launched[:3]  # the fill, then a multiply and an add a round
    rows, bare, details = captured(read_lines(tmp_path / "run.device.log"))
    assert bare == 0 and details == len(launched)
    assert [row[:3] for row in rows] == launched
    scopes = collections.Counter(row[3].split("|", 1)[0] for row in rows)
    assert scopes == {"global": 1, "arith": 100}, scopes
    for name, _, _, scope in rows:
        assert scope.endswith("|" + name), scope
    assert "dropped" not in r.stderr and "[MERVO]" not in r.stderr, r.stderr[-4000:]
    # Every fat binary PyTorch registers has a module (its images are compressed).
    calls = (tmp_path / "calls.log").read_text(errors="replace").splitlines()
    registered = [c for c in calls if c.startswith("__cudaRegisterFatBinary(")]
    assert registered and all(c.endswith("=0") for c in registered), collections.Counter(registered)


@pytest.mark.parametrize("client_first", [True, False], ids=["session-first", "profiler-first"])
def test_beside_torch_profiler_nothing_is_lost_unsaid(tmp_path, client_first):
    r = run(BESIDE_PROFILER.format(log=str(tmp_path / "run.log"), client_first=client_first), tmp_path)
    launched = launches(tmp_path / "calls.log")
    assert len(launched) == 101
    rows, bare, details = captured(read_lines(tmp_path / "run.device.log"))
    # Every launch is a row with its call details, whoever gets the activity records; when the other
    # tracer took the session's records, the rows are estimated and the session says so, once.
    assert bare == 0 and details == len(launched)
    assert [row[:3] for row in rows] == launched
    told = [line for line in r.stderr.splitlines() if line.startswith("[MERVO]")]
    assert told == [] or (len(told) == 1 and "101 kernel records never came" in told[0]), r.stderr[-4000:]
    assert "Traceback" not in r.stderr
