#!/usr/bin/env bash
# Wall time of a short program (about 100 ms on the simulated GPU) run many
# times plain and monitored, in turn, so that a wait of the client's that only
# some runs meet (a step of tens of ms) shows in the distribution.
#   bench/short_program/short_program_times.sh <builddir> [runs=15] [sample]
# plain: no session. explicit: init at the start, shutdown at the end.
# preload: a session started by a preloaded tool when the library loads and
# ended at exit, as a tool put into an unchanged program does (needs the
# runtime_init_at_load target, built with the tests). disasm: preload with a
# disassembler present (CUDA_PATH at the nvidia-cuda-nvdisasm package of the
# venv, or $NVDISASM_CUDA_PATH), when one is found.
# sample: the nvcc-built transpose_sample instead (its module's cubin is
# captured and disassembled, as a public sample's), with the public default
# profiling engine; it has no explicit form ($SAMPLE_PROGRAM names another
# build of it, for a build without nvcc; $SAMPLE_ARGS its repetitions).
# Per form: the sorted times, the median, and how many runs took 40 ms or more
# beyond the slowest plain run; then the main thread's sleep from the start of
# main to the end of shutdown (the device waits included), which a busy machine
# changes little; for explicit also the median init and shutdown.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <builddir> [runs]" >&2
  exit 2
fi
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$(cd "$1" && pwd)"
RUNS="${2:-15}"
SAMPLE="${3:-}"
PROG="$BUILD/bench/short_program/short_program"
[ -n "$SAMPLE" ] && PROG="${SAMPLE_PROGRAM:-$BUILD/bench/short_program/transpose_sample}"
TOOL="$BUILD/tests/runtime/libruntime_init_at_load.so"
[ -x "$PROG" ] || { echo "$0: $PROG not built (target short_program or transpose_sample)" >&2; exit 2; }
PROG="$(cd "$(dirname "$PROG")" && pwd)/$(basename "$PROG")"
DISASM="${NVDISASM_CUDA_PATH:-}"
if [ -z "$DISASM" ]; then
  for d in "$HERE"/../../.venv/lib/python3*/site-packages/nvidia/cu*/ /work/main/.venv/lib/python3*/site-packages/nvidia/cu*/; do
    [ -x "$d/bin/nvdisasm" ] && { DISASM="$d"; break; }
  done
fi
OUT="$(mktemp -d "${TMPDIR:-/tmp}/mervo_short_program.XXXXXX")"
trap 'rm -rf "$OUT"' EXIT
SIM="$HERE/../../tests/simgpu/run-on-simgpu.sh"
# A preloaded session names its files after the program in the working
# directory: here, so that every run starts with none. Files kept from run to
# run would grow past their size limit, and the run that rotates one would
# wait at its end for the rotated file's compression.
cd "$OUT"

forms="plain"
[ -z "$SAMPLE" ] && forms="$forms explicit"
[ -f "$TOOL" ] && forms="$forms preload"
[ -f "$TOOL" ] && [ -n "$DISASM" ] && forms="$forms disasm"
# Without a disassembler the session looks in a folder that has none.
NO_DISASM="$OUT/no_cuda"
ARG=plain
[ -n "$SAMPLE" ] && ARG="${SAMPLE_ARGS:-}"
for ((i = 0; i < RUNS; i++)); do
  for form in $forms; do
    rm -f "$OUT"/*.log
    start=$(date +%s%N)
    case "$form" in
      plain) "$SIM" "$BUILD" "$PROG" $ARG 2> "$OUT/err" > /dev/null ;;
      explicit) "$SIM" "$BUILD" "$PROG" monitored "$OUT/run.log" 2> "$OUT/err" ;;
      preload) CUDA_PATH="$NO_DISASM" "$SIM" "$BUILD" env LD_PRELOAD="$TOOL" "$PROG" $ARG 2> "$OUT/err" > /dev/null ;;
      disasm) CUDA_PATH="$DISASM" "$SIM" "$BUILD" env LD_PRELOAD="$TOOL" "$PROG" $ARG 2> "$OUT/err" > /dev/null ;;
    esac
    end=$(date +%s%N)
    echo "$form $(( (end - start) / 1000 )) $(grep -o 'init [0-9.]* work [0-9.]* shutdown [0-9.]* ms slept [0-9.-]*' "$OUT/err" || true)" >> "$OUT/times"
    if grep -q "\[MERVO\].*\(lost\|dropped\)" "$OUT/err"; then
      echo "$0: a $form run lost records:" >&2
      grep "\[MERVO\]" "$OUT/err" >&2
    fi
  done
done

python3 - "$OUT/times" "$forms" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
forms = sys.argv[2].split()
ms = {f: sorted(int(r[1]) / 1000 for r in rows if r[0] == f) for f in forms}
plain_max = max(ms["plain"])
print(f"wall time of {len(ms['plain'])} runs each, ms (sorted)")
for f in forms:
    t = ms[f]
    step = sum(1 for x in t if x >= plain_max + 40)
    print(f"  {f:<9} median {statistics.median(t):7.1f}  runs >= slowest plain + 40 ms: {step:2d}   "
          + " ".join(f"{x:.0f}" for x in t))
print("main thread's sleep, ms (sorted)")
for f in forms:
    slept = sorted(float(r[10]) for r in rows if r[0] == f and len(r) >= 11)
    if slept:
        print(f"  {f:<9} median {statistics.median(slept):7.1f}  " + " ".join(f"{x:.0f}" for x in slept))
inner = [r for r in rows if r[0] == "explicit" and len(r) >= 8]
if inner:
    print(f"  explicit: median init {statistics.median(float(r[3]) for r in inner):.1f} ms, "
          f"median shutdown {statistics.median(float(r[7]) for r in inner):.1f} ms")
PY
