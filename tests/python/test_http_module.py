"""The HTTP stack comes with libmervo_http.so, beside libmervo in the distribution:
the module imports without it, opens it only for a session with a backend URL,
and goes on without upload (saying so once) when it cannot be loaded."""
import http.server
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import _mervo_client as mc

from conftest import BOUND_TO_TEST, read_lines

SITE = Path(mc.__file__).parent
HTTP_STACK = re.compile(r"ssl|crypto|httplib|brotli")
NOT_LOADED = "the HTTP module could not be loaded ("


def needed(lib):
    out = subprocess.run(["readelf", "-d", str(lib)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"Shared library: \[(.+?)\]", out)


class Backend:
    """A loopback backend recording the paths of the POSTs it receives."""

    def __init__(self):
        posts = self.posts = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                posts.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def backend():
    b = Backend()
    yield b
    b.close()


def session_code(log_dir, url):
    # Two sessions: the module is opened (or found missing) once per process.
    return f"""
import _mervo_client as mc
for i in range(2):
    assert mc.init("up", log_path={str(log_dir)!r} + f"/run{{i}}.log", backend=mc.BackendKind.None_,
                   profiling_engine=getattr(mc, "None"), backend_url={url!r}, api_key="k", remote_upload=True)
    mc.shutdown()
print("ok")
"""


def test_libmervo_needs_no_http_stack_and_the_module_ships_beside_it():
    assert not [n for n in needed(SITE / "libmervo.so.0") if HTTP_STACK.search(n)]
    module = SITE / "libmervo_http.so"
    assert module.is_file()
    assert any(n.startswith("libssl") for n in needed(module))


def test_session_with_a_backend_uploads_through_the_module(tmp_path, backend):
    r = subprocess.run(BOUND_TO_TEST + [sys.executable, "-c", session_code(tmp_path, backend.url)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
    assert NOT_LOADED not in r.stderr
    assert "/api/v1/events/job_start" in backend.posts, backend.posts


def hidden_stack_prefix():
    """A mount namespace in which every HTTP/TLS library the module needs reads
    as an empty file, so the loader cannot load them; None when unavailable."""
    unshare, mount = shutil.which("unshare"), shutil.which("mount")
    if not unshare or not mount or subprocess.run([unshare, "-m", "true"], capture_output=True).returncode != 0:
        return None
    ldd = subprocess.run(["ldd", str(SITE / "libmervo_http.so")], capture_output=True, text=True, check=True).stdout
    libs = sorted({str(Path(m).resolve()) for n, m in re.findall(r"^\s*(\S+) => (\S+)", ldd, re.M)
                   if HTTP_STACK.search(n)})
    assert libs, ldd
    binds = "; ".join(f"{mount} --bind /dev/null {lib}" for lib in libs)
    return [unshare, "-m", "sh", "-c", binds + '; exec "$@"', "sh"], libs


def test_import_and_session_with_the_http_stack_hidden(tmp_path, backend):
    setup = hidden_stack_prefix()
    if setup is None:
        pytest.skip("no mount namespace here to hide the HTTP/TLS libraries in")
    prefix, libs = setup
    r = subprocess.run(BOUND_TO_TEST + prefix + [sys.executable, "-c", session_code(tmp_path, backend.url)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
    lines = [l for l in r.stderr.splitlines() if NOT_LOADED in l]
    assert len(lines) == 1, r.stderr
    # The loader's own words, naming one of the hidden libraries.
    assert any(Path(lib).name.split(".so")[0] in lines[0] for lib in libs), lines[0]
    assert backend.posts == []
    for i in range(2):
        types = [line["type"] for line in read_lines(tmp_path / f"run{i}.system.log")]
        assert "shutdown" in types, types
