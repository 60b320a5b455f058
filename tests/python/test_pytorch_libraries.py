"""PyTorch programs that use the math libraries (cuBLAS, cuBLASLt) and attention on the simulated GPU, each
run without and under a session: the session changes no launch, every launch is a kernel row with its detail
line, and no library call the programs make is one the stand-ins lack. A program that captures a CUDA graph
and replays it checks that captured launches are counted where they run, with the graph."""
import collections
import importlib.util

import pytest

from conftest import SIMGPU_LIB, read_lines, run_python
from torch_calls import calls, captured, launches

pytestmark = [
    pytest.mark.usefixtures("simgpu_available"),
    pytest.mark.skipif(importlib.util.find_spec("torch") is None,
                       reason="torch is not installed (scripts/setup.sh installs it)"),
]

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
    code += "print('done')\n"
    r = run_python(code, cwd=tmp_path, simgpu=True, env_extra=env, timeout=600)
    assert r.returncode == 0 and "done" in r.stdout, r.stdout + r.stderr[-4000:]
    entries = calls(tmp_path / f"{name}.calls.log")
    lacking = collections.Counter(fn for fn, _, res in entries if res == -1 and fn.startswith(("cublas", "cudnn")))
    assert not lacking, lacking
    return r, launches(tmp_path / f"{name}.calls.log"), entries


@pytest.mark.parametrize("program", list(PROGRAMS))
def test_program_without_and_under_a_session(tmp_path, program):
    _, plain, _ = run(program, tmp_path, session=False)
    r, launched, entries = run(program, tmp_path, session=True)
    assert launched == plain, "the session changed the program's launches"
    rows, bare, details = captured(read_lines(tmp_path / "run.device.log"))
    assert bare == 0 and details == len(launched), (bare, details, len(launched))
    assert [row[:3] for row in rows] == launched
    assert "dropped" not in r.stderr and "[MERVO]" not in r.stderr, r.stderr[-4000:]
    names = collections.Counter(row[0].split("_")[0] for row in rows)
    if program in ("linear", "transformer_lm", "graph_replay"):
        # The libraries' own kernels, launched through the driver from their modules.
        assert names["simblas"] + names["simblaslt"] > 0, names
        assert any(fn == "cuModuleLoadData" and res == 0 for fn, _, res in entries)
    if program == "graph_replay":
        assert sum(1 for fn, args, _ in entries if fn.startswith("cudaGraphLaunch")) == 2
        assert any(args.endswith(",captured") for _, args, _ in entries)
    print(program, len(launched), "launches,", len(rows), "rows")
