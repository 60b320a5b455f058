import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MERVO_BUILD_DIR", ROOT / "build" / "release"))
SIMGPU_LIB = BUILD / "simgpu" / "lib"
# A child started through this prefix dies with the test process (killed at its
# time limit, crashed), so none keeps running after the test command.
BOUND_TO_TEST = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


def run_python(code, env_extra=None, simgpu=False, cwd=None, timeout=120):
    """Runs `code` in a fresh interpreter (the runtime is process-wide state)."""
    env = dict(os.environ)
    if simgpu:
        env["LD_LIBRARY_PATH"] = str(SIMGPU_LIB) + os.pathsep + env.get("LD_LIBRARY_PATH", "")
    if env_extra:
        env.update(env_extra)
    return subprocess.run(BOUND_TO_TEST + [sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def read_lines(path):
    """All JSON objects of a channel file."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                out.append(json.loads(line))
    return out


@pytest.fixture
def simgpu_available():
    if not (SIMGPU_LIB / "libcupti.so.13").exists():
        pytest.skip("simulated GPU libraries not built")
    return SIMGPU_LIB
