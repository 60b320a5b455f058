#!/usr/bin/env bash
# kernel_cpu_cost.sh over the shapes a long session has, for two builds side by
# side in one run (callgrind counts do not depend on how busy the machine is):
#   bench/cpu/kernel_cpu_compare.sh <before-builddir> <after-builddir> [N=20000]
# Shapes: one name, 64 and 10,000 distinct names in turn (no scopes), scope
# paths 2 and 32 deep (no call stacks), a scope per launch at depth 1 and 32 (no
# call stacks), and a scope per launch with call stacks.
# Per shape and build: the API callbacks, the client's own work on all threads,
# and the whole program with the session minus without; and each shape's whole
# figure over the one-name one ("x base").
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 <before-builddir> <after-builddir> [N]" >&2
  exit 2
fi
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
N="${3:-20000}"
OUT="$(mktemp -d "${TMPDIR:-/tmp}/mervo_kernel_cpu_compare.XXXXXX")"
trap 'rm -rf "$OUT"' EXIT

run() {  # build tag modes names
  "$HERE/kernel_cpu_cost.sh" "$1" "$N" "$3" small short $4 > "$OUT/$2.$4.txt"
}
for side in before after; do
  build="$1"
  [ "$side" = after ] && build="$2"
  pids=()
  run "$build" "$side" plain,depth2,depth32,scope1,scope32,scopes 1 & pids+=($!)
  run "$build" "$side" plain 64 & pids+=($!)
  run "$build" "$side" plain 10000 & pids+=($!)
  for pid in "${pids[@]}"; do wait "$pid" || { echo "$0: a run of $build failed" >&2; exit 1; }; done  # three at a time
done

python3 - "$OUT" <<'PY'
import re, sys
out = sys.argv[1]

def figures(side, names):
    text = open(f"{out}/{side}.{names}.txt").read()
    modes = {}
    for block in re.split(r"\nmode ", text)[1:]:
        mode = block.split("\n", 1)[0].strip()
        def pick(label):
            m = re.search(re.escape(label) + r"\s+(-?[\d,]+)", block)
            return int(m.group(1).replace(",", "")) if m else 0
        modes[mode] = (pick("API callbacks (CuptiBackend::MvoCallback)"),
                       pick("the client own work, all threads"),
                       pick("the whole program, with the session minus without"))
    return modes

shapes = [("one name", "1", "plain"), ("64 names in turn", "64", "plain"), ("10,000 names in turn", "10000", "plain"),
          ("scope path 2 deep", "1", "depth2"), ("scope path 32 deep", "1", "depth32"),
          ("scope per launch, depth 1", "1", "scope1"), ("scope per launch, depth 32", "1", "scope32"),
          ("scope per launch + stacks", "1", "scopes")]
print("instructions per kernel (callgrind); whole = the program with the session minus without;")
print("x base = whole over the one-name shape's whole, same build")
print(f"{'shape':<28}{'':>2}{'api':>8}{'own':>8}{'whole':>8}{'x base':>8}   {'api':>8}{'own':>8}{'whole':>8}{'x base':>8}")
print(f"{'':<28}{'':>2}{'before':>32}   {'after':>32}")
base = {side: figures(side, "1")["plain"][2] for side in ("before", "after")}
for label, names, mode in shapes:
    cells = []
    for side in ("before", "after"):
        api, own, whole = figures(side, names)[mode]
        cells.append(f"{api:>8,}{own:>8,}{whole:>8,}{whole / base[side]:>8.2f}")
    print(f"{label:<28}{'':>2}{cells[0]}   {cells[1]}")
PY
