"""A Python program monitored through the module: scopes, kernels, sampling, shutdown."""
import json
import subprocess

import pytest

from conftest import BUILD, ROOT, SIMGPU_LIB, read_lines, run_python

KERNELS = BUILD / "tests" / "simgpu" / "libsimgpu_sample_kernels.so"


def channel(tmp_path, name):
    return read_lines(tmp_path / f"run.{name}.log")


def by_type(lines, kind):
    return [l for l in lines if l.get("type") == kind]


def scope_rows(scope_lines):
    """(name, event_type, depth) of every scope row, names resolved through the dictionaries."""
    names = {}
    rows = []
    for line in scope_lines:
        if line.get("type") == "dictionary_update":
            for key, value in line.get("scope_name_dict", {}).items():
                names[int(key)] = value
        if line.get("type") == "scope_event_batch":
            cols = line["columns"]
            for row in line["rows"]:
                rec = dict(zip(cols, row))
                rows.append((rec["name_id"], rec["event_type"], rec["depth"]))
    return [(names.get(n, f"?{n}"), e, d) for n, e, d in rows]


def test_session_without_gpu_backend_writes_scopes_and_shutdown(tmp_path):
    code = f"""
import _mervo_client as mc
assert mc.init("pyapp", log_path={str(tmp_path / 'run.log')!r}, backend=mc.BackendKind.None_,
               profiling_engine=getattr(mc, "None"))
with mc.Scope("outer", "tag1"):
    with mc.Scope("inner"):
        pass
mc.system_start()
mc.system_stop()
mc.shutdown()
"""
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    system = channel(tmp_path, "system")
    starts = by_type(system, "job_start")
    assert len(starts) == 1 and starts[0]["app"] == "pyapp"
    session = starts[0]["session_id"]
    assert by_type(system, "shutdown")[0]["session_id"] == session
    assert [l["name"] for l in by_type(system, "system_start")] == ["system"]
    assert [l["name"] for l in by_type(system, "system_stop")] == ["system"]
    rows = scope_rows(channel(tmp_path, "scope"))
    assert rows == [("outer", 0, 0), ("inner", 0, 1), ("inner", 1, 1), ("outer", 1, 0)]


def test_scope_closed_on_another_thread_leaves_that_threads_stack_alone(tmp_path):
    code = f"""
import threading
import _mervo_client as mc
mc.init("pyapp", log_path={str(tmp_path / 'run.log')!r}, backend=mc.BackendKind.None_,
        profiling_engine=getattr(mc, "None"))
held = mc.Scope("foreign")
held.__enter__()
def worker():
    with mc.Scope("w_outer"):
        held.__exit__(None, None, None)      # closes a scope opened on the main thread
        with mc.Scope("w_inner"):
            pass
t = threading.Thread(target=worker); t.start(); t.join()
mc.shutdown()
"""
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    rows = scope_rows(channel(tmp_path, "scope"))
    assert ("w_inner", 0, 1) in rows and ("w_inner", 1, 1) in rows
    assert ("w_outer", 1, 0) in rows


@pytest.mark.usefixtures("simgpu_available")
def test_kernels_inside_python_scopes_on_the_simulated_gpu(tmp_path):
    if not KERNELS.exists():
        pytest.skip("nvcc-built sample kernels not built")
    code = f"""
import ctypes, sys
sys.path.insert(0, {str(ROOT / 'tests' / 'simgpu')!r})
from simgpu import SimGpu
sim = SimGpu()
sim.reset(); sim.set_device_count(2)
import _mervo_client as mc
ok = mc.init("pygpu", log_path={str(tmp_path / 'run.log')!r}, system_sample_rate_ms=20,
             profiling_engine=getattr(mc, "None"))
assert ok
lib = ctypes.CDLL({str(KERNELS)!r})
with mc.Scope("train"):
    with mc.Scope("step", "s1"):
        assert lib.simgpu_sample_launch(256) == 0
mc.system_start("sampling")
import time; time.sleep(0.2)
mc.system_stop("sampling")
mc.shutdown()
"""
    r = run_python(code, cwd=tmp_path, simgpu=True,
                   env_extra={"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB)})
    assert r.returncode == 0, r.stdout + r.stderr
    system = channel(tmp_path, "system")
    job = by_type(system, "job_start")[0]
    assert len(job["devices"]) == 2
    assert by_type(system, "shutdown")
    assert by_type(system, "device_metric_batch") or by_type(channel(tmp_path, "device"), "device_metric_batch")

    device = channel(tmp_path, "device")
    names = {}
    for line in device:
        if line.get("type") == "dictionary_update":
            for key, value in line.get("kernel_dict", {}).items():
                names[int(key)] = value
    details = by_type(device, "kernel_detail")
    assert len(details) == 3, json.dumps(details)[:2000]
    for d in details:
        assert d["user_scope"].startswith("train|step|"), d
    assert sorted((d["grid"], d["block"]) for d in details) == [
        ("(1,1,1)", "(64,1,1)"), ("(2,1,1)", "(128,1,1)"), ("(2,3,1)", "(32,4,1)")]
    batches = by_type(device, "kernel_event_batch")
    assert sum(len(b["rows"]) for b in batches) == 3
    assert any("scale" in n for n in names.values())
    rows = scope_rows(channel(tmp_path, "scope"))
    assert ("train", 0, 0) in rows and ("step", 0, 1) in rows and ("step", 1, 1) in rows


@pytest.mark.usefixtures("simgpu_available")
def test_every_line_is_valid_utf8_with_long_and_undecodable_names(tmp_path):
    """Long scope paths kept whole, names cut to their field sizes and bytes that
    are not UTF-8 (Latin-1 from Python bytes) must still leave files a strict
    UTF-8 reader takes whole."""
    if not KERNELS.exists():
        pytest.skip("nvcc-built sample kernels not built")
    code = f"""
import ctypes, sys
sys.path.insert(0, {str(ROOT / 'tests' / 'simgpu')!r})
from simgpu import SimGpu
sim = SimGpu()
sim.reset()
import _mervo_client as mc
assert mc.init("utf8", log_path={str(tmp_path / 'run.log')!r}, profiling_engine=getattr(mc, "None"))
lib = ctypes.CDLL({str(KERNELS)!r})
cudart = ctypes.CDLL("libcudart.so.13")
buf = ctypes.c_void_p()
assert cudart.cudaMalloc(ctypes.byref(buf), ctypes.c_size_t(4096)) == 0
with mc.Scope("\\u00e9" * 200):
    assert lib.simgpu_sample_launch(256) == 0
    assert cudart.cudaMemset(buf, 0, ctypes.c_size_t(4096)) == 0
with mc.Scope(b"caf\\xe9 latin-1"):
    assert cudart.cudaMemset(buf, 1, ctypes.c_size_t(4096)) == 0
t0 = sim.now()
sim.emit_marker_range(("a" * 126 + "\\u00e9").encode(), b"dom\\xff", t0 + 10, t0 + 20)
assert cudart.cudaDeviceSynchronize() == 0
mc.shutdown()
"""
    r = run_python(code, cwd=tmp_path, simgpu=True, env_extra={"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB)})
    assert r.returncode == 0, r.stdout + r.stderr
    lines = []
    for name in ("device", "scope", "system"):
        raw = (tmp_path / f"run.{name}.log").read_bytes()
        text = raw.decode("utf-8")  # strict: one bad byte fails the whole file
        lines += [json.loads(l) for l in text.splitlines() if l]
    by = {}
    for l in lines:
        by.setdefault(l.get("type"), []).append(l)
    # The scope path and the kernel name that ends it are whole.
    details = by["kernel_detail"]
    assert details and all(d["user_scope"].startswith("\u00e9" * 200 + "|") and "sample::" in d["user_scope"]
                           for d in details), details[0]["user_scope"]
    scope_names = set()
    for l in by["dictionary_update"]:
        scope_names |= set(l.get("scope_name_dict", {}).values())
    assert "\u00e9" * 200 in scope_names                # valid text kept whole, byte for byte
    assert "caf\u00e9 latin-1" in scope_names            # the stray byte read as Latin-1
    memsets = by["memset_event"]
    assert any(m["user_scope"].startswith("caf\u00e9 latin-1|") for m in memsets), memsets
    markers = by.get("nvtx_marker_event", [])
    assert markers and all(m["name"] == "a" * 126 for m in markers), markers
    assert all(m["domain"] == "dom\u00ff" for m in markers), markers


def test_values_that_name_no_member_are_said_at_init(tmp_path):
    """mc.ProfilingEngine(77) and mc.BackendKind(9) are accepted by the enumerations;
    init says each in one line, and "job_start" names the engine in effect: none."""
    code = f"""
import _mervo_client as mc
assert mc.init("t", log_path={str(tmp_path / "run.log")!r}, backend=mc.BackendKind(9),
               profiling_engine=mc.ProfilingEngine(77))
mc.shutdown()
"""
    r = run_python(code, simgpu=True)
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    assert "[MERVO] backend 9 is not a back end; Auto is used in this session. Choose Auto, Nvidia, Amd or None." in lines
    assert any(line.startswith("[MERVO] profiling_engine 77 is not an engine; no profiling engine runs")
               for line in lines), r.stderr
    assert len(lines) == 2, r.stderr
    start = [v for v in read_lines(tmp_path / "run.system.log") if v["type"] == "job_start"][0]
    assert start["profiling_engine"] == "nvidia.none" and start["session_kind"] == "monitor"


def test_stacks_through_ctypes_say_nothing_of_libffi(tmp_path):
    """libffi's call trampolines have no symbol, like the C library's entry
    frames: a launch through ctypes names the extension's frames and prints no
    line about missing symbols (debug output off)."""
    if not KERNELS.exists():
        pytest.skip("nvcc-built sample kernels not built")
    code = f"""
import ctypes, sys, threading
sys.path.insert(0, {str(ROOT / 'tests' / 'simgpu')!r})
from simgpu import SimGpu
sim = SimGpu()
sim.reset()
import _mervo_client as mc
assert mc.init("pystacks", log_path={str(tmp_path / 'run.log')!r}, enable_stack_trace=True,
               profiling_engine=getattr(mc, "None"))
lib = ctypes.CDLL({str(KERNELS)!r})
assert lib.simgpu_sample_launch(256) == 0
t = threading.Thread(target=lambda: lib.simgpu_sample_launch(256))
t.start(); t.join()
mc.shutdown()
"""
    r = run_python(code, cwd=tmp_path, simgpu=True, env_extra={"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "some call-stack frames have no symbols" not in r.stderr, r.stderr
    details = by_type(channel(tmp_path, "device"), "kernel_detail")
    assert len(details) == 6
    for d in details:
        assert d["stack_trace"].endswith("simgpu_sample_launch"), d["stack_trace"]


# A Python host function queued on the device (cudaLaunchHostFunc through
# ctypes, as numba and cuda-python programs do) needs the interpreter lock on
# the driver's thread. A C sleep queued before it keeps it waiting until the
# client's call below has begun its device wait: the client must let the lock
# go while it waits. "hung" queues a host function that never ends in time:
# the scope's end must still come back, within its bound.
HOST_FUNCTION_CASES = {
    "scope_end_default_engine": ("PcSampling", "scope", False),
    "scope_end_engine_none": ("None", "scope", False),
    "shutdown_engine_none": ("None", "shutdown", False),
    "init_again_engine_none": ("None", "init", False),
    "scope_end_hung_host_function": ("PcSampling", "scope", True),
}


@pytest.mark.usefixtures("simgpu_available")
@pytest.mark.parametrize("case", sorted(HOST_FUNCTION_CASES))
def test_python_host_function_runs_while_the_client_waits_for_the_device(tmp_path, case):
    if not KERNELS.exists():
        pytest.skip("nvcc-built sample kernels not built")
    engine, where, hung = HOST_FUNCTION_CASES[case]
    code = f"""
import ctypes, threading
import _mervo_client as mc
log = {str(tmp_path / 'run.log')!r}
assert mc.init("hostfn", log_path=log, enable_debug_output=True, profiling_engine=getattr(mc, {engine!r}))
lib = ctypes.CDLL({str(KERNELS)!r})
cudart = ctypes.CDLL("libcudart.so.13")
cudart.cudaLaunchHostFunc.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
libc = ctypes.CDLL(None)
ran = []
HOSTFN = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
python_host_fn = HOSTFN(lambda _: ran.append(threading.get_ident()))
def queue_host_functions():
    gate = ctypes.cast(libc.sleep if {hung!r} else libc.usleep, ctypes.c_void_p)
    assert cudart.cudaLaunchHostFunc(None, gate, 3600 if {hung!r} else 300000) == 0
    assert cudart.cudaLaunchHostFunc(None, ctypes.cast(python_host_fn, ctypes.c_void_p), None) == 0
def launch_beside():
    for _ in range(10):
        assert lib.simgpu_sample_launch(256) == 0
beside = threading.Thread(target=launch_beside)
beside.start()
with mc.Scope("step"):
    assert lib.simgpu_sample_launch(256) == 0
    if {where!r} == "scope":
        queue_host_functions()
if {where!r} == "shutdown":
    queue_host_functions()
    mc.shutdown()
elif {where!r} == "init":
    queue_host_functions()
    assert mc.init("hostfn", log_path=log, enable_debug_output=True, profiling_engine=getattr(mc, "None"))
if not {hung!r}:
    beside.join()
print("RAN", len(ran), flush=True)
mc.shutdown()
import os
os._exit(0) if {hung!r} else None
"""
    try:
        r = run_python(code, cwd=tmp_path, simgpu=True, env_extra={"MERVO_SIMGPU_LIBDIR": str(SIMGPU_LIB)},
                       timeout=90)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the program hung: {(e.stderr or b'')[-2000:]!r}")
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    ran = [l for l in r.stdout.splitlines() if l.startswith("RAN ")]
    if hung:
        # The scope's end came back past its bound; the host function still sleeps.
        assert ran == ["RAN 0"], r.stdout[-2000:]
        assert "did not finish within" in r.stderr
        assert any(l.startswith("[MERVO] ") and "did not finish" in l for l in r.stderr.splitlines()), r.stderr
    else:
        # The host function ran during the call's wait, which never ran out.
        assert ran == ["RAN 1"], r.stdout[-2000:]
        assert "did not finish within" not in r.stderr, r.stderr[-3000:]
    assert by_type(channel(tmp_path, "device"), "shutdown")
