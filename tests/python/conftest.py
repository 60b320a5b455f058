import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MERVO_BUILD_DIR", ROOT / "build" / "release"))
SIMGPU_LIB = BUILD / "simgpu" / "lib"


def run_python(code, env_extra=None, simgpu=False, cwd=None, timeout=120):
    """Runs `code` in a fresh interpreter (the runtime is process-wide state)."""
    env = dict(os.environ)
    if simgpu:
        env["LD_LIBRARY_PATH"] = str(SIMGPU_LIB) + os.pathsep + env.get("LD_LIBRARY_PATH", "")
    if env_extra:
        env.update(env_extra)
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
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
