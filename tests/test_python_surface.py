"""The package's Python surface: what `import tarnwell` gives, its help and its type stubs."""

from __future__ import annotations

import concurrent.futures
import importlib.util
import inspect
import json
import os
import pickle
import pydoc
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import tarnwell
from tarnwell import NativeError, _ext, _native

SRC = Path(tarnwell.__file__).resolve().parent.parent
FUNCTIONS = [n for n in _native.__all__ if n != "NativeError"]
# The package's functions beyond the module's (TrustRegistry, a class, is tested on its own).
EXTENDED = [n for n in _ext.__all__ if not isinstance(getattr(_ext, n), type)]


def module_function(name: str):
    return getattr(_native, name) if name in FUNCTIONS else getattr(_ext, name)


def test_package_exports_the_module_names_in_order():
    assert tarnwell.__all__ == list(_native.__all__) + list(_ext.__all__)
    assert len(FUNCTIONS) == 18
    assert tarnwell.NativeError is _native.NativeError
    assert issubclass(tarnwell.NativeError, Exception)


@pytest.mark.parametrize("name", FUNCTIONS + EXTENDED)
def test_package_functions_take_the_module_signatures_and_document_them(name):
    """Each package-level function is the native one under a full docstring:
    the same parameters (names, kinds, defaults), each described, with the
    result and the errors."""
    ours, native = inspect.signature(getattr(tarnwell, name)), inspect.signature(module_function(name))
    assert [(p.name, p.kind, p.default) for p in ours.parameters.values()] == \
        [(p.name, p.kind, p.default) for p in native.parameters.values()]
    doc = inspect.getdoc(getattr(tarnwell, name))
    assert "Returns:" in doc
    assert ("Raises:" in doc) == (name != "build_info")
    if ours.parameters:
        arguments = doc.split("Arguments:")[1].split("Returns:")[0]
        for parameter in ours.parameters:
            assert parameter in arguments, parameter


def test_package_functions_pass_every_argument_on():
    demo = Path(__file__).resolve().parent.parent / "examples" / "demo"
    package, trust = (demo / "package.json").read_bytes(), (demo / "registry.json").read_bytes()
    report = json.loads(tarnwell.verify(package, trust=trust))
    options = dict(trust=trust, protocol="wvp-0.2", expect_tenant=report["tenant"], expect_claim=report["claim"],
                   expect_contract=report["contract"]["digest"]["hex"], record=json.dumps(report["workRecord"]).encode(),
                   max_bytes=len(package))
    assert tarnwell.verify(package, **options) == _native.verify(package, **options)
    assert json.loads(tarnwell.verify(package, **options))["recordMatched"] is True
    for name, value in options.items():  # each one reaches the module: a wrong value is refused or raised
        wrong = {"trust": b"{}", "protocol": "wvp-0.1", "expect_tenant": "x", "expect_claim": "x",
                 "expect_contract": "0" * 64, "record": b"{}", "max_bytes": 10}[name]
        try:
            outcome = json.loads(tarnwell.verify(package, **{name: wrong}))["outcome"]
        except NativeError:
            outcome = "raised"
        assert outcome in ("refused", "raised"), name


def test_native_error_crosses_a_process_pool_as_itself():
    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as pool:
        with pytest.raises(NativeError) as info:
            pool.submit(tarnwell.canonicalize, b"{").result()
        assert type(info.value) is NativeError
        assert info.value.args == ("MALFORMED_JSON", "input: unexpected end of input at byte 1")
        assert pool.submit(pickle.loads, pickle.dumps(info.value)).result().args == info.value.args

    error = NativeError("USAGE", "a message")
    error.__notes__ = ["a note"]
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is NativeError and again.args == error.args and again.__notes__ == ["a note"]


@pytest.mark.parametrize("name", FUNCTIONS + EXTENDED)
def test_help_shows_signature_and_docstring(name):
    function = getattr(tarnwell, name)
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    doc = inspect.getdoc(function)
    assert doc and doc.split()[0] in text
    assert str(inspect.signature(function)) in text


def test_stub_signatures_match_the_runtime():
    """Parameter names, kinds and defaults of the stub are the text signatures the module reports."""
    import ast

    tree = ast.parse((SRC / "tarnwell" / "_native.pyi").read_text())
    stubs = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert sorted(stubs) == sorted(FUNCTIONS)
    for name, node in stubs.items():
        runtime = inspect.signature(getattr(_native, name))
        positional = [a.arg for a in node.args.args]
        keyword = [a.arg for a in node.args.kwonlyargs]
        assert positional + keyword == list(runtime.parameters), name
        for arg in keyword:
            assert runtime.parameters[arg].kind is inspect.Parameter.KEYWORD_ONLY
            assert runtime.parameters[arg].default is None


def mypy_env(**extra: str) -> dict[str, str]:
    """The environment for mypy: the tarnwell under test on MYPYPATH, unless it
    is the installed one, which mypy finds by itself (and refuses on MYPYPATH)."""
    env = dict(os.environ, **extra)
    installed = {os.path.realpath(sysconfig.get_paths()[k]) for k in ("purelib", "platlib")}
    if os.path.realpath(SRC) not in installed:
        env["MYPYPATH"] = str(SRC)
    return env


def mypy_available() -> bool:
    try:
        import mypy  # noqa: F401
    except ImportError:
        return False
    return True


USAGE = '''
import tarnwell
from tarnwell import NativeError

def report(package: bytes, registry: bytes) -> str:
    try:
        text: str = tarnwell.verify(package, trust=registry, max_bytes=1 << 20)
    except NativeError as e:
        code, message = e.args
        return code + ": " + message
    return text

package, report_text = tarnwell.assemble_package(b"{}", b"{}")
as_bytes: bytes = package + tarnwell.canonicalize(b"[]") + tarnwell.decision_signing_input(package)
head: str = tarnwell.verify_chain(b"[]", b"{}", anchor=None)
unit: str = tarnwell.work_unit("t", b"{}", values=b"[]", key=bytes(32))
'''


@pytest.mark.skipif(not mypy_available(), reason="mypy is not installed")
def test_strict_typing_of_the_stubs_and_the_command_line(tmp_path):
    usage = tmp_path / "usage.py"
    usage.write_text(USAGE)
    # mypy takes files or modules in one run, not both.
    modules = ["-m", "tarnwell", "-m", "tarnwell.cli", "-m", "tarnwell.audit.engines", "-m", "tarnwell.audit.report"]
    if all(importlib.util.find_spec(name) for name in ("starlette", "uvicorn")):
        modules += ["-m", "tarnwell.service.server"]  # the service, with the extra it needs
    for target in ([str(usage)], modules):
        r = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
             *target],
            capture_output=True, text=True, env=mypy_env(), timeout=600,
        )
        assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.skipif(not mypy_available(), reason="mypy is not installed")
def test_stubtest_finds_nothing(tmp_path):
    env = mypy_env(MYPY_CACHE_DIR=str(tmp_path / "cache"))
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tarnwell._native", "tarnwell._ext"],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert r.returncode == 0, r.stdout + r.stderr


def test_second_module_is_built_beside_the_first():
    from tarnwell import _ext

    # Same build, same ABI tag; every name it has is re-exported by the package.
    assert _ext.__name__ == "tarnwell._ext"
    assert set(_ext.__all__) <= set(tarnwell.__all__)
    assert os.path.basename(_ext.__file__).split(".")[1:] == os.path.basename(_native.__file__).split(".")[1:]
