"""The module frame: the exception class, the public names and their order,
signatures, argument binding and conversion, refusals, and build_info."""

import ast
import importlib.util
import inspect
import json
import os
import re
import sysconfig
import threading

import pytest

import tarnwell
from tarnwell import NativeError, _ext, _native

# Every function of the module, in the fixed order of __all__, with its text signature.
SIGNATURES = {
    "verify": "(package, *, trust=None, protocol=None, expect_tenant=None, expect_contract=None, "
    "expect_claim=None, record=None, max_bytes=None)",
    "canonicalize": "(input)",
    "canonical_digest": "(input)",
    "trust_registry": "(registry)",
    "contract_summary": "(contract)",
    "evaluate_contract": "(contract, environment)",
    "work_unit": "(tenant, scope, *, values=None, inputs=None, key=None)",
    "ed25519_public_key": "(seed)",
    "ed25519_sign": "(seed, message)",
    "statement_signing_input": "(statement)",
    "payload_digest": "(body)",
    "check_statement": "(signed, *, trust=None)",
    "verify_chain": "(statements, trust, *, anchor=None)",
    "admit": "(tenant, claimed, evidence, trust, *, manifest=None)",
    "assemble_package": "(parts, trust)",
    "decision_signing_input": "(package)",
    "attach_issuer_signature": "(package, key_id, encoded, trust)",
    "build_info": "()",
}
FOUNDATION = ["canonicalize", "canonical_digest", "payload_digest", "build_info"]
PRESENT = [name for name in _native.__all__ if name != "NativeError"]


def test_native_error_class():
    assert NativeError.__module__ == "_native"
    assert NativeError.__qualname__ == "NativeError"
    assert NativeError.__doc__ == "An operation could not be carried out. `args` is `(code, message)`."
    assert NativeError.__bases__ == (Exception,)
    assert set(vars(NativeError)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}


def test_each_module_object_raises_the_class_in_its_own_state():
    spec = importlib.util.find_spec("tarnwell._native")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other.NativeError is not NativeError
    assert (other.NativeError.__module__, other.NativeError.__qualname__) == ("_native", "NativeError")
    assert other.NativeError.__doc__ == NativeError.__doc__
    with pytest.raises(other.NativeError):
        other.canonicalize(b"")
    with pytest.raises(NativeError):
        _native.canonicalize(b"")


def test_a_subinterpreter_has_its_own_class():
    testcapi = pytest.importorskip("_testcapi")
    read, write = os.pipe()
    code = (
        "import os, tarnwell._native as m\n"
        "try:\n"
        "    m.canonicalize(b'')\n"
        "except m.NativeError as e:\n"
        f"    os.write({write}, repr((e.args, id(m.NativeError))).encode())\n"
    )
    try:
        assert testcapi.run_in_subinterp(code) == 0
    finally:
        os.close(write)
    with os.fdopen(read) as answer:
        args, class_id = ast.literal_eval(answer.read())
    assert args == ("MALFORMED_JSON", "input: unexpected end of input at byte 0")
    assert class_id != id(NativeError)


def test_raised_native_error_carries_code_and_message():
    with pytest.raises(NativeError) as info:
        tarnwell.canonicalize(b"")
    assert type(info.value) is _native.NativeError
    assert info.value.args == ("MALFORMED_JSON", "input: unexpected end of input at byte 0")
    assert all(type(a) is str for a in info.value.args)


@pytest.mark.parametrize(
    "function, text, expected",
    [
        (tarnwell.canonicalize, b"[" * 129 + b"]" * 129, ("RESOURCE_LIMIT", "input: nested deeper than 128 levels")),
        (tarnwell.canonical_digest, b"{a}", ("MALFORMED_JSON", "input: unexpected character at byte 1")),
        (tarnwell.payload_digest, b"1e5000", ("RESOURCE_LIMIT", "body: an integer of more than 4096 digits")),
        (tarnwell.payload_digest, b'"\xff"', ("MALFORMED_JSON", "body: invalid UTF-8 at byte 1")),
    ],
)
def test_reader_failures_become_native_errors(function, text, expected):
    with pytest.raises(NativeError) as info:
        function(text)
    assert info.value.args == expected


def test_all_lists_native_error_then_functions_in_fixed_order():
    names = _native.__all__
    assert names[0] == "NativeError"
    order = list(SIGNATURES)
    assert PRESENT == sorted(PRESENT, key=order.index)
    assert set(FOUNDATION) <= set(PRESENT)
    # The package's names: the module's, then those beyond it (tarnwell._ext).
    assert tarnwell.__all__ == names + list(_ext.__all__)
    public = {n for n in vars(_native) if not n.startswith("_")}
    assert public == set(names)
    assert _native.__doc__ == ""


@pytest.mark.parametrize("name", PRESENT)
def test_signature_is_introspectable(name):
    function = getattr(_native, name)
    assert function.__text_signature__ == SIGNATURES[name]
    assert str(inspect.signature(function)) == SIGNATURES[name]
    assert function.__doc__ and not function.__doc__.startswith(name)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("canonicalize", "The `tarnwell-json-v1` canonical text of a JSON text."),
        ("canonical_digest", "The SHA-256, in hexadecimal, of a JSON text's canonical form."),
        ("payload_digest", "The digest of an evidence body: what a statement's `payload` states."),
        ("build_info", "What this build is made of."),
    ],
)
def test_docstrings(name, doc):
    assert getattr(_native, name).__doc__ == doc


def call(function, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert not isinstance(info.value, NativeError)
    return str(info.value)


@pytest.mark.parametrize("function", [_native.canonicalize, _native.canonical_digest, _native.payload_digest])
def test_binding_errors_are_type_errors(function):
    arg = function.__text_signature__.strip("()")
    assert arg in call(function)  # missing
    assert "positional" in call(function, b"{}", b"{}")  # too many positionals
    assert "unexpected keyword argument 'other'" in call(function, b"{}", other=b"{}")
    assert "unexpected keyword argument 'other'" in call(function, other=b"{}")
    assert arg in call(function, b"{}", **{arg: b"{}"})  # doubled


@pytest.mark.parametrize("wrong", ["{}", bytearray(b"{}"), memoryview(b"{}"), None, 7, [b"{}"]])
@pytest.mark.parametrize("function", [_native.canonicalize, _native.canonical_digest, _native.payload_digest])
def test_only_bytes_are_json_text(function, wrong):
    arg = function.__text_signature__.strip("()")
    message = call(function, wrong)
    assert f"'{arg}'" in message and type(wrong).__name__ in message
    assert f"'{arg}'" in call(function, **{arg: wrong})


class Text(bytes):
    pass


def test_bytes_subclasses_and_keywords_are_accepted():
    assert tarnwell.canonicalize(Text(b' {"b":1, "a":2} ')) == b'{"a":2,"b":1}'
    assert tarnwell.canonicalize(input=b"[ ]") == b"[]"
    assert tarnwell.payload_digest(body=Text(b"{}")) == tarnwell.canonical_digest(input=b"{}")


def test_build_info_takes_no_arguments():
    call(tarnwell.build_info, 1)
    call(tarnwell.build_info, x=1)


def test_native_errors_from_many_threads():
    seen = []

    def work():
        for _ in range(200):
            try:
                tarnwell.canonicalize(b"[1,]")
            except NativeError as e:
                seen.append((type(e), e.args))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [(NativeError, ("MALFORMED_JSON", "input: unexpected character at byte 3"))] * 800


def test_build_info():
    text = tarnwell.build_info()
    assert type(text) is str
    assert text == tarnwell.build_info()
    assert tarnwell.canonicalize(text.encode()) == text.encode()
    info = json.loads(text)
    assert list(info) == [
        "canonicalVersion",
        "contractLanguage",
        "contractSemantics",
        "protocols",
        "statementProtocol",
        "upstream",
        "upstreamRevision",
        "verifier",
        "version",
        "workUnitVersion",
    ]
    assert info["canonicalVersion"] == "tarnwell-json-v1"
    assert info["contractLanguage"] == "work-contract-1"
    assert info["contractSemantics"] == "kleene-1"
    assert info["protocols"] == ["wvp-0.1", "wvp-0.2"]
    assert info["statementProtocol"] == "tarnwell-evidence-statement-v1"
    assert type(info["upstream"]) is str and info["upstream"]
    assert re.fullmatch(r"[0-9a-f]{40}", info["upstreamRevision"])
    assert info["verifier"] == "tarnwell-verifier-" + info["upstreamRevision"]
    assert info["version"] == "0.1.0" == tarnwell.__version__
    assert info["workUnitVersion"] == "work-unit-1"


def installed_from_wheel() -> bool:
    path = os.path.realpath(_native.__file__)
    roots = {os.path.realpath(sysconfig.get_paths()[k]) for k in ("purelib", "platlib")}
    return any(path.startswith(root + os.sep) for root in roots)


def test_extension_uses_the_stable_abi():
    name = os.path.basename(_native.__file__)
    if ".abi3." not in name and not installed_from_wheel():
        pytest.skip("loaded from a development build for one interpreter version")
    assert ".abi3." in name
