#!/usr/bin/env bash
# check_install.sh <builddir> <sourcedir>
# The installed tree holds the library, the public headers, the CMake package and the
# pkg-config file, and nothing of the tests; a separate project finds it either way,
# and its program writes a session with no GPU back end and on the simulated GPU.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"; SRC="$(cd "$2" && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/mervo-install.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
PREFIX="$WORK/prefix"
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || { cat "$WORK/install.log"; fail "install failed"; }
LIB="$(find "$PREFIX" -name 'libmervo.so.*.*' -type f | head -n 1)"
[ -n "$LIB" ] || fail "no versioned libmervo.so installed"
LIBDIR="$(dirname "$LIB")"
[ -L "$LIBDIR/libmervo.so" ] || fail "no libmervo.so link"
readelf -d "$LIB" | grep -q 'SONAME.*libmervo\.so\.0' || fail "wrong soname"
case "$(basename "$LIB")" in libmervo.so.0.*) ;; *) fail "file name $(basename "$LIB") disagrees with the soname libmervo.so.0" ;; esac
[ -f "$PREFIX/include/mervo/mervo.h" ] || fail "no public header"
[ -f "$LIBDIR/cmake/mervo/mervoConfig.cmake" ] || fail "no CMake package"
[ -f "$LIBDIR/pkgconfig/mervo.pc" ] || fail "no pkg-config file"
! grep -q '//' "$LIBDIR/pkgconfig/mervo.pc" || fail "a path with '//' in mervo.pc: $(grep '//' "$LIBDIR/pkgconfig/mervo.pc")"
# Only the public interface and the package files: no tests, simulator or internal headers.
unexpected="$(cd "$PREFIX" && find . -type f | grep -vE '^\./include/mervo/[a-z_]+\.h$|/libmervo\.so\.[0-9.]+$|/libmervo_http\.so$|/cmake/mervo/mervo[A-Za-z-]*\.cmake$|/pkgconfig/mervo\.pc$' || true)"
[ -z "$unexpected" ] || fail "unexpected installed files: $unexpected"

# The HTTP stack is the module's alone, installed beside the library and named by both packages.
HTTP="$LIBDIR/libmervo_http.so"
[ -f "$HTTP" ] || fail "no libmervo_http.so beside libmervo"
needed="$(readelf -d "$LIB" | grep NEEDED || true)"
! grep -qE 'ssl|crypto|httplib|brotli' <<<"$needed" || fail "libmervo needs the HTTP stack at load time: $needed"
readelf -d "$HTTP" | grep -q 'NEEDED.*libssl' || fail "the HTTP module does not link OpenSSL"
grep -q 'mervo::mervo_http' "$LIBDIR/cmake/mervo/mervoTargets.cmake" || fail "no mervo::mervo_http in the CMake package"
pc_module="$(PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --variable=http_module mervo)"
[ "$(realpath "$pc_module")" = "$(realpath "$HTTP")" ] || fail "pkg-config's http_module is $pc_module"

CUDA_HOME="${CUDA_PATH:-/usr/local/cuda}"
run_both() {  # program label
    local prog="$1" label="$2"
    "$prog" "$WORK/$label-none.log" "$WORK/$label-none.txt" none || fail "$label: session without a GPU back end failed"
    grep -q '"type":"shutdown"' "$WORK/$label-none.device.log" || fail "$label: no shutdown line without a GPU back end"
    bash "$SRC/tests/simgpu/run-on-simgpu.sh" "$BUILD" "$prog" "$WORK/$label-sim.log" "$WORK/$label-sim.txt" \
        || fail "$label: session on the simulated GPU failed"
    grep -q '"type":"memcpy_event_batch"' "$WORK/$label-sim.device.log" || fail "$label: no copies on the simulated GPU"
    grep -q '"type":"memset_event"' "$WORK/$label-sim.device.log" || fail "$label: no memset on the simulated GPU"
    grep -q 'Duration' "$WORK/$label-sim.txt" || fail "$label: no report"
}

# find_package
cmake -S "$SRC/examples/consumer" -B "$WORK/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DCMAKE_CXX_COMPILER_LAUNCHER= >"$WORK/consumer.log" 2>&1 || { cat "$WORK/consumer.log"; fail "consumer configure failed"; }
cmake --build "$WORK/consumer" >>"$WORK/consumer.log" 2>&1 || { cat "$WORK/consumer.log"; fail "consumer build failed"; }
run_both "$WORK/consumer/consumer" cmake

# A backend URL opens the module beside the installed library (the probe's port
# refuses at once); without the module the session goes on and says so once.
backend_run() {  # label
    MERVO_BACKEND_URL=http://127.0.0.1:9 "$WORK/consumer/consumer" "$WORK/$1.log" "$WORK/$1.txt" none \
        2>"$WORK/$1.err" || fail "$1: session with a backend URL failed: $(cat "$WORK/$1.err")"
}
backend_run http
! grep -q 'HTTP module' "$WORK/http.err" || fail "the installed HTTP module did not load: $(cat "$WORK/http.err")"
mv "$HTTP" "$WORK/aside.so"
backend_run nohttp
mv "$WORK/aside.so" "$HTTP"
[ "$(grep -c 'the HTTP module could not be loaded (.*libmervo_http.so' "$WORK/nohttp.err")" = 1 ] \
    || fail "without the module: $(cat "$WORK/nohttp.err")"
grep -q '"type":"shutdown"' "$WORK/nohttp.system.log" || fail "without the module: no shutdown line"

# pkg-config, in one line; the program's own CUDA calls bring their own flags
export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
c++ -std=c++20 -o "$WORK/pc-consumer" "$SRC/examples/consumer/main.cpp" $(pkg-config --cflags --libs mervo) \
    -I"$CUDA_HOME/include" -L"$CUDA_HOME/lib64" -lcudart || fail "pkg-config build failed"
LD_LIBRARY_PATH="$LIBDIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" run_both "$WORK/pc-consumer" pkgconfig

# The README's pkg-config route as written: its program and its command line, in the
# prefix's place of /opt/mervo. The program starts with nothing on the library path
# (the real toolkit's libraries, no driver); without the run path it cannot.
README="$SRC/README.md"
RD="$WORK/readme"; mkdir -p "$RD"
[ "$LIBDIR" = "$PREFIX/lib" ] || fail "the README names /opt/mervo/lib, the library went to $LIBDIR"
awk '/^```cpp$/ {inside = 1; next} /^```$/ && inside {exit} inside' "$README" >"$RD/train.cpp"
line="$(grep -m1 -E '^c\+\+ .*pkg-config' "$README" || true)"
prog="$(sed -nE 's/.* -o ([^ ]+) .*/\1/p' <<<"$line")"
[ -s "$RD/train.cpp" ] && [ -n "$prog" ] || fail "the README has no C++ example or no pkg-config line"
(cd "$RD" && PKG_CONFIG_PATH="$LIBDIR/pkgconfig" bash -c "$line") || fail "the README's line failed: $line"
(cd "$RD" && env -u LD_LIBRARY_PATH "./$prog") || fail "the README's program failed to run (status $?)"
[ -s "$RD/report.txt" ] || fail "the README's program wrote no report"
grep -q '"type":"host_metric_batch"' "$RD/run.system.log" || fail "the README's program sampled nothing"
bare="${line% -Wl,-rpath*}"
[ "$bare" != "$line" ] || fail "the README's pkg-config line sets no run path"
(cd "$RD" && PKG_CONFIG_PATH="$LIBDIR/pkgconfig" bash -c "${bare/ -o $prog / -o bare }") || fail "build without the run path failed"
set +e
(cd "$RD" && env -u LD_LIBRARY_PATH ./bare) 2>"$RD/bare.err"
status=$?
set -e
[ "$status" -eq 127 ] && grep -q 'libmervo.so.0: cannot open shared object file' "$RD/bare.err" \
    || fail "without the run path: status $status, $(cat "$RD/bare.err")"
echo "check_install: ok"
