#!/usr/bin/env bash
# Runs the example workload (an nvcc-built program on the native interface) on the
# simulated GPU and checks that its kernels reach the device file and the report.
set -euo pipefail
BUILD="$1" ROOT="$2"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
MERVO_EXAMPLE_NATIVE_ONLY=1 bash "$ROOT/examples/run-example.sh" "$BUILD" "$OUT"
dev="$OUT/example.device.log"
fail() { echo "check_example: $*" >&2; exit 1; }
grep -q '"type":"kernel_event_batch"' "$dev" || fail "no kernel batch"
grep -q '"type":"kernel_detail".*"user_scope":"run|step|compute|' "$dev" || fail "no kernel detail inside the scopes"
grep -q '"kernel_dict":{[^}]*saxpy' "$dev" || fail "kernel names not in the dictionary"
grep -q '"type":"job_start"' "$OUT/example.system.log" || fail "no job_start"
grep -q '"type":"shutdown"' "$OUT/example.system.log" || fail "no shutdown"
grep -q 'scope_event_batch' "$OUT/example.scope.log" || fail "no scope rows"
grep -q '(anonymous namespace)::saxpy' "$OUT/report.txt" || fail "report does not name the kernels"
if grep -q 'unknown' "$OUT/report.txt"; then fail "report has unknown names"; fi
echo "check_example: ok"
