#!/usr/bin/env bash
# Runs each fuzz target of a fuzz build for a bounded time, starting from the
# seed corpus (copied, so the checked-in seeds stay as they are).
# Usage: tests/fuzz/run.sh <builddir> [seconds per target, default 25]
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${1:?usage: run.sh <builddir> [seconds]}"
SECS="${2:-${MERVO_FUZZ_SECONDS:-25}}"
cmake --build "$BUILD" --target mervo_fuzzers >/dev/null || { echo "fuzz: build failed"; exit 1; }
status=0
for target in fuzz_parse_json:parse_json fuzz_json_lines:json_lines; do
  bin="$BUILD/tests/fuzz/${target%%:*}"
  seeds="$HERE/corpus/${target##*:}"
  work="$(mktemp -d)"
  cp "$seeds"/* "$work"/
  log="$BUILD/${target%%:*}.log"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$bin" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$BUILD/${target%%:*}-" "$work" >"$log" 2>&1
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "fuzz ${target%%:*}: clean, $(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#') runs in ${SECS}s"
  else
    echo "fuzz ${target%%:*}: FAILED (exit $rc), log $log"; tail -40 "$log"; status=1
  fi
  rm -rf "$work"
done
exit $status
