"""What the installed distribution holds and what a type checker sees of it: one
libmervo that the module loads whatever the library path says, and a stub that
declares the module's surface as the module itself describes it."""
import ast
import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _mervo_client as mc

from conftest import ROOT, run_python

SITE = Path(mc.__file__).parent
STUB = SITE / "_mervo_client-stubs" / "__init__.pyi"


def installed_files():
    return [str(f) for f in importlib.metadata.files("mervo-client")]


def test_distribution_ships_one_libmervo_named_as_the_module_asks():
    libs = [f for f in installed_files() if re.search(r"(^|/)libmervo\b", f)]
    assert libs == ["libmervo.so.0"], installed_files()
    dynamic = subprocess.run(["readelf", "-d", mc.__file__], capture_output=True, text=True, check=True).stdout
    assert "Shared library: [libmervo.so.0]" in dynamic
    assert "_mervo_client-stubs/__init__.pyi" in installed_files()


def test_module_loads_its_own_library_before_the_library_path(tmp_path):
    # Another libmervo.so.0 first on LD_LIBRARY_PATH (an installed native build, say)
    # must not be taken in place of the one the module was built with.
    decoy = tmp_path / "libmervo.so.0"
    decoy.write_bytes((SITE / "libmervo.so.0").read_bytes())
    r = run_python("import _mervo_client\n"
                   "print(sorted({l.split()[-1] for l in open('/proc/self/maps') if 'libmervo' in l}))",
                   env_extra={"LD_LIBRARY_PATH": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr([str(SITE / "libmervo.so.0")])


# ---- the stub against the module -------------------------------------------------

# pybind11 names and members every object has, which the stub leaves to `object`.
PLUMBING = {"__doc__", "__module__", "__reduce_ex__", "__repr__", "__str__", "_pybind11_conduit_v1_",
            "__entries"}
SIGNATURE = re.compile(r"^(\w*)\((.*)\) -> (.+)$")


def pybind_signatures(obj):
    """Each signature in the docstring pybind11 generates: (parameters, result),
    parameters as (name, type, default) with "/" for the positional-only marker;
    a first parameter `self` is left out."""
    out = []
    for line in (obj.__doc__ or "").splitlines():
        m = SIGNATURE.match(re.sub(r"^\d+\. ", "", line))
        if not m:
            continue
        params = []
        for part in filter(None, m.group(2).split(", ")):
            if part == "/":
                params.append(("/", None, None))
                continue
            name, _, rest = part.partition(": ")
            typ, _, default = rest.partition(" = ")
            params.append((name, typ, default or None))
        if params and params[0][0] in ("self", "arg0"):
            params = params[1:]
        # Arguments registered without a name (shown as argN) cannot be passed by keyword.
        unnamed = [i for i, p in enumerate(params) if re.fullmatch(r"arg\d+", p[0])]
        if unnamed and ("/", None, None) not in params:
            params.insert(unnamed[-1] + 1, ("/", None, None))
        out.append((params, m.group(3)))
    return out


def pybind_type(annotation, as_parameter):
    text = ast.unparse(annotation)
    if text == "int" and as_parameter:
        return "typing.SupportsInt | typing.SupportsIndex"
    if text in ("BackendKind", "ProfilingEngine", "InitOptions", "Scope"):
        return "_mervo_client." + text
    return {"Self": "object"}.get(text, text)


def stub_signature(fn, is_method):
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        if not (is_method and i == 0):
            shown = None if default is None else repr(eval(ast.unparse(default), vars(mc)))
            params.append((arg.arg, pybind_type(arg.annotation, True), shown))
        if args.posonlyargs and arg is args.posonlyargs[-1]:
            params.append(("/", None, None))
    return params, pybind_type(fn.returns, False)


def stub_tree():
    assert STUB.is_file(), f"no stub installed at {STUB}"
    return ast.parse(STUB.read_text(encoding="utf-8"))


def check_function(where, fn, target, is_method):
    want = stub_signature(fn, is_method)
    assert want in pybind_signatures(target), (where, want, target.__doc__)


def check_class(cls_node, cls):
    declared = set()
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            declared.add(node.name)
            member = vars(cls)[node.name]
            if any(ast.unparse(d) == "property" for d in node.decorator_list):
                assert isinstance(member, property) and member.fset is None, node.name
                (_, result), = pybind_signatures(member.fget)
                assert result == pybind_type(node.returns, False), node.name
            else:
                check_function(f"{cls.__name__}.{node.name}", node, member, True)
        elif isinstance(node, ast.AnnAssign):
            name = node.target.id
            declared.add(name)
            annotation = ast.unparse(node.annotation)
            if annotation.startswith("ClassVar["):
                continue  # members and __members__: checked with the enumerations
            member = vars(cls)[name]
            assert isinstance(member, property) and member.fset is not None, name
            (_, result), = pybind_signatures(member.fget)
            (setter_params, _), = pybind_signatures(member.fset)
            assert result == pybind_type(node.annotation, False), name
            (_, stored, _), = [p for p in setter_params if p[0] != "/"]
            assert stored == pybind_type(node.annotation, True), name
    own = set(vars(cls)) - PLUMBING
    if "__members__" in own:
        # An enumeration: the member None is declared by its alias None_ only.
        members = set(cls.__members__)
        classvars = {n.target.id for n in cls_node.body if isinstance(n, ast.AnnAssign)
                     and ast.unparse(n.annotation) == f"ClassVar[{cls.__name__}]"}
        assert classvars == (members - {"None"}) | {"None_"}, cls.__name__
        own -= {"None"}
    assert declared == own, (cls.__name__, sorted(declared ^ own))


def test_stub_declares_the_module_as_it_is():
    tree = stub_tree()
    declared = set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            declared.add(node.name)
            check_class(node, getattr(mc, node.name))
        elif isinstance(node, ast.FunctionDef):
            declared.add(node.name)
            check_function(node.name, node, getattr(mc, node.name), False)
        elif isinstance(node, ast.AnnAssign):
            name = node.target.id
            declared.add(name)
            value = getattr(mc, name)
            assert type(value).__name__ == ast.unparse(node.annotation), name
    # The module's None (ProfilingEngine's member) cannot be declared.
    public = {n for n in vars(mc) if not n.startswith("__")} - {"None"}
    assert declared == public, sorted(declared ^ public)


# ---- a type checker on README-style code -------------------------------------------

def readme_python_blocks():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"```python\n(.*?)```", readme, re.S)


# Each line marked "# wrong" must be reported, and only those.
MISUSES = """\
import _mervo_client as mc
mc.init(app_name=1)  # wrong
mc.init("a", backend=mc.ProfilingEngine.None_)  # wrong
mc.init("a", flush_logs_always=True)  # wrong
mc.init(mc.InitOptions())  # wrong
o = mc.InitOptions()
o.system_sample_rate_ms = "100"  # wrong
print(o.config_file)  # wrong
ok: bool = mc.init("a", backend=mc.BackendKind.None_, profiling_engine=mc.ProfilingEngine.SassMetrics)
with mc.Scope("step", tag=3):  # wrong
    pass
mc.shutdown(1)  # wrong
"""


def run_mypy(tmp_path, files):
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                        "--cache-dir", str(tmp_path / "cache"), *map(str, files)],
                       capture_output=True, text=True, cwd=tmp_path, timeout=300)
    return r


def test_mypy_strict_accepts_the_readme_and_refuses_misuse(tmp_path):
    blocks = readme_python_blocks()
    assert blocks, "README has no Python examples"
    files = []
    for i, block in enumerate(blocks):
        files.append(tmp_path / f"readme_{i}.py")
        files[-1].write_text(block, encoding="utf-8")
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSES, encoding="utf-8")
    r = run_mypy(tmp_path, files + [misuse])
    errors = [line for line in r.stdout.splitlines() if ": error:" in line]
    assert not [e for e in errors if not e.startswith("misuse.py:")], r.stdout + r.stderr
    reported = {int(e.split(":")[1]) for e in errors}
    marked = {i for i, line in enumerate(MISUSES.splitlines(), 1) if line.endswith("# wrong")}
    assert reported == marked, r.stdout + r.stderr


@pytest.mark.parametrize("index", range(len(readme_python_blocks())))
def test_readme_python_examples_run(index, tmp_path, simgpu_available):
    block = readme_python_blocks()[index]
    r = run_python(block, simgpu=True, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    if "system_sample_rate_ms=" in block:  # an example that samples does sample
        system = (tmp_path / "run.system.log").read_text(encoding="utf-8")
        assert '"type":"host_metric_batch"' in system and '"type":"device_metric_batch"' in system
