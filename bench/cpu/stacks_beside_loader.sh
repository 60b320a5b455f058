#!/usr/bin/env bash
# Launches per second with call stacks on, 3 launching threads, alone and
# beside a thread that loads and unloads a library every 10 ms or without
# pause; with this build's client and, side by side in the same run, with the
# client of a second build (a baseline: another checkout's build directory).
#   bench/cpu/stacks_beside_loader.sh <builddir> [<baseline builddir>] [seconds=3]
# Needs the stacks_beside_loader, stacks_loader_plugin and simgpu targets built
# (and the mervo target in the baseline's build).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <builddir> [<baseline builddir>] [seconds]" >&2
  exit 2
fi
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$(cd "$1" && pwd)"
BASE="${2:-}"
SECONDS_EACH="${3:-3}"
PROG="$BUILD/bench/cpu/stacks_beside_loader"
PLUGIN="$BUILD/bench/cpu/libstacks_loader_plugin.so"
[ -x "$PROG" ] || { echo "$0: $PROG not built (target stacks_beside_loader)" >&2; exit 2; }

run() {  # libdir loader -> "launches/s loads"
  LD_LIBRARY_PATH="$1${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$HERE/../../tests/simgpu/run-on-simgpu.sh" "$BUILD" "$PROG" "$SECONDS_EACH" "$2" 3 "$PLUGIN" 2>/dev/null |
    awk '{print $3, $5}'
}

printf "%-34s %18s" "3 threads, stacks on, ${SECONDS_EACH} s each" "this build"
[ -n "$BASE" ] && printf " %18s" "baseline"
printf "\n"
for loader in none paced busy; do
  case $loader in
    none) label="alone" ;;
    paced) label="beside a loader every 10 ms" ;;
    busy) label="beside a loader without pause" ;;
  esac
  read -r now nowloads < <(run "$BUILD/src" "$loader")
  printf "%-34s %11s/s (%s loads)" "$label" "$now" "$nowloads"
  if [ -n "$BASE" ]; then
    read -r was wasloads < <(run "$(cd "$BASE" && pwd)/src" "$loader")
    printf " %11s/s (%s loads)" "$was" "$wasloads"
  fi
  printf "\n"
done
