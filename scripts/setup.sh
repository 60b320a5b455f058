#!/usr/bin/env bash
# Idempotent machine set-up shared by the main job and the test run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

APT_PACKAGES=(cmake ninja-build g++ clang llvm libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev libisal-dev
  libcpp-httplib-dev libsimdjson-dev libfmt-dev libconcurrentqueue-dev
  openssl pkg-config locales libdw-dev)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if ! command -v apt-get >/dev/null; then
    echo "setup: apt-get not found; install these packages by hand: ${missing[*]}" >&2; exit 1
  fi
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"; } >/tmp/mervo-apt.log 2>&1; then
    echo "setup: apt-get install failed (see /tmp/mervo-apt.log): ${missing[*]}" >&2; exit 1
  fi
fi

# The toolkit itself, where the build looks for it: another nvcc on PATH does not do.
CUDA_ROOT=/usr/local/cuda
if [ ! -x "$CUDA_ROOT/bin/nvcc" ] || [ ! -f "$CUDA_ROOT/include/cupti.h" ] \
    || ! "$CUDA_ROOT/bin/nvcc" --version 2>/dev/null | grep -q "release 13\."; then
  echo "setup: the CUDA 13 toolkit was not found (expected under /usr/local/cuda)" >&2; exit 1
fi

PY313="${MERVO_PYTHON313:-$HOME/.pyenv/versions/3.13.0/bin/python3.13}"
VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ]; then
  if [ ! -x "$PY313" ]; then
    if command -v pyenv >/dev/null; then pyenv install -s 3.13.0 >/tmp/mervo-pyenv.log 2>&1 || true; fi
  fi
  if [ ! -x "$PY313" ]; then
    echo "setup: Python 3.13.0 not found at $PY313 (pyenv install 3.13.0)" >&2; exit 1
  fi
  "$PY313" -m venv "$VENV"
fi
STAMP="$VENV/.mervo-reqs"
# cuda-core, cuda-bindings and numba-cuda: Python GPU libraries the tests run on the simulated GPU
# (numba-cuda 0.30 still uses numpy.row_stack, which the newest numpy lacks; 2.3 is the one tried).
REQS="pybind11>=3.1 pytest scikit-build-core nvidia-cuda-nvdisasm mypy cuda-core cuda-bindings numba-cuda numpy<2.4"
if [ ! -f "$STAMP" ] || [ "$(cat "$STAMP")" != "$REQS" ]; then
  if ! "$VENV/bin/pip" install -q --disable-pip-version-check $REQS >/tmp/mervo-pip.log 2>&1; then
    echo "setup: pip install failed (see /tmp/mervo-pip.log)" >&2; exit 1
  fi
  echo "$REQS" > "$STAMP"
fi
