#!/usr/bin/env bash
# The client's instructions per launched kernel, counted by callgrind (counts do
# not depend on how busy the machine is). kernel_cpu runs N and then 2N launches
# on the simulated GPU; the difference of each function's inclusive count,
# divided by N, is its cost per kernel, start and stop cancelled out.
#   bench/cpu/kernel_cpu_cost.sh <builddir> [N=20000] [modes=plain,scopes] [shape=small] [span=short] [names]
# plain: profiling engine None, no scopes, no call stacks; scopes: call stacks on
# and each launch in a scope; depth2, depth32: each launch inside one path of 2
# or 32 open scopes, no call stacks; scope1, scope32: each launch in a scope of
# its own at depth 1 or 32, no call stacks. The unmonitored launch (mode off) is given
# for scale.
# shape: small (a short name, 1D) or templated (a long templated name, 3D geometry).
# span: short (N and 2N launches) or long (the same, and then 100,000 and 250,000
# launches: the device file rotates about every 110,000 small kernels, so the
# second figure carries two rotations and their compression). Each span also
# gives the whole program's count per kernel, a session's minus no session's.
# names: that many distinct kernel names launched in turn (see kernel_cpu.cpp).
# Needs the kernel_cpu and simgpu targets built, valgrind and python3.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <builddir> [N] [modes]" >&2
  exit 2
fi
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$(cd "$1" && pwd)"
N="${2:-20000}"
MODES="${3:-plain,scopes}"
SHAPE="${4:-small}"
SPAN="${5:-short}"
NAMES="${6:-}"
case "$SPAN" in
  short) COUNTS="$N $((2 * N))" ;;
  long) COUNTS="$N $((2 * N)) 100000 250000" ;;
  *) echo "$0: span is short or long" >&2; exit 2 ;;
esac
PROG="$BUILD/bench/cpu/kernel_cpu"
[ -x "$PROG" ] || { echo "$0: $PROG not built (target kernel_cpu)" >&2; exit 2; }
OUT="$(mktemp -d "${TMPDIR:-/tmp}/mervo_kernel_cpu_cost.XXXXXX")"
trap 'rm -rf "$OUT"' EXIT

# Inclusive counts of every function of one run, as "count<TAB>name" lines.
profile() {  # mode kernels -> $OUT/<mode>.<kernels>.txt
  local mode="$1" n="$2" file="$OUT/$1.$2"
  "$HERE/../../tests/simgpu/run-on-simgpu.sh" "$BUILD" valgrind --tool=callgrind --callgrind-out-file="$file.out" \
    "$PROG" "$n" "$mode" "$SHAPE" $NAMES 2> "$file.log" || { cat "$file.log" >&2; exit 1; }
  if grep -q "\[MERVO\].*lost\|dropped" "$file.log"; then
    echo "$0: the $mode run of $n kernels lost records; its figures are not exact:" >&2
    grep "\[MERVO\]" "$file.log" >&2
  fi
  callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$file.out" 2>/dev/null |
    sed -n 's/^ *\([0-9,][0-9,]*\) ([^)]*)  *\(.*\)$/\1\t\2/p' | tr -d , > "$file.txt"
  # The whole program, every thread.
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$file.out" | head -1 > "$file.total"
}

for mode in off ${MODES//,/ }; do
  for k in $COUNTS; do profile "$mode" "$k"; done
done

python3 - "$OUT" "$N" "$MODES" "$SHAPE" "$SPAN" "$NAMES" <<'PY'
import re, sys
out, n, modes, shape, span, names = (sys.argv[1], int(sys.argv[2]), sys.argv[3].split(","), sys.argv[4], sys.argv[5],
                                     sys.argv[6])

def counts(mode, k):
    table = {}
    for line in open(f"{out}/{mode}.{k}.txt"):
        count, _, name = line.rstrip("\n").partition("\t")
        table[name] = max(table.get(name, 0), int(count))
    return table

def per_kernel(mode, pattern, a=n, b=2 * n):
    rx = re.compile(pattern)
    def pick(t):
        return max([c for name, c in t.items() if rx.search(name)] or [0])
    return (pick(counts(mode, b)) - pick(counts(mode, a))) / (b - a)

ROWS = [
    ("api", "API callbacks (CuptiBackend::MvoCallback)", r"CuptiBackend::MvoCallback\("),
    ("scope", "scopes on the application's thread (ScopedMonitor)", r"ScopedMonitor::ScopedMonitor\(std::(__cxx11::)?(basic_)?string|ScopedMonitor::~ScopedMonitor\(\)"),
    ("buffer", "buffer callback (CuptiBackend::BufferCompleted)", r"CuptiBackend::BufferCompleted\("),
    ("collector", "collector thread (CollectorLoop)", r"mervo::CollectorLoop\(\)"),
    ("detail", "  of which kernel_detail lines (KernelDetailModel)", r"KernelDetailModel::|model::appendKernelDetail\(|KernelDetailRenderer::append[A-Za-z_]*\("),
    ("batch", "  of which kernel_event_batch lines (KernelEventBatchModel)", r"KernelEventBatchModel::"),
    ("sink", "  of which the file sink (FileLogSink::write)", r"FileLogSink::write\("),
    ("sinkruns", "  of which the file sink, runs of lines (FileLogSink::writeLines)", r"FileLogSink::writeLines\("),
    ("writer", "channel file writers (ChannelQueue::run_)", r"ChannelQueue::run_\(\)"),
    ("gzip", "rotated files' compression (CompressionWorker::run_)", r"CompressionWorker::run_\(\)"),
]
launch = per_kernel("off", r"^[^ ]*:cudaLaunchKernel[ (]|:cudaLaunchKernel$|:cudaLaunchKernel ")
def total(mode, k):
    return int(open(f"{out}/{mode}.{k}.total").read().split()[0])

def whole(mode, a, b):  # the whole program per kernel between a and b launches, session minus none
    return ((total(mode, b) - total(mode, a)) - (total("off", b) - total("off", a))) / (b - a)
kind = f"{names} distinct {shape} kernel names in turn" if names else f"{shape} kernel"
spans = [("short", n, 2 * n)] + ([("past rotations", 100000, 250000)] if span == "long" else [])
for label, a, b in spans:
    print(f"instructions per kernel (callgrind, {b} minus {a} launches, divided by {b - a}), {kind}, {label}")
    for mode in modes:
        values = {}
        print(f"\nmode {mode}")
        for key, label, pattern in ROWS:
            if key == "scope" and mode != "scopes":
                continue
            values[key] = per_kernel(mode, pattern, a, b)
            print(f"  {label:<62} {values[key]:>9,.0f}")
        own = sum(values.get(k, 0) for k in ("api", "scope", "buffer", "collector", "writer", "gzip"))
        print(f"  {'the client own work, all threads':<62} {own:>9,.0f}")
        print(f"  {'the whole program, with the session minus without':<62} {whole(mode, a, b):>9,.0f}")
    print()
print(f"\nthe whole unmonitored launch (cudaLaunchKernel, mode off)     {launch:>9,.0f}")

print("\nthe whole program per kernel (every thread), a session minus no session")
for mode in modes:
    figures = [whole(mode, a, b) for _, a, b in spans]
    for (label, a, b), f in zip(spans, figures):
        print(f"  mode {mode}, {label}, {b:,} minus {a:,} launches".ljust(64) + f"{f:>9,.0f}")
    if len(figures) == 2 and figures[0] > 0:
        print(f"  mode {mode}, past rotations over short".ljust(64) + f"{figures[1] / figures[0]:>8.2f}x")
PY
