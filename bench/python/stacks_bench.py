"""Call stacks in a PyTorch training loop on the simulated GPU, beside stacks off and profiling engine None.

    LD_LIBRARY_PATH=build/release/simgpu/lib .venv/bin/python bench/python/stacks_bench.py [steps] [shapes]

Each run is a fresh interpreter: a training loop (AdamW, CrossEntropy, autograd through deep interpreter and
libtorch frames; no cuBLAS, which the simulator does not have) of `steps` steps, each step also launching
elementwise kernels from ~150 call sites (30 operators, each reached through 5 C call routes), so that the
session meets many distinct deep stacks. Per run: the loop's wall time, `shutdown`'s, peak resident memory,
the kernels launched (the simulator's call log) beside the rows and detail lines written, and what the session
said was lost. The first run has no session: its loop time is the baseline.
"""
import json
import os
import subprocess
import sys
import tempfile

PROGRAM = r"""
import functools, operator, os, resource, sys, time
monitored = sys.argv[1] != "off"
if monitored:
    import _mervo_client as mc
    engine = getattr(mc, "None") if sys.argv[2] == "none" else mc.ProfilingEngine.PcSampling
    assert mc.init("stacks_bench", log_path=sys.argv[4], enable_stack_trace=sys.argv[1] == "stacks",
                   profiling_engine=engine)
import torch
steps = int(sys.argv[3])
shapes = int(sys.argv[5])

class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.w1 = torch.nn.Parameter(torch.randn(64, 32) * 0.1)
        self.b1 = torch.nn.Parameter(torch.zeros(32))
        self.w2 = torch.nn.Parameter(torch.randn(32, 10) * 0.1)
        self.b2 = torch.nn.Parameter(torch.zeros(10))
    def forward(self, x):
        h = torch.relu((x.unsqueeze(2) * self.w1).sum(1) + self.b1)
        return (h.unsqueeze(2) * self.w2).sum(1) + self.b2

OPS = [torch.abs, torch.neg, torch.exp, torch.sigmoid, torch.tanh, torch.sin, torch.cos, torch.sqrt,
       torch.floor, torch.ceil, torch.round, torch.trunc, torch.frac, torch.reciprocal, torch.rsqrt,
       torch.square, torch.sign, torch.erf, torch.expm1, torch.log1p, torch.sinh, torch.cosh, torch.atan,
       torch.asinh, torch.relu, torch.nn.functional.silu, torch.nn.functional.gelu, torch.nn.functional.elu,
       torch.nn.functional.softplus, torch.nn.functional.hardtanh][:shapes]
ROUTES = [lambda f, t: f(t), lambda f, t: list(map(f, [t]))[0], lambda f, t: functools.reduce(lambda a, g: g(a), [f], t),
          lambda f, t: sorted([t], key=lambda v: 0) and f(t), lambda f, t: operator.call(f, t)]

model = Net().cuda()
opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
lossf = torch.nn.CrossEntropyLoss()
x = torch.randn(32, 64, device="cuda")
y = torch.randint(0, 10, (32,), device="cuda")
t0 = time.monotonic()
for step in range(steps):
    opt.zero_grad()
    loss = lossf(model(x), y)
    loss.backward()
    opt.step()
    for i, f in enumerate(OPS):
        ROUTES[(step + i) % len(ROUTES)](f, x)
torch.cuda.synchronize()
t1 = time.monotonic()
if monitored:
    mc.shutdown()
t2 = time.monotonic()
print("RESULT %f %f %f" % (t1 - t0, t2 - t1, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
"""


def device_lines(path):
    rows = details = 0
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                d = json.loads(line)
                if d.get("type") == "kernel_event_batch":
                    rows += len(d["rows"])
                elif d.get("type") == "kernel_detail":
                    details += 1
    return rows, details


def run(mode, engine, steps, shapes, d):
    log = os.path.join(d, f"{mode}-{engine}.log")
    calls = os.path.join(d, f"{mode}-{engine}.calls")
    env = dict(os.environ, SIMGPU_CALL_LOG=calls)
    r = subprocess.run([sys.executable, "-c", PROGRAM, mode, engine, str(steps), log, str(shapes)], env=env,
                       capture_output=True, text=True, timeout=900)
    result = [l for l in r.stdout.splitlines() if l.startswith("RESULT")]
    if r.returncode != 0 or not result:
        return f"failed ({r.returncode}): {r.stderr[-600:]}"
    loop, shut, peak = (float(v) for v in result[0].split()[1:])
    launched = 0
    if os.path.exists(calls):
        with open(calls, encoding="utf-8", errors="replace") as f:
            launched = sum(1 for l in f if l.startswith(("__cudaLaunchKernel", "cudaLaunchKernel", "cuLaunchKernel")))
    rows, details = device_lines(log.replace(".log", ".device.log"))
    told = [l for l in r.stderr.splitlines() if l.startswith("[MERVO]")]
    return (f"loop {loop:6.2f} s  shutdown {shut:6.3f} s  peak {peak:7.1f} MiB  launched {launched:6d}  "
            f"rows {rows:6d}  details {details:6d}" + ("".join("\n      " + t[:300] for t in told)))


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    shapes = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    with tempfile.TemporaryDirectory() as d:
        for mode, engine, label in [("off", "none", "no session"), ("plain", "none", "engine None, stacks off"),
                                    ("stacks", "none", "engine None, stacks on"),
                                    ("plain", "default", "default engine, stacks off"),
                                    ("stacks", "default", "default engine, stacks on")]:
            print(f"{label:28s} {run(mode, engine, steps, shapes, d)}", flush=True)


if __name__ == "__main__":
    main()
