"""Python programs that end without shutdown() on the simulated GPU: the exit
code is kept, nothing crashes, and the kernels and the closing line are written."""
import os
import subprocess
import sys

import pytest

from conftest import BOUND_TO_TEST, BUILD, ROOT, SIMGPU_LIB, read_lines, run_python

KERNELS = BUILD / "tests" / "simgpu" / "libsimgpu_sample_kernels.so"

ENDINGS = {
    "leave": "",
    "sys_exit": "sys.exit(5)",
    "uncaught_exception": "raise RuntimeError('the program fails')",
}


@pytest.mark.parametrize("engine", ["None", "PcSampling"])
@pytest.mark.parametrize("where", ["main", "worker"])
@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_leaving_the_interpreter_without_shutdown(tmp_path, engine, where, ending):
    if not KERNELS.exists():
        pytest.skip("nvcc-built sample kernels not built")
    code = f"""
import ctypes, sys, threading
import _mervo_client as mc
assert mc.init("pyexit", log_path={str(tmp_path / 'run.log')!r}, profiling_engine=getattr(mc, {engine!r}))
lib = ctypes.CDLL({str(KERNELS)!r})
def work():
    for _ in range(20):
        assert lib.simgpu_sample_launch(256) == 0
if {where!r} == "worker":
    t = threading.Thread(target=work); t.start(); t.join()
else:
    work()
{ENDINGS[ending]}
"""
    r = run_python(code, cwd=tmp_path, simgpu=True, env_extra={"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB)},
                   timeout=60)
    assert r.returncode == {"leave": 0, "sys_exit": 5, "uncaught_exception": 1}[ending], r.stdout + r.stderr
    device = read_lines(tmp_path / "run.device.log")
    rows = sum(len(l["rows"]) for l in device if l.get("type") == "kernel_event_batch")
    assert rows == 60
    assert any(l.get("type") == "shutdown" for l in device)


def filled_pipe():
    """A pipe nobody reads, filled to the last byte: every blocking write to it waits for ever."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    try:
        while True:
            os.write(w, b"x")
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


# Standard error is a full pipe nobody reads (a stalled log agent). The
# client's lines there (a "[MERVO]" line at init, debug lines) must neither
# block the thread writing them nor stdio's lock: the session ends and the
# process exits, the lines that could not be written counted in "shutdown".
@pytest.mark.parametrize("debug", [False, True])
@pytest.mark.parametrize("ending", ["shutdown", "exit"])
def test_standard_error_a_full_pipe_nobody_reads(tmp_path, debug, ending):
    if not KERNELS.exists():
        pytest.skip("nvcc-built sample kernels not built")
    code = f"""
import ctypes, sys, threading
import _mervo_client as mc
# An engine of no member: init tells so in one line on standard error.
assert mc.init("pyerr", log_path={str(tmp_path / 'run.log')!r}, enable_debug_output={debug!r},
               profiling_engine=mc.ProfilingEngine(77))
lib = ctypes.CDLL({str(KERNELS)!r})
def work():
    for _ in range(20):
        assert lib.simgpu_sample_launch(256) == 0
threads = [threading.Thread(target=work) for _ in range(2)]
for t in threads: t.start()
with mc.Scope("main"):
    work()
for t in threads: t.join()
if {ending!r} == "shutdown":
    mc.shutdown()
    print("SHUTDOWN RETURNED", flush=True)
"""
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = str(SIMGPU_LIB) + os.pathsep + env.get("LD_LIBRARY_PATH", "")
    env["MERVO_SIMGPU_LIBDIR"] = str(SIMGPU_LIB)
    r, w = filled_pipe()
    try:
        with open(tmp_path / "stdout", "w") as out:
            child = subprocess.Popen(BOUND_TO_TEST + [sys.executable, "-c", code], env=env, cwd=tmp_path,
                                     stdout=out, stderr=w)
        os.close(w)
        try:
            status = child.wait(timeout=90)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            pytest.fail("the program hung on its full standard error")
    finally:
        os.close(r)
    assert status == 0
    assert (ending != "shutdown") or "SHUTDOWN RETURNED" in (tmp_path / "stdout").read_text()
    device = read_lines(tmp_path / "run.device.log")
    assert sum(len(l["rows"]) for l in device if l.get("type") == "kernel_event_batch") == 180
    closing = [l for l in device if l.get("type") == "shutdown"]
    assert len(closing) == 1 and closing[0].get("stderr_lines_dropped", 0) >= 1, closing


@pytest.mark.parametrize("session", ["open", "ended"])
def test_a_child_forked_on_a_thread_exits_from_it(tmp_path, session):
    """A thread forks while another launches; the child leaves with sys.exit on
    that thread, its last: it ends with 0 at once, as without the client."""
    if not KERNELS.exists():
        pytest.skip("nvcc-built sample kernels not built")
    code = f"""
import ctypes, os, sys, threading, time, warnings
import _mervo_client as mc
warnings.simplefilter("ignore", DeprecationWarning)  # a fork beside threads
assert mc.init("pyfork", log_path={str(tmp_path / 'run.log')!r})
lib = ctypes.CDLL({str(KERNELS)!r})
if {session!r} == "ended":
    mc.shutdown()
stop = threading.Event()
def launch():
    while not stop.is_set():
        assert lib.simgpu_sample_launch(256) == 0
launcher = threading.Thread(target=launch)
launcher.start()
said = []
def fork_and_wait():
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got:
            said.append(os.waitstatus_to_exitcode(status))
            return
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    said.append("hung")
t = threading.Thread(target=fork_and_wait)
t.start()
t.join()
stop.set()
launcher.join()
print("child", said[0])
mc.shutdown()
"""
    r = run_python(code, cwd=tmp_path, simgpu=True, env_extra={"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB)},
                   timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "child 0\n" in r.stdout, r.stdout + r.stderr
    device = read_lines(tmp_path / "run.device.log")
    assert any(l.get("type") == "shutdown" for l in device)
