#!/usr/bin/env bash
# Runs every test: the normal build (ctest + pytest), the whole suite under
# ASan+UBSan and under TSan, and the bounded fuzzing runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh

JOBS="${MERVO_JOBS:-$(nproc)}"
PY="$ROOT/.venv/bin/python"
status=0

configure() {  # dir, extra cmake args...: the project's own builds treat warnings as errors
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
    -DMERVO_WERROR=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}

configure_build() {  # dir, extra cmake args...
  configure "$@" || return 1
  cmake --build "$1" -j "$JOBS"
}

suite() {  # label, build dir, ctest label, extra cmake args...: a failed build marks the run failed and goes on
  local label="$1" dir="$2" ctlabel="$3"; shift 3
  echo "=== build ($label) ==="
  if configure_build "$dir" "$@"; then
    run_ctest "$dir" "$ctlabel"
  else
    echo "test-all: the $label build failed"; status=1
  fi
}

run_ctest() {  # dir, label, extra ctest args...
  local dir="$1" label="$2"; shift 2
  echo "=== ctest ($label) ==="
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure "$@" || status=1
}

mkdir -p build
suite release build/release release -DCMAKE_BUILD_TYPE=RelWithDebInfo

# A user's build: Release flags and the default options (warnings do not stop it).
# Only the library and its HTTP module are built, which is what such a build needs to succeed.
echo "=== build (Release, as users build it) ==="
if cmake -S "$ROOT" -B build/user-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVO_BUILD_TESTS=OFF \
    -DMERVO_BUILD_BENCH=OFF -DMERVO_BUILD_PYTHON=OFF >build/user-release.configure.log 2>&1; then
  cmake --build build/user-release -j "$JOBS" --target mervo mervo_http || { echo "test-all: the Release build failed"; status=1; }
else
  cat build/user-release.configure.log; echo "test-all: the Release configure failed"; status=1
fi

echo "=== pytest ==="
if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then
  if [ -f pyproject.toml ]; then
    "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT" >build/pip-install.log 2>&1 \
      || { cat build/pip-install.log; status=1; }
  fi
  set +e
  MERVO_BUILD_DIR="$ROOT/build/release" "$PY" -m pytest -q tests/python
  rc=$?
  set -e
  if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
else
  echo "no Python tests"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
suite asan+ubsan build/asan asan+ubsan -DCMAKE_BUILD_TYPE=Debug -DMERVO_SANITIZE=address -DMERVO_BUILD_BENCH=OFF
unset ASAN_OPTIONS UBSAN_OPTIONS

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
suite tsan build/tsan tsan -DCMAKE_BUILD_TYPE=Debug -DMERVO_SANITIZE=thread -DMERVO_BUILD_BENCH=OFF
unset TSAN_OPTIONS

if [ -d tests/fuzz ]; then
  echo "=== fuzz ==="
  # Only the fuzz targets are built (run.sh builds them): they hold just the JSON sources.
  if CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERVO_BUILD_FUZZ=ON \
      -DMERVO_BUILD_TESTS=OFF -DMERVO_BUILD_BENCH=OFF -DMERVO_BUILD_PYTHON=OFF; then
    bash tests/fuzz/run.sh build/fuzz || status=1
  else
    status=1
  fi
fi

if [ $status -ne 0 ]; then echo "test-all: FAILED (${SECONDS}s)"; else echo "test-all: all suites passed (${SECONDS}s)"; fi
exit $status
