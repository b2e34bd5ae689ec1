"""`tarnwell.TrustRegistry`: a registry loaded once answers every call exactly
as the module function given the same registry bytes; it loads with the same
refusals, pickles as its bytes, and is shared by threads."""

from __future__ import annotations

import concurrent.futures
import copy
import inspect
import json
import pickle
import random
import sys
import threading
from typing import Any, Callable

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import package_builder as pb
import tarnwell
from builders import (
    ISSUER,
    OTHER_ISSUER,
    SOURCE,
    Key,
    public_key_text,
    registry,
    seed,
    signed,
    statement,
    stream_steps,
    text,
    uuid,
    wrapped,
)
from call_table import (
    DECISION_SIGNATURE,
    DEMO_TRUST,
    ENTRIES,
    PACKAGE,
    PARTS,
    SIGNED,
    STEPS,
    TAMPERED,
    TRUST,
    UNSIGNED,
    outcome,
)
from tarnwell import NativeError, TrustRegistry, _ext

# --- every method against its function ---------------------------------------

KEYS = [
    Key(),
    Key(n=2, key_id="k2", tenant="other"),
    Key(n=3, key_id="k3", sources=[]),
    Key(n=4, key_id="k4", revoked_at="2024-03-01T00:00:00Z"),
    Key(n=5, key_id="k5", algorithm="ed25519"),
    Key(n=6, key_id="k6", issuer=OTHER_ISSUER),
]
# Strings with escapes are decoded apart from the text: a loaded registry keeps
# them (and the long list of sources it keeps sorted) when it drops the document.
ESCAPED_KEY = Key(n=7, key_id="clé", tenant="ténant", sources=[f"s{i}/x" for i in range(10)])
ESCAPED = registry(Key(), ESCAPED_KEY).replace(b"/", b"\\/")
REGISTRIES = {
    "one key": TRUST,
    "demo": DEMO_TRUST,
    "six keys": registry(*KEYS),
    "package keys": pb.trust(),
    "empty": b'{"keys": []}',
    "escaped": ESCAPED,
}

WVP01 = pb.enc(pb.signed_package(pb.OrderDraft()))
WVP02 = pb.enc(pb.signed_package())
REPORT = json.loads(tarnwell.verify(PACKAGE, trust=DEMO_TRUST))


def signed_by(key: Key, **over: Any) -> bytes:
    return text(signed(statement(id=wrapped(uuid(9)), **over), key))


# (method, positional arguments, keyword arguments): the module function takes
# the same plus trust=<registry>. Valid, refused and raising cases alike.
CASES: dict[str, tuple[str, tuple[Any, ...], dict[str, Any]]] = {
    "statement": ("check_statement", (text(SIGNED),), {}),
    "statement tampered": ("check_statement", (text(TAMPERED),), {}),
    "statement of each key": ("check_statement", (signed_by(KEYS[1], tenant=wrapped("other")),), {}),
    "statement, revoked key": ("check_statement", (signed_by(KEYS[3]),), {}),
    "statement, no sources": ("check_statement", (signed_by(KEYS[2]),), {}),
    "statement, other algorithm": ("check_statement", (signed_by(KEYS[4]),), {}),
    "statement, other issuer": ("check_statement", (signed_by(KEYS[5]),), {}),
    "statement, escaped key": ("check_statement", (signed_by(ESCAPED_KEY, tenant=wrapped("ténant"),
                                                             source={"observationId": "o", "system": "s7/x"}),), {}),
    "statement, unknown key": ("check_statement", (signed_by(Key(key_id="nobody")),), {}),
    "statement not JSON": ("check_statement", (b"{",), {}),
    "statement not bytes": ("check_statement", ("{}",), {}),
    "chain": ("verify_chain", (text(STEPS),), {}),
    "chain broken": ("verify_chain", (text(STEPS[::-1]),), {}),
    "chain anchored": ("verify_chain", (text(stream_steps(4, 2, previous="ab" * 32)),),
                       {"anchor": text({"stream": "orders", "sequence": 3, "digest": {"algorithm": "sha-256",
                                                                                     "hex": "ab" * 32}})}),
    "chain bad anchor": ("verify_chain", (text(STEPS),), {"anchor": b"[]"}),
    "chain not a list": ("verify_chain", (b"{}",), {}),
    "chain not JSON": ("verify_chain", (b"[",), {}),
    "admit": ("admit", ("acme", text([uuid(1), uuid(2)]), text(ENTRIES)), {}),
    "admit with manifest": ("admit", ("acme", text([uuid(1), uuid(2)]), text(ENTRIES)),
                            {"manifest": text({"packageId": uuid(7), "claimId": uuid(8),
                                               "assembledAt": "2024-05-03T00:00:00Z",
                                               "ingestedAt": "2024-05-02T00:00:00Z"})}),
    "admit refused": ("admit", ("acme", text([uuid(3)]), text(ENTRIES)), {}),
    "admit not JSON": ("admit", ("acme", b"[", b"[]"), {}),
    "admit tenant not str": ("admit", (b"acme", b"[]", b"[]"), {}),
    "verify demo": ("verify", (PACKAGE,), {"expect_tenant": REPORT["tenant"]}),
    "verify every option": ("verify", (PACKAGE,), {
        "protocol": "wvp-0.2", "expect_tenant": REPORT["tenant"], "expect_claim": REPORT["claim"],
        "expect_contract": REPORT["contract"]["digest"]["hex"], "record": json.dumps(REPORT["workRecord"]).encode(),
        "max_bytes": len(PACKAGE)}),
    "verify wvp-0.2": ("verify", (WVP02,), {}),
    "verify wvp-0.1": ("verify", (WVP01,), {}),
    "verify wvp-0.1 with expectations": ("verify", (WVP01,), {"expect_tenant": "acme"}),
    "verify tampered": ("verify", (PACKAGE.replace(b"acme-facilities", b"acme-facilitiez", 1),), {}),
    "verify not canonical": ("verify", (b" " + PACKAGE,), {}),
    "verify over max_bytes": ("verify", (PACKAGE,), {"max_bytes": 10}),
    "verify bad max_bytes": ("verify", (PACKAGE,), {"max_bytes": -1}),
    "verify max_bytes not int": ("verify", (PACKAGE,), {"max_bytes": "10"}),
    "verify bad protocol": ("verify", (PACKAGE,), {"protocol": "wvp-9"}),
    "verify bad contract": ("verify", (PACKAGE,), {"expect_contract": "AB" * 32}),
    "verify bad record": ("verify", (PACKAGE,), {"record": b"{"}),
    "verify empty": ("verify", (b"",), {}),
    "assemble": ("assemble_package", (PARTS,), {}),
    "assemble bad parts": ("assemble_package", (b'{"tenant":"t"}',), {}),
    "assemble not JSON": ("assemble_package", (b"{",), {}),
    "attach": ("attach_issuer_signature", (UNSIGNED, "demo-decision-key", DECISION_SIGNATURE), {}),
    "attach bad signature": ("attach_issuer_signature", (UNSIGNED, "demo-decision-key", "AAAA"), {}),
    "attach unknown key": ("attach_issuer_signature", (UNSIGNED, "nobody", DECISION_SIGNATURE), {}),
    "attach key_id not str": ("attach_issuer_signature", (UNSIGNED, b"k", DECISION_SIGNATURE), {}),
}


@pytest.fixture(scope="module")
def loaded() -> dict[str, TrustRegistry]:
    return {name: TrustRegistry(r) for name, r in REGISTRIES.items()}


@pytest.mark.parametrize("registry_name", list(REGISTRIES))
@pytest.mark.parametrize("case", list(CASES))
def test_each_method_answers_as_its_function(case: str, registry_name: str, loaded: dict[str, TrustRegistry]) -> None:
    method, args, kwargs = CASES[case]
    expected = outcome(lambda: getattr(tarnwell, method)(*args, trust=REGISTRIES[registry_name], **kwargs))
    assert outcome(lambda: getattr(loaded[registry_name], method)(*args, **kwargs)) == expected


def test_the_cases_reach_every_kind_of_answer(loaded: dict[str, TrustRegistry]) -> None:
    # The table is not all refusals: results, refusal objects, NativeError and TypeError all occur.
    seen = set()
    for (method, args, kwargs), r in ((c, r) for c in CASES.values() for r in loaded.values()):
        got = outcome(lambda: getattr(r, method)(*args, **kwargs))
        if got[0] == "raised":
            seen.add(got[1])
        else:
            result = got[1] if isinstance(got[1], str) else got[1][1]
            seen.add(json.loads(result).get("outcome"))
    assert {"NativeError", "TypeError", "refused", "complete", "authenticated"} <= seen


@pytest.mark.parametrize("registry_name", list(REGISTRIES))
def test_keys_digest_and_length(registry_name: str, loaded: dict[str, TrustRegistry]) -> None:
    r, data = loaded[registry_name], REGISTRIES[registry_name]
    assert r.keys() == tarnwell.trust_registry(data)
    assert r.digest == tarnwell.canonical_digest(data)
    assert len(r) == len(json.loads(data)["keys"])


def test_digest_follows_the_keys_not_the_spelling() -> None:
    spaced = json.dumps(json.loads(TRUST), indent=4, sort_keys=False).encode()
    assert spaced != TRUST and TrustRegistry(spaced).digest == TrustRegistry(TRUST).digest
    assert TrustRegistry(registry(Key(tenant="other"))).digest != TrustRegistry(TRUST).digest


def test_methods_take_the_functions_arguments_less_trust() -> None:
    for name in ("check_statement", "verify_chain", "admit", "verify", "assemble_package",
                 "attach_issuer_signature"):
        function = [(p.name, p.default) for p in inspect.signature(getattr(tarnwell, name)).parameters.values()
                    if p.name != "trust"]
        for method in (getattr(TrustRegistry, name), getattr(_ext.TrustRegistry, name)):
            parameters = list(inspect.signature(method).parameters.values())
            assert parameters[0].name == "self"
            assert [(p.name, p.default) for p in parameters[1:]] == function, name
        doc = inspect.getdoc(getattr(TrustRegistry, name)) or ""
        assert "Returns:" in doc and "Raises:" in doc, name
        if len(function) > 0:
            arguments = doc.split("Arguments:")[1].split("Returns:")[0]
            assert all(p in arguments for p, _ in function), name


# --- hypothesis: generated registries and statements -------------------------

INSTANTS = ["2023-06-01T00:00:00Z", "2024-01-01T00:00:00Z", "2024-05-01T12:00:00Z", "2024-09-01T00:00:00Z"]


@st.composite
def registry_and_statement(draw: st.DrawFn) -> tuple[bytes, bytes]:
    keys = []
    for i in range(draw(st.integers(0, 5))):
        keys.append(Key(
            n=i, key_id=draw(st.sampled_from(["k", "k1", "k2", "ключ", "k\u00e9"])) + str(i),
            algorithm=draw(st.sampled_from(["Ed25519", "Ed25519", "ed25519"])),
            issuer=draw(st.sampled_from([ISSUER, OTHER_ISSUER])),
            tenant=draw(st.sampled_from(["acme", "other"])),
            sources=draw(st.lists(st.sampled_from([SOURCE, "erp", "crm"]), max_size=3)),
            valid_from=draw(st.sampled_from(INSTANTS)),
            valid_until=draw(st.one_of(st.none(), st.sampled_from(INSTANTS))),
            revoked_at=draw(st.one_of(st.none(), st.sampled_from(INSTANTS))),
        ))
    if keys and draw(st.booleans()):  # now and then a registry that is refused
        keys.append(draw(st.sampled_from([
            Key(n=99, key_id=keys[0].key_id),
            Key(n=0, key_id="copy"),
            Key(n=98, key_id="bad", public_key="not base64"),
            Key(n=97, key_id="extra", extra={"comment": "x"}),
        ])))
    signer = draw(st.sampled_from(keys)) if keys and draw(st.booleans()) else Key(n=50, key_id="stranger")
    value = statement(
        id=wrapped(uuid(draw(st.integers(0, 1000)))),
        tenant=wrapped(draw(st.sampled_from(["acme", "other"]))),
        issuer=wrapped(draw(st.sampled_from([ISSUER, OTHER_ISSUER]))),
        source={"observationId": "obs-1", "system": draw(st.sampled_from([SOURCE, "erp", "crm"]))},
        observedAt=wrapped(draw(st.sampled_from(INSTANTS))),
    )
    envelope = signed(value, signer, scheme=draw(st.sampled_from(["Ed25519", "Ed25519", "ed25519"])))
    if draw(st.booleans()):
        envelope["statement"]["subject"]["key"] = "changed"
    return registry(*keys), text(envelope)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(registry_and_statement())
def test_generated_registries_and_statements_agree(case: tuple[bytes, bytes]) -> None:
    data, signed_text = case
    loaded = outcome(lambda: TrustRegistry(data))
    expected_keys = outcome(lambda: tarnwell.trust_registry(data))
    if loaded[0] == "raised":
        assert loaded == expected_keys  # the same refusal, code and message
        return
    r = loaded[1]
    assert r.keys() == expected_keys[1]
    assert r.check_statement(signed_text) == tarnwell.check_statement(signed_text, trust=data)


# --- refusals at load time ---------------------------------------------------

LOAD_REFUSALS = {
    "not JSON": b"{",
    "not an object": b"[]",
    "no keys": b"{}",
    "keys not an array": b'{"keys": {}}',
    "extra member": registry(Key(extra={"comment": "x"})),
    "duplicate identifier": registry(Key(), Key(n=2)),
    "duplicate public key": registry(Key(), Key(key_id="k2")),
    "bad issuer": registry(Key(issuer="not-a-uuid")),
    "bad instant": registry(Key(valid_from="yesterday")),
    "not base64, third key": registry(Key(), Key(n=2, key_id="k2"), Key(n=3, key_id="k3", public_key="AAAA!")),
    "too deep": b'{"keys": [' + b"[" * 200 + b"]" * 200 + b"]}",
    "invalid UTF-8": b'{"keys": ["\xff"]}',
}


@pytest.mark.parametrize("data", list(LOAD_REFUSALS.values()), ids=list(LOAD_REFUSALS))
def test_load_refuses_as_trust_registry_does(data: bytes) -> None:
    with pytest.raises(NativeError) as expected:
        tarnwell.trust_registry(data)
    with pytest.raises(NativeError) as got:
        TrustRegistry(data)
    assert type(got.value) is NativeError
    assert got.value.args == expected.value.args
    assert got.value.args[0] in ("TRUST_REGISTRY", "RESOURCE_LIMIT")


@pytest.mark.parametrize("argument", ["{}", bytearray(b"{}"), memoryview(b"{}"), None])
def test_load_takes_bytes_only(argument: Any) -> None:
    with pytest.raises(TypeError, match="'registry' must be bytes"):
        TrustRegistry(argument)
    with pytest.raises(TypeError):
        _ext.TrustRegistry()  # type: ignore[call-arg]


def test_registry_keyword_and_immutability() -> None:
    r = _ext.TrustRegistry(registry=TRUST)
    with pytest.raises(AttributeError):
        r.digest = "0" * 64  # type: ignore[misc]
    with pytest.raises(AttributeError):
        r.anything = 1  # type: ignore[attr-defined]
    with pytest.raises(TypeError):
        type("Mine", (_ext.TrustRegistry,), {})


# --- pickling ----------------------------------------------------------------

def test_pickles_as_its_bytes() -> None:
    original = TrustRegistry(DEMO_TRUST)
    for r in (original, original._loaded):
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            data = pickle.dumps(r, protocol=protocol)
            assert DEMO_TRUST in data
            again = pickle.loads(data)
            assert type(again) is type(r) and again is not r
            assert (again.digest, len(again), again.keys()) == (r.digest, len(r), r.keys())
    assert copy.copy(original) is original and copy.deepcopy(original) is original


def authenticate_in_worker(r: TrustRegistry, signed_text: bytes) -> str:
    return r.check_statement(signed_text)


def test_crosses_a_process_pool() -> None:
    r = TrustRegistry(TRUST)
    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as pool:
        assert pool.submit(authenticate_in_worker, r, text(SIGNED)).result() == r.check_statement(text(SIGNED))
        assert pool.submit(len, r).result() == 1


# --- threads -----------------------------------------------------------------

THREADS = 8


def run_threads(work: Callable[[int], None]) -> None:
    failures: list[BaseException] = []

    def run(i: int) -> None:
        try:
            work(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert not failures, failures[:3]


def test_threads_sharing_one_registry_agree_with_one_thread(frequent_switches: None) -> None:
    shared = TrustRegistry(DEMO_TRUST)
    expected = {case: outcome(lambda: getattr(shared, m)(*a, **k)) for case, (m, a, k) in CASES.items()}
    start = threading.Barrier(THREADS)

    def work(i: int) -> None:
        order = list(CASES) * 3
        random.Random(i).shuffle(order)
        start.wait()
        for case in order:
            method, args, kwargs = CASES[case]
            assert outcome(lambda: getattr(shared, method)(*args, **kwargs)) == expected[case], case

    run_threads(work)


def test_a_registry_replaced_while_threads_use_it(frequent_switches: None) -> None:
    # A service's reload: one reference, replaced as a whole; every call sees
    # one registry or the other, never a mixture or a freed one.
    old_key, new_key = Key(), Key(n=2, key_id="k2")
    statements = [text(signed(statement(id=wrapped(uuid(i))), k)) for i, k in enumerate((old_key, new_key))]
    registries = [TrustRegistry(registry(old_key)), TrustRegistry(registry(new_key))]
    answers = [[r.check_statement(s) for s in statements] for r in registries]
    holder = {"registry": registries[0]}
    done = threading.Event()

    def work(i: int) -> None:
        if i == 0:
            for n in range(300):
                holder["registry"] = TrustRegistry(registry((old_key, new_key)[n % 2]))
            done.set()
            return
        while not done.is_set():
            current = holder["registry"]
            got = [current.check_statement(s) for s in statements]
            assert got in answers

    run_threads(work)


def test_the_service_example_runs() -> None:
    import subprocess
    from pathlib import Path

    example = Path(__file__).resolve().parent.parent / "examples" / "registry_service.py"
    out = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, timeout=120, check=True).stdout
    lines = dict(line.split(": ", 1) for line in out.splitlines())
    assert lines["reformatted"] == "same keys, kept the old registry"
    assert lines["a key fewer"].startswith("loaded 2 keys")
    assert lines["broken file"].startswith("kept the old registry: TRUST_REGISTRY: trust registry:")
    assert out.count("complete") == 8 and out.count("refused: UNKNOWN_KEY") == 8
