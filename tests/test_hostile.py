"""Hostile input: strings crafted to collide under the standard library's
byte hash give the same answers as ordinary ones (their cost is compared in
bench/bench_hostile.py, not here), and a text full of exponents is refused
within a small multiple of its size, whatever the byte limit."""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import subprocess
import sys

import pytest

import tarnwell
from builders import Key, registry, signed, statement, text
from hash_collisions import colliding, ordinary, stdlib_hash
from package_builder import Draft, enc, order, signed_package


def check(doc, trust: bytes):
    return json.loads(tarnwell.check_statement(text(doc), trust=trust))


def libstdcxx_hash():
    """std::_Hash_bytes from the C++ runtime itself, when it can be loaded."""
    try:
        lib = ctypes.CDLL(ctypes.util.find_library("stdc++") or "libstdc++.so.6")
        f = lib["_ZSt11_Hash_bytesPKvmm"]
    except (OSError, AttributeError):
        return None
    f.restype, f.argtypes = ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t]
    return lambda data: f(data, len(data), 0xC70F6907)


def test_generated_strings_share_one_standard_library_hash():
    crafted = [s.encode() for s in colliding(3000)]
    assert len(set(crafted)) == 3000 and {len(s) for s in crafted} == {48}
    assert all(0x20 <= c < 0x7F and c not in b'"\\' for s in crafted for c in s)
    assert len({stdlib_hash(s) for s in crafted}) == 1
    plain = [s.encode() for s in ordinary(3000, 48)]
    assert len({stdlib_hash(s) for s in plain}) == 3000
    native = libstdcxx_hash()
    if native is None:
        pytest.skip("libstdc++ not loadable: checked against the Python rendering only")
    for s in [bytes(range(n)) for n in range(20)] + crafted[:50] + plain[:50]:
        assert native(s) == stdlib_hash(s)


@pytest.mark.parametrize("make", [colliding, lambda n: ordinary(n, 48)], ids=["crafted", "ordinary"])
def test_verify_reports_claimed_identifiers_alike(make):
    ids = make(2000)
    carried = order(1)
    # The claim names one carried statement among the others, and repeats one.
    claimed = ids[:1000] + [carried.id] + ids[1000:] + [ids[5]]
    out = json.loads(tarnwell.verify(enc(signed_package(Draft(evidence=[carried], claimed=claimed)))))
    stated = out["stated"]
    assert stated["claimedButAbsent"] == ids
    assert [(s["id"], s["claimed"]) for s in stated["statements"]] == [(carried.id, True)]


def test_registry_with_colliding_key_ids_loads_finds_and_refuses_as_usual():
    ids = colliding(2000)
    others = [Key(n=0, key_id=k, algorithm="Ed448", public_key=f"key {i}").entry() for i, k in enumerate(ids[:-1])]
    signer = Key(n=3, key_id=ids[-1])
    doc = registry(*others, signer)
    assert [k["keyId"] for k in json.loads(tarnwell.trust_registry(doc))["keys"]] == ids
    assert check(signed(statement(), signer), trust=doc)["outcome"] == "authenticated"
    # A repeat among colliding identifiers is still the first pair in document order.
    repeated = registry(*others[:700], dict(others[300], publicKey="other"), *others[700:])
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.trust_registry(repeated)
    assert e.value.args == ("TRUST_REGISTRY", f"key identifier {ids[300]} occurs more than once")


def test_a_key_of_many_sources_authorizes_exactly_those():
    sources = [f"system-{i:03d}" for i in range(200)][::-1]
    key = Key(sources=sources)
    doc = registry(key)
    for source, outcome in [("system-000", "authenticated"), ("system-117", "authenticated"),
                            ("system-199", "authenticated"), ("system-200", "refused"), ("system-1", "refused"),
                            ("System-001", "refused"), ("", "refused")]:
        value = statement(source={"observationId": "obs-1", "system": source})
        assert check(signed(value, key), trust=doc)["outcome"] == outcome, source


EXPONENTS = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import tarnwell
text = sys.stdin.buffer.read()
try:
    print(tarnwell.verify(text, max_bytes=2**64 - 1))
except tarnwell.NativeError as e:
    print(json.dumps(e.args))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit and the sanitizer's shadow memory do not mix")
@pytest.mark.parametrize("tail, refusal", [
    (b"]", {"code": "NOT_CANONICAL", "detail": "not in canonical form: differs from the canonical text at byte 2"}),
    # A reader error later in the text still comes first, as it would have.
    (b",]", {"code": "NOT_CANONICAL", "detail": "unexpected character at byte 2100001"}),
    (b",1e4096]", ["RESOURCE_LIMIT", "not examined: the package exceeds a resource limit: "
                                     "an integer of more than 4096 digits"]),
])
def test_exponents_are_refused_within_the_input_size_whatever_the_byte_limit(tail, refusal):
    # 300,000 numbers of 4,096 digits each once expanded: 1.2 GB, against a
    # 1 GiB address space for the whole interpreter.
    text = b"[" + b",".join([b"1e4095"] * 300_000) + tail
    out = subprocess.run([sys.executable, "-c", EXPONENTS], input=text, capture_output=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    result = json.loads(out.stdout)
    assert (result["refusal"] if isinstance(result, dict) else result) == refusal
