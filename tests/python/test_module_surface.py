import pickle
import sys

import pytest

import _mervo_client as mc

from conftest import read_lines, run_python


def test_attributes_in_registration_order():
    names = [k for k in mc.__dict__ if not k.startswith("__")]
    assert names == ["BackendKind", "Auto", "Nvidia", "Amd", "None", "ProfilingEngine", "PcSampling",
                     "SassMetrics", "RangeProfiler", "PcSamplingWithSass", "InitOptions", "init",
                     "system_start", "system_stop", "shutdown", "_push_external_corr_id",
                     "_pop_external_corr_id", "Scope"]
    assert mc.__doc__ == "MERVO Internal C++ Binding"


def test_module_none_is_the_engine_member():
    none = getattr(mc, "None")
    assert none is mc.ProfilingEngine.__members__["None"]
    assert none.value == 0
    assert mc.BackendKind.None_ is mc.BackendKind.__members__["None"]
    assert getattr(mc.BackendKind, "None").value == 3
    assert mc.ProfilingEngine.None_.value == 0
    assert mc.Auto is mc.BackendKind.Auto
    assert mc.PcSamplingWithSass is mc.ProfilingEngine.PcSamplingWithSass


def test_reimport_returns_the_same_module():
    enum_before = mc.BackendKind
    del sys.modules["_mervo_client"]
    import _mervo_client as again
    assert again is mc and again.BackendKind is enum_before


def test_import_starts_no_thread_and_writes_no_file(tmp_path):
    code = ("import os\n"
            "before = len(os.listdir('/proc/self/task'))\n"
            "import _mervo_client\n"
            "print(before, len(os.listdir('/proc/self/task')))\n")
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    before, after = r.stdout.split()
    assert before == after
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("enum,members", [
    (mc.BackendKind, [("Auto", 0), ("Nvidia", 1), ("Amd", 2), ("None", 3)]),
    (mc.ProfilingEngine, [("None", 0), ("PcSampling", 1), ("SassMetrics", 2), ("RangeProfiler", 3),
                          ("PcSamplingWithSass", 4)]),
])
def test_enumeration_members(enum, members):
    assert [(k, v.value) for k, v in enum.__members__.items()] == members
    assert "None_" not in enum.__members__
    for name, value in members:
        member = enum.__members__[name]
        assert int(member) == value and member.__index__() == value and hash(member) == value
        assert str(member) == f"{enum.__name__}.{name}"
        assert repr(member) == f"<{enum.__name__}.{name}: {value}>"


def test_enumeration_equality_and_construction():
    made = mc.BackendKind(1)
    assert made == mc.Nvidia and made is not mc.Nvidia
    assert mc.Auto != 0
    assert mc.Nvidia != mc.PcSampling
    odd = mc.BackendKind(7)
    assert odd.name == "???" and odd.value == 7
    assert pickle.loads(pickle.dumps(mc.SassMetrics)) == mc.SassMetrics
    mc.Nvidia.__setstate__(0)
    assert mc.Nvidia.value == 1
    for bad in (1.5, "1", None, 2**31, -2**31 - 1):
        with pytest.raises(TypeError):
            mc.BackendKind(bad)


DEFAULTS = {
    "app_name": "mervo", "log_path": "", "sampling_auto_start": False, "system_sample_rate_ms": 0,
    "kernel_sample_rate_ms": 0, "backend": mc.Auto, "enable_debug_output": False,
    "enable_stack_trace": False, "enable_source_collection": True, "enable_external_correlation": True,
    "enable_synchronization": True, "enable_memory_tracking": False,
    "enable_cuda_graphs_tracking": False, "profiling_engine": mc.PcSampling, "backend_url": "",
    "api_key": "", "config_name": "", "remote_upload": False,
}


def test_options_defaults_and_property_order():
    props = [k for k, v in vars(mc.InitOptions).items() if isinstance(v, property)]
    assert props == list(DEFAULTS)
    o = mc.InitOptions()
    for name, value in DEFAULTS.items():
        assert getattr(o, name) == value, name
    assert o.backend is not o.backend
    for missing in ("config_file", "api_path", "flush_logs_always"):
        assert not hasattr(o, missing)
    with pytest.raises(AttributeError):
        o.something = 1
    with pytest.raises(TypeError):
        mc.InitOptions(1)


@pytest.mark.parametrize("prop,value,stored", [
    ("system_sample_rate_ms", -1, -1),
    ("system_sample_rate_ms", True, 1),
    ("enable_stack_trace", 1, True),
    ("enable_stack_trace", None, False),
    ("backend", mc.Nvidia, mc.Nvidia),
    ("log_path", b"run.log", "run.log"),
    ("log_path", bytearray(b"x"), "x"),
    ("profiling_engine", mc.SassMetrics, mc.SassMetrics),
])
def test_option_assignments_stored(prop, value, stored):
    o = mc.InitOptions()
    setattr(o, prop, value)
    assert getattr(o, prop) == stored


@pytest.mark.parametrize("prop,value,error", [
    ("system_sample_rate_ms", 2**31, TypeError),
    ("system_sample_rate_ms", 1.5, TypeError),
    ("system_sample_rate_ms", "1", TypeError),
    ("enable_stack_trace", "yes", TypeError),
    ("backend", 1, TypeError),
    ("backend", None, TypeError),
    ("backend", mc.PcSampling, TypeError),
    ("profiling_engine", mc.Nvidia, TypeError),
    ("log_path", 3, TypeError),
    ("log_path", "a\0b", ValueError),
])
def test_option_assignments_refused(prop, value, error):
    o = mc.InitOptions()
    before = getattr(o, prop)
    with pytest.raises(error):
        setattr(o, prop, value)
    assert getattr(o, prop) == before


def test_invalid_utf8_reads_as_decode_error():
    o = mc.InitOptions()
    o.log_path = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        _ = o.log_path


@pytest.mark.parametrize("call", [
    lambda: mc.init(),
    lambda: mc.init("a", backend=1),
    lambda: mc.init("a", backend=None),
    lambda: mc.init("a", profiling_engine=mc.Nvidia),
    lambda: mc.init("a", system_sample_rate_ms=1.0),
    lambda: mc.init("a", enable_stack_trace="x"),
    lambda: mc.init("a", not_a_parameter=1),
    lambda: mc._push_external_corr_id(-1, 1),
    lambda: mc._push_external_corr_id(2**32, 1),
    lambda: mc._push_external_corr_id(1, 2**64),
    lambda: mc._push_external_corr_id(1, 1.0),
    lambda: mc._pop_external_corr_id(),
    lambda: mc.Scope(),
    lambda: mc.Scope(1),
    lambda: mc.Scope("a").__exit__(None, None),
])
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: mc.init("a\0b"),
    lambda: mc.init("a", log_path="x\0.log"),
    lambda: mc.system_start("s\0"),
    lambda: mc.Scope("a", "t\0"),
])
def test_embedded_nul_is_refused(call):
    with pytest.raises(ValueError, match="NUL"):
        call()


def test_calls_without_session_are_harmless():
    assert mc.system_start() is None
    assert mc.system_stop() is None
    assert mc._push_external_corr_id(1, 2**64 - 1) is None
    assert mc._pop_external_corr_id(1) is None
    s = mc.Scope("never")
    assert s.__exit__(None, None, None) is None
    scope = mc.Scope("step", "phase1")
    with scope as bound:
        assert bound is scope
    with pytest.raises(AttributeError):
        _ = s.name
    assert mc.shutdown() is None
    assert mc.shutdown() is None


@pytest.mark.parametrize("arg", [5, None, "scope", mc.InitOptions()])
def test_scope_enter_on_something_else_is_a_type_error(arg):
    with pytest.raises(TypeError, match="Scope"):
        mc.Scope.__enter__(arg)


@pytest.mark.parametrize("prop,value,error", [
    ("app_name", None, AttributeError),             # None: delete the property
    ("enable_stack_trace", None, AttributeError),
    ("log_path", 3, TypeError),
    ("backend", 1, TypeError),
    ("system_sample_rate_ms", "1", TypeError),
])
def test_option_errors_name_the_property(prop, value, error):
    o = mc.InitOptions()
    with pytest.raises(error) as info:
        if value is None:
            delattr(o, prop)
        else:
            setattr(o, prop, value)
    assert prop in str(info.value), str(info.value)


# Protocols 0 and 1 cannot rebuild these objects: each must raise TypeError in
# the interpreter, not end it. Run apart, so an abort fails only this test.
def test_old_pickle_protocols_raise_type_error_instead_of_aborting():
    code = """
import pickle, _mervo_client as mc
objects = {"SassMetrics": mc.SassMetrics, "Nvidia": mc.Nvidia, "InitOptions": mc.InitOptions(),
           "Scope": mc.Scope("s")}
for name, obj in objects.items():
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            back = pickle.loads(pickle.dumps(obj, protocol=protocol))
            print(name, protocol, "ok" if back == obj else "changed")
        except TypeError:
            print(name, protocol, "TypeError")
    try:
        obj.__reduce_ex__(0)
        print(name, "reduce_ex0", "ok")
    except TypeError:
        print(name, "reduce_ex0", "TypeError")
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    got = {tuple(line.split()[:2]): line.split()[2] for line in r.stdout.splitlines()}
    for name in ("SassMetrics", "Nvidia", "InitOptions", "Scope"):
        assert got[(name, "0")] == "TypeError" and got[(name, "1")] == "TypeError", r.stdout
        assert got[(name, "reduce_ex0")] == "TypeError", r.stdout
        for protocol in range(2, 6):
            # Enumeration members keep their round trip; the others stay unpicklable.
            want = "ok" if name in ("SassMetrics", "Nvidia") else "TypeError"
            assert got[(name, str(protocol))] == want, (name, protocol, r.stdout)


# A Scope made by __new__ alone was never built: its methods must say so, not
# read (or free) memory no constructor wrote. Run apart: the fault may crash.
def test_a_scope_never_built_is_a_type_error():
    code = """
import _mervo_client as mc
class Sub(mc.Scope):
    pass
for cls in (mc.Scope, Sub):
    for method, args in (("__enter__", ()), ("__exit__", (None, None, None))):
        unbuilt = cls.__new__(cls)
        try:
            getattr(unbuilt, method)(*args)
            print(cls.__name__, method, "returned")
        except TypeError as e:
            print(cls.__name__, method, "TypeError", e)
        except Exception as e:
            print(cls.__name__, method, type(e).__name__, e)
with mc.Scope("built") as s:
    assert isinstance(s, mc.Scope)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 4, r.stdout
    for line in lines:
        assert line.split()[2] == "TypeError" and "__init__" in line, r.stdout


# A legacy sub-interpreter (shared GIL, no check of extension modules, as
# mod_wsgi makes them) shares the process's one session: it must not be able
# to load the module and end, or take over, the main interpreter's session.
def test_a_legacy_sub_interpreter_cannot_take_the_session(tmp_path):
    main_log = str(tmp_path / "main.log")
    sub_code = f"""
try:
    import _mervo_client as mc
    print("SUB imported", mc.init("sub", log_path={str(tmp_path / 'sub.log')!r}), flush=True)
except ImportError as e:
    print("SUB ImportError", e, flush=True)
"""
    code = f"""
import _testcapi, _mervo_client as mc
assert mc.init("main", log_path={main_log!r}, backend=mc.BackendKind.None_, profiling_engine=getattr(mc, "None"))
assert _testcapi.run_in_subinterp({sub_code!r}) == 0
with mc.Scope("after"):
    pass
mc.shutdown()
"""
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    sub = [l for l in r.stdout.splitlines() if l.startswith("SUB ")]
    assert len(sub) == 1 and sub[0].startswith("SUB ImportError") and "sub-interpreter" in sub[0], r.stdout
    system = read_lines(tmp_path / "main.system.log")
    assert [l["type"] for l in system if l["type"] in ("job_start", "shutdown")] == ["job_start", "shutdown"]
    scope_lines = read_lines(tmp_path / "main.scope.log")
    assert any(l.get("type") == "scope_event_batch" for l in scope_lines), scope_lines
    assert not (tmp_path / "sub.system.log").exists()
