#!/usr/bin/env bash
# Runs the example workload on the simulated GPU and leaves its channel files in
# <outdir>, with the text report in <outdir>/report.txt. Usage: examples/run-example.sh <builddir> <outdir>
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
mkdir -p "$2"
OUT="$(cd "$2" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
EXE="$BUILD/examples/native/mervo_example"
[ -x "$EXE" ] || { echo "run-example: $EXE not built" >&2; exit 1; }
rm -f "$OUT"/example.*.log "$OUT"/example.*.log.gz "$OUT"/report.txt
if [ -f "$ROOT/tests/simgpu/run-on-simgpu.sh" ]; then
  bash "$ROOT/tests/simgpu/run-on-simgpu.sh" "$BUILD" "$EXE" "$OUT/example.log" "$OUT/report.txt"
else
  LD_LIBRARY_PATH="$BUILD/simgpu/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$EXE" "$OUT/example.log" "$OUT/report.txt"
fi
for ch in device scope system; do
  f="$OUT/example.$ch.log"
  [ -s "$f" ] || { echo "run-example: $f missing or empty" >&2; exit 1; }
  echo "run-example: $f: $(wc -l <"$f") lines"
done
[ -s "$OUT/report.txt" ] || { echo "run-example: no report written" >&2; exit 1; }
echo "run-example: report $OUT/report.txt"

# The same kind of workload from Python, through the extension module of this build
# (MERVO_EXAMPLE_NATIVE_ONLY=1 skips it, e.g. for sanitizer builds).
PYMOD="$(ls "$BUILD"/src/python/_mervo_client*.so 2>/dev/null | head -1 || true)"
PY="${MERVO_PYTHON:-$ROOT/.venv/bin/python}"
KERNELS="$BUILD/examples/native/libmervo_example_kernels.so"
if [ -z "${MERVO_EXAMPLE_NATIVE_ONLY:-}" ] && [ -n "$PYMOD" ] && [ -x "$PY" ] && [ -f "$KERNELS" ]; then
  rm -f "$OUT"/pytrain.*.log "$OUT"/pytrain.*.log.gz
  LD_LIBRARY_PATH="$BUILD/simgpu/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" PYTHONPATH="$(dirname "$PYMOD")" \
    "$PY" "$ROOT/examples/python/train.py" "$OUT/pytrain.log" "$KERNELS"
  for ch in device scope system; do
    f="$OUT/pytrain.$ch.log"
    [ -s "$f" ] || { echo "run-example: $f missing or empty" >&2; exit 1; }
    echo "run-example: $f: $(wc -l <"$f") lines"
  done
fi
