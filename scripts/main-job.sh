#!/usr/bin/env bash
# The main job: builds what it runs (the library and its HTTP module, the
# simulated GPU, the examples and the Python module; the test command builds the
# tests and benchmarks), runs the example workloads under monitoring on the
# simulated GPU, and writes their channel files and the native example's text
# report under out/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
PY="$ROOT/.venv/bin/python"
JOBS="${MERVO_JOBS:-$(nproc)}"
mkdir -p build out
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERVO_WERROR=ON \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
cmake --build build/release -j "$JOBS" --target mervo mervo_http simgpu mervo_example _mervo_client
if [ -x examples/run-example.sh ]; then
  exec bash examples/run-example.sh "$ROOT/build/release" "$ROOT/out"
else
  echo "main-job: built; no example workload yet"
fi
