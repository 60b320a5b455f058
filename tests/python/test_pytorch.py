"""PyTorch's CUDA build on the simulated GPU, monitored by the client: an eager program (a tensor on the
device, 50 rounds of elementwise arithmetic inside a scope, a synchronisation, a copy back), its kernels
exact against the simulator's call log; and a program beside torch.profiler, PyTorch's own CUPTI
tracer, in both orders: each side keeps its own records."""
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

# torch.profiler traces a moment of the session, or the session starts inside its trace: 3 kernels and 1
# copy before the trace, 2 and 1 inside it, 6 and 3 after it. The trace keeps its records; the session's
# come back once it has ended.
BESIDE_PROFILER = """
import _mervo_client as mc
import torch
from torch.profiler import profile, ProfilerActivity
acts = [ProfilerActivity.CPU, ProfilerActivity.CUDA]

def before():
    x = torch.ones(4096, device="cuda")
    x = x * 2.0 + 1.0
    return x, x.cpu()

def inside(x):
    x = x * 3.0 + 2.0
    return x, x.cpu()

def after(x):
    for _ in range(3):
        x = x * 1.5 + 0.5
        y = x.cpu()
    return y

if {client_first!r}:
    assert mc.init("torch", log_path={log!r}, profiling_engine=getattr(mc, "None"))
    x, _ = before()
    with profile(activities=acts) as prof:
        x, _ = inside(x)
    y = after(x)
    mc.shutdown()
else:
    with profile(activities=acts) as prof:
        x, _ = before()
        assert mc.init("torch", log_path={log!r}, profiling_engine=getattr(mc, "None"))
        x, _ = inside(x)
    y = after(x)
    mc.shutdown()
kernels = sum(1 for e in prof.events() if e.device_type == torch.autograd.DeviceType.CUDA)
print("profiler gpu events", kernels)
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
def test_beside_torch_profiler_each_side_keeps_its_records(tmp_path, client_first):
    r = run(BESIDE_PROFILER.format(log=str(tmp_path / "run.log"), client_first=client_first), tmp_path)
    assert "done (4096,)" in r.stdout, r.stdout
    lines = read_lines(tmp_path / "run.device.log")
    kernels = [dict(zip(b["columns"], row)) for b in lines if b.get("type") == "kernel_event_batch"
               for row in b["rows"]]
    copies = [dict(zip(b["columns"], row)) for b in lines if b.get("type") == "memcpy_event_batch"
              for row in b["rows"]]
    measured = sorted(k["corr_id"] for k in kernels if k["duration_ns"] > 0)
    estimated = [k for k in kernels if k["duration_ns"] == 0]
    # The trace's 2 kernels and 1 copy are its own: the session's rows for them are estimates, and the copy
    # without its record is counted; what came after the trace is the session's, measured.
    seen_before = 3 if client_first else 0
    assert len(measured) == seen_before + 6 and len(estimated) == 2, (measured, estimated)
    assert len(copies) == (1 if client_first else 0) + 3, copies
    assert max(k["corr_id"] for k in estimated) < min(measured[seen_before:])
    shutdown = [line for line in lines if line.get("type") == "shutdown"][0]
    assert shutdown["dropped"]["synthetic_kernels"] == 2 and shutdown["dropped"]["copies"] == 1, shutdown
    told = [line for line in r.stderr.splitlines() if line.startswith("[MERVO]")]
    assert len(told) == 1 and "2 kernel records never came" in told[0] and "1 copy records never came" in told[0], \
        r.stderr[-4000:]
    # The profiler kept the GPU work of its trace: the 2 kernels and the copy at least.
    profiled = int(r.stdout.split("profiler gpu events ")[1].split()[0])
    assert profiled >= 3, r.stdout
    assert "Traceback" not in r.stderr


# A training loop with call stacks on, its kernels launched from ~150 call sites (30 operators, each through
# 5 C call routes) beside autograd's and the optimizer's: many distinct deep stacks through the interpreter and
# libtorch, each named once on the collector while the loop goes on.
STACKS_LOOP = """
import functools, operator
import _mervo_client as mc
assert mc.init("torch", log_path={log!r}, enable_stack_trace=True, profiling_engine=getattr(mc, "None"))
import torch
OPS = [torch.abs, torch.neg, torch.exp, torch.sigmoid, torch.tanh, torch.sin, torch.cos, torch.sqrt, torch.floor,
       torch.ceil, torch.round, torch.trunc, torch.frac, torch.reciprocal, torch.rsqrt, torch.square, torch.sign,
       torch.erf, torch.expm1, torch.log1p, torch.sinh, torch.cosh, torch.atan, torch.asinh, torch.relu,
       torch.nn.functional.silu, torch.nn.functional.gelu, torch.nn.functional.elu, torch.nn.functional.softplus,
       torch.nn.functional.hardtanh]
ROUTES = [lambda f, t: f(t), lambda f, t: list(map(f, [t]))[0], lambda f, t: functools.reduce(lambda a, g: g(a), [f], t),
          lambda f, t: sorted([t], key=lambda v: 0) and f(t), lambda f, t: operator.call(f, t)]
w = torch.nn.Parameter(torch.randn(64, 10, device="cuda") * 0.1)
opt = torch.optim.AdamW([w], lr=1e-3)
x = torch.randn(32, 64, device="cuda")
y = torch.randint(0, 10, (32,), device="cuda")
for step in range(400):
    opt.zero_grad()
    loss = torch.nn.functional.cross_entropy((x.unsqueeze(2) * w).sum(1), y)
    loss.backward()
    opt.step()
    for i, f in enumerate(OPS):
        ROUTES[(step + i) % len(ROUTES)](f, x)
torch.cuda.synchronize()
mc.shutdown()
print("done (4096,)")
"""


def test_training_loop_with_stacks_keeps_every_row_or_says_what_was_slow(tmp_path):
    r = run(STACKS_LOOP.format(log=str(tmp_path / "run.log")), tmp_path)
    launched = launches(tmp_path / "calls.log")
    assert len(launched) > 8192  # more than the ring holds
    lines = read_lines(tmp_path / "run.device.log")
    rows, bare, details = captured(lines)
    stacks = {d["stack_trace"] for d in lines if d.get("type") == "kernel_detail"}
    assert sum("_PyEval_EvalFrameDefault" in s for s in stacks) > 100, len(stacks)  # autograd's thread has none
    told = [line for line in r.stderr.splitlines() if line.startswith("[MERVO]")]
    assert not any("does not take lines" in t for t in told), told  # the file is never the one blamed
    if not told:
        # Every row with its details; the simulator's call log stops at its size cap, so it bounds from below.
        assert bare == 0 and len(rows) == details and len(rows) >= len(launched)
    else:
        # The first stacks are named while the loop launches (each large library's symbols sorted once, some
        # hundred ms): on a busy machine the ring can fill meanwhile, and the line says what held it up.
        assert len(told) == 1 and "ring buffer full" in told[0] and "ms naming call stacks" in told[0], told
