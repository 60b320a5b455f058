"""PyTorch programs that use the math libraries (cuBLAS, cuBLASLt) and attention on the simulated GPU, each
run without and under a session: the session changes no launch, every launch is a kernel row with its detail
line, and no library call the programs make is one the stand-ins lack. A program that captures a CUDA graph
and replays it checks that captured launches are counted where they run, with the graph."""
import collections
import importlib.util
import os
import subprocess
import sys

import pytest

from conftest import BOUND_TO_TEST, SIMGPU_LIB, read_lines, run_python
from torch_calls import calls, captured, launches

pytestmark = [
    pytest.mark.usefixtures("simgpu_available"),
    pytest.mark.skipif(importlib.util.find_spec("torch") is None,
                       reason="torch is not installed (scripts/setup.sh installs it)"),
    pytest.mark.skipif(not (SIMGPU_LIB / "libcudnn.so.9").exists(),
                       reason="no simulated math libraries (they need nvcc and the toolkit's cuDNN)"),
]

# The two slowest, each several processes, run outside the test command:
#   MERVO_SLOW_TESTS=1 .venv/bin/python -m pytest -q tests/python/test_pytorch_libraries.py
SLOW = pytest.mark.skipif(not os.environ.get("MERVO_SLOW_TESTS"),
                          reason="several processes: outside the test command (set MERVO_SLOW_TESTS=1)")
OUTSIDE_CI = {"resnet_dataloader"}

SESSION = """
import _mervo_client as mc
assert mc.init("torch", log_path={log!r}, profiling_engine=getattr(mc, "None"))
"""

PROGRAMS = {
    # A linear layer forward and backward: the Lt matmul with its bias epilogue, then GemmEx for the gradients.
    "linear": """
import torch
torch.manual_seed(0)
lin = torch.nn.Linear(64, 32).cuda()
x = torch.randn(16, 64, device="cuda", requires_grad=True)
lin(x).sum().backward()
torch.cuda.synchronize()
""",
    # Attention in half precision, forward and backward (PyTorch's own fused kernels).
    "sdpa_f16": """
import torch
import torch.nn.functional as F
q, k, v = (torch.randn(2, 4, 64, 32, device="cuda", dtype=torch.float16, requires_grad=True) for _ in range(3))
F.scaled_dot_product_attention(q, k, v, is_causal=True).sum().backward()
torch.cuda.synchronize()
""",
    # A small LSTM language model as the word-language-model example writes one: embedding, a two-layer LSTM,
    # a decoder, gradient clipping, truncated backpropagation over three batches. PyTorch refuses this cuDNN
    # for recurrent layers (it was built against a newer 9.x than the toolkit's, whose version the stand-in
    # answers), so the LSTM runs PyTorch's own cells on cuBLAS.
    "lstm_lm": """
import torch
import torch.nn as nn
torch.manual_seed(0)
vocab, d = 100, 32
class LM(nn.Module):
    def __init__(self):
        super().__init__()
        self.emb, self.rnn, self.out = nn.Embedding(vocab, d), nn.LSTM(d, d, 2, dropout=0.2), nn.Linear(d, vocab)
    def forward(self, x, h):
        y, h = self.rnn(self.emb(x), h)
        return self.out(y), h
with torch.backends.cudnn.flags(enabled=False):
    model = LM().cuda()
    h = None
    for _ in range(3):
        x = torch.randint(0, vocab, (8, 4), device="cuda")
        out, h = model(x, h)
        h = tuple(t.detach() for t in h)
        loss = nn.functional.cross_entropy(out.reshape(-1, vocab), x.reshape(-1))
        model.zero_grad()
        loss.backward()
        nn.utils.clip_grad_norm_(model.parameters(), 0.25)
        for p in model.parameters():
            p.data.add_(p.grad, alpha=-0.1)
torch.cuda.synchronize()
""",
    # A small Transformer language model, as published examples write one: embedding, encoder layers with a
    # causal mask, a decoder to the vocabulary, cross entropy, Adam; three steps.
    "transformer_lm": """
import torch
import torch.nn as nn
torch.manual_seed(0)
vocab, d = 100, 32
class LM(nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = nn.Embedding(vocab, d)
        self.enc = nn.TransformerEncoder(nn.TransformerEncoderLayer(d, 4, 64, dropout=0.1, batch_first=True), 2)
        self.out = nn.Linear(d, vocab)
    def forward(self, x):
        mask = nn.Transformer.generate_square_subsequent_mask(x.size(1), device=x.device)
        return self.out(self.enc(self.emb(x), mask=mask, is_causal=True))
model = LM().cuda()
opt = torch.optim.Adam(model.parameters(), lr=1e-3)
for _ in range(3):
    x = torch.randint(0, vocab, (4, 16), device="cuda")
    loss = nn.functional.cross_entropy(model(x).reshape(-1, vocab), x.reshape(-1))
    opt.zero_grad()
    loss.backward()
    opt.step()
torch.cuda.synchronize()
""",
    # A convolution and a batch normalisation with cuDNN on, forward and backward.
    "conv_bn": """
import torch
torch.backends.cudnn.enabled = True
m = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.BatchNorm2d(8), torch.nn.ReLU()).cuda()
x = torch.randn(2, 3, 16, 16, device="cuda", requires_grad=True)
m(x).sum().backward()
torch.cuda.synchronize()
""",
    # A DCGAN-like step: a generator of transposed convolutions and a discriminator of strided ones, each with
    # batch normalisation, both trained one step against each other with binary cross entropy.
    "dcgan": """
import torch
import torch.nn as nn
torch.manual_seed(0)
nz, ngf, ndf = 16, 8, 8
G = nn.Sequential(nn.ConvTranspose2d(nz, ngf * 2, 4, 1, 0, bias=False), nn.BatchNorm2d(ngf * 2), nn.ReLU(True),
                  nn.ConvTranspose2d(ngf * 2, ngf, 4, 2, 1, bias=False), nn.BatchNorm2d(ngf), nn.ReLU(True),
                  nn.ConvTranspose2d(ngf, 3, 4, 2, 1, bias=False), nn.Tanh()).cuda()
D = nn.Sequential(nn.Conv2d(3, ndf, 4, 2, 1, bias=False), nn.LeakyReLU(0.2, inplace=True),
                  nn.Conv2d(ndf, ndf * 2, 4, 2, 1, bias=False), nn.BatchNorm2d(ndf * 2),
                  nn.LeakyReLU(0.2, inplace=True), nn.Conv2d(ndf * 2, 1, 4, 1, 0, bias=False), nn.Sigmoid()).cuda()
crit = nn.BCELoss()
optD = torch.optim.Adam(D.parameters(), lr=2e-4, betas=(0.5, 0.999))
optG = torch.optim.Adam(G.parameters(), lr=2e-4, betas=(0.5, 0.999))
for _ in range(2):
    real = torch.randn(4, 3, 16, 16, device="cuda")
    D.zero_grad()
    errD_real = crit(D(real).view(-1), torch.ones(4, device="cuda"))
    errD_real.backward()
    fake = G(torch.randn(4, nz, 1, 1, device="cuda"))
    errD_fake = crit(D(fake.detach()).view(-1), torch.zeros(4, device="cuda"))
    errD_fake.backward()
    optD.step()
    G.zero_grad()
    errG = crit(D(fake).view(-1), torch.ones(4, device="cuda"))
    errG.backward()
    optG.step()
torch.cuda.synchronize()
""",
    # A ResNet-like network trained on random images from a DataLoader with two worker processes and pinned
    # memory, as the ImageNet example does with dummy data; SGD with momentum, two batches.
    "resnet_dataloader": """
import torch
import torch.nn as nn
import torch.nn.functional as F
from torch.utils.data import DataLoader, TensorDataset
torch.manual_seed(0)
class Block(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.c1, self.b1 = nn.Conv2d(c, c, 3, padding=1, bias=False), nn.BatchNorm2d(c)
        self.c2, self.b2 = nn.Conv2d(c, c, 3, padding=1, bias=False), nn.BatchNorm2d(c)
    def forward(self, x):
        return F.relu(x + self.b2(self.c2(F.relu(self.b1(self.c1(x))))))
model = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1, bias=False), nn.BatchNorm2d(8), nn.ReLU(), Block(8),
                      nn.MaxPool2d(2), Block(8), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 10)).cuda()
data = TensorDataset(torch.randn(16, 3, 16, 16), torch.randint(0, 10, (16,)))
opt = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
if __name__ == "__main__":
    for images, target in DataLoader(data, batch_size=8, num_workers=2, pin_memory=True):
        images, target = images.cuda(non_blocking=True), target.cuda(non_blocking=True)
        loss = F.cross_entropy(model(images), target)
        opt.zero_grad()
        loss.backward()
        opt.step()
    torch.cuda.synchronize()
""",
    # A forward pass captured into a CUDA graph, then replayed twice.
    "graph_replay": """
import torch
lin = torch.nn.Linear(32, 32).cuda()
x = torch.randn(8, 32, device="cuda")
s = torch.cuda.Stream()
s.wait_stream(torch.cuda.current_stream())
with torch.cuda.stream(s):
    lin(x)
torch.cuda.current_stream().wait_stream(s)
g = torch.cuda.CUDAGraph()
with torch.no_grad(), torch.cuda.graph(g):
    y = torch.relu(lin(x))
for _ in range(2):
    g.replay()
torch.cuda.synchronize()
""",
}


def run(program, tmp_path, session):
    name = "monitored" if session else "plain"
    env = {"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB), "SIMGPU_CALL_LOG": str(tmp_path / f"{name}.calls.log")}
    code = (SESSION.format(log=str(tmp_path / "run.log")) if session else "") + PROGRAMS[program]
    code += "\nmc.shutdown()\n" if session else ""
    # Leaves without finalizing the interpreter: PyTorch's autograd thread may still drop its last reference
    # to a graph task then, and taking the lock of an interpreter that is gone aborts the process (CPython
    # 3.13 ends such a thread with pthread_exit, through a frame that may not unwind).
    code += "import os, sys\nprint('done')\nsys.stdout.flush()\nos._exit(0)\n"
    r = run_python(code, cwd=tmp_path, simgpu=True, env_extra=env, timeout=600)
    assert r.returncode == 0 and "done" in r.stdout, r.stdout + r.stderr[-4000:]
    entries = calls(tmp_path / f"{name}.calls.log")
    lacking = collections.Counter(fn for fn, _, res in entries if res == -1 and fn.startswith(("cublas", "cudnn")))
    assert not lacking, lacking
    return r, launches(tmp_path / f"{name}.calls.log"), entries


@pytest.mark.parametrize("program", [pytest.param(p, marks=SLOW) if p in OUTSIDE_CI else p for p in PROGRAMS])
def test_program_without_and_under_a_session(tmp_path, program):
    _, plain, _ = run(program, tmp_path, session=False)
    r, launched, entries = run(program, tmp_path, session=True)
    assert launched == plain, "the session changed the program's launches"
    rows, bare, details = captured(read_lines(tmp_path / "run.device.log"))
    assert bare == 0 and details == len(launched), (bare, details, len(launched))
    assert [row[:3] for row in rows] == launched
    assert "dropped" not in r.stderr and "[MERVO]" not in r.stderr, r.stderr[-4000:]
    # The libraries' own kernels, launched through the driver from their modules.
    library = collections.Counter("dnn" if "simdnn::" in row[0] else "blas" if row[0].startswith("simblas") else
                                  "torch" for row in rows)
    assert library["dnn" if program in ("conv_bn", "dcgan", "resnet_dataloader", "sdpa_f16") else "blas"], library
    assert any(fn == "cuModuleLoadData" and res == 0 for fn, _, res in entries)
    if program == "graph_replay":
        assert sum(1 for fn, args, _ in entries if fn.startswith("cudaGraphLaunch")) == 2
        assert any(args.endswith(",captured") for _, args, _ in entries)
    print(program, len(launched), "launches,", len(rows), "rows", dict(library))


DDP = """
import os
import sys
import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torch.nn as nn
from torch.nn.parallel import DistributedDataParallel as DDP

def rank_main(rank, out, session):
    if session:
        import _mervo_client as mc
        assert mc.init("ddp", log_path=os.path.join(out, f"rank{rank}.log"), profiling_engine=getattr(mc, "None"))
    with open(os.path.join(out, f"rank{rank}.pid"), "w") as f:
        f.write(str(os.getpid()))
    dist.init_process_group("gloo", rank=rank, world_size=2, init_method="file://" + os.path.join(out, "rendezvous"))
    torch.manual_seed(rank)
    model = DDP(nn.Sequential(nn.Linear(32, 64), nn.ReLU(), nn.Linear(64, 8)).cuda(), device_ids=[0])
    opt = torch.optim.SGD(model.parameters(), lr=0.01)
    for _ in range(3):
        loss = model(torch.randn(16, 32, device="cuda")).square().mean()
        opt.zero_grad()
        loss.backward()
        opt.step()
    torch.cuda.synchronize()
    dist.destroy_process_group()
    if session:
        mc.shutdown()
    sys.stdout.flush()
    os._exit(0)  # as in the programs above: no interpreter finalization beside the autograd thread

if __name__ == "__main__":
    mp.spawn(rank_main, args=(sys.argv[1], sys.argv[2] == "1"), nprocs=2)
    print("done")
"""


@SLOW
def test_two_ddp_ranks_over_gloo_without_and_under_a_session(tmp_path):
    """Two ranks, each its own process on the simulated GPU: each rank's kernels are rows of its own session,
    exact against its own call log, and the same as without sessions."""
    script = tmp_path / "ddp.py"
    script.write_text(DDP)
    per_rank = {}
    for session in (False, True):
        out = tmp_path / ("monitored" if session else "plain")
        out.mkdir()
        env = dict(os.environ, LD_LIBRARY_PATH=str(SIMGPU_LIB) + os.pathsep + os.environ.get("LD_LIBRARY_PATH", ""),
                   MERVO_SIMGPU_LIBDIR=str(SIMGPU_LIB), SIMGPU_CALL_LOG=str(out / "calls.%p.log"),
                   GLOO_SOCKET_IFNAME="lo")
        r = subprocess.run(BOUND_TO_TEST + [sys.executable, str(script), str(out), "1" if session else "0"], env=env,
                           cwd=tmp_path, capture_output=True, text=True, timeout=600)
        assert r.returncode == 0 and "done" in r.stdout, r.stdout + r.stderr[-4000:]
        for rank in (0, 1):
            pid = (out / f"rank{rank}.pid").read_text()
            log = out / f"calls.{pid}.log"
            entries = calls(log)
            assert not [fn for fn, _, res in entries if res == -1 and fn.startswith(("cublas", "cudnn"))]
            launched = launches(log)
            assert launched, rank
            if not session:
                per_rank[rank] = launched
                continue
            assert launched == per_rank[rank], f"rank {rank}: the session changed the program's launches"
            rows, bare, details = captured(read_lines(out / f"rank{rank}.device.log"))
            assert bare == 0 and details == len(launched), (rank, bare, details, len(launched))
            assert [row[:3] for row in rows] == launched
            print(f"ddp rank {rank}: {len(launched)} launches, {len(rows)} rows")
