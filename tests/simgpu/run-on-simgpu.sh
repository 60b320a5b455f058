#!/usr/bin/env bash
# Runs a program on the simulated GPU: the stand-in CUDA, CUPTI and NVML
# libraries built in <builddir>/simgpu/lib come first on the library path.
#   tests/simgpu/run-on-simgpu.sh <builddir> <program> [args...]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 <builddir> <program> [args...]" >&2
  exit 2
fi
BUILD="$(cd "$1" && pwd)"; shift
LIBDIR="$BUILD/simgpu/lib"
if [ ! -e "$LIBDIR/libcudart.so.13" ]; then
  echo "run-on-simgpu: no simulated GPU in $LIBDIR (build the 'simgpu' target)" >&2
  exit 2
fi
export LD_LIBRARY_PATH="$LIBDIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export MERVO_SIMGPU_LIBDIR="$LIBDIR"
exec "$@"
