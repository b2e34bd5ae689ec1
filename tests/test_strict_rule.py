"""The strict cofactorless rule, checked on the libsodium the module really
loads (the copy inside the wheel once the wheel is installed), so that a
libsodium with another rule cannot slip in unnoticed: the eight small-order
points as keys and as R, S at and above the group order, and a mixed-order
key whose signature holds.

Every forgery below meets the cofactorless equation [S]B - [k]A = R exactly,
so only the strictness checks can refuse it. OpenSSL's Ed25519 (through
`cryptography`) checks the equation and S but not small order: it accepts
the forgeries, which shows that the equation holds, and refuses S >= L."""

from __future__ import annotations

import base64
import ctypes
import json
import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import tarnwell
from builders import Key, b64, public_key_raw, registry, seed, sign, signed, signing_input, spki_text, statement, text
import ed25519_math as m

SMALL_ORDER = "publicKey is a small-order point, which verifies forged signatures"


@dataclass
class Case:
    name: str
    key: bytes  # the 32-byte public key
    value: dict[str, Any]  # the statement whose signing input is signed
    signature: bytes
    strict: bool  # what the strict rule answers
    openssl: bool  # what OpenSSL answers: the equation holds and S < L

    @property
    def message(self) -> bytes:
        return signing_input(self.value)


def statement_where(r: bytes, key: bytes, wanted: Callable[[int], bool]) -> tuple[dict[str, Any], int]:
    """A statement whose hash k = H(R, A, message) satisfies `wanted`."""
    for i in range(500):
        value = statement(subject={"key": f"item-{i}", "kind": "order", "system": "shop"})
        k = m.hram(r, key, signing_input(value))
        if wanted(k):
            return value, k
    raise AssertionError("no statement found")


R_SCALAR = 1000
R_POINT = m.encode(m.mul(R_SCALAR, m.G))
MIXED_A, MIXED = m.mixed_order_key(seed(7))
TORSION = m.torsion_multiples()


def small_order_key(i: int, key: bytes) -> Case:
    # R = [r]B and S = r: the equation holds when [k]A is the identity, which
    # a k divisible by 8 ensures for every point of small order.
    value, _ = statement_where(R_POINT, key, lambda k: k % 8 == 0)
    return Case(f"key [{i}]T", key, value, R_POINT + R_SCALAR.to_bytes(32, "little"), False, True)


def small_order_r(i: int, r: bytes) -> Case:
    # A = [a]B + T, R = [i]T, S = k*a: [S]B - [k]A = -[k]T, which is R when
    # k = -i modulo 8.
    value, k = statement_where(r, MIXED, lambda k: -k % 8 == i)
    return Case(f"R [{i}]T", MIXED, value, r + (k * MIXED_A % m.L).to_bytes(32, "little"), False, True)


def mixed_order_key_signature() -> Case:
    # With k divisible by 8 the torsion part of A vanishes from [k]A: an
    # honest signature by the mixed-order key meets the equation exactly.
    value, k = statement_where(R_POINT, MIXED, lambda k: k % 8 == 0)
    s = (R_SCALAR + k * MIXED_A) % m.L
    return Case("mixed-order key", MIXED, value, R_POINT + s.to_bytes(32, "little"), True, True)


def with_s(name: str, s: Callable[[int], int], holds: bool = False) -> Case:
    """An honest signature by an ordinary key with its S replaced by s(S)."""
    value = statement()
    raw = base64.b64decode(sign(seed(1), signing_input(value)))
    new_s = s(int.from_bytes(raw[32:], "little"))
    return Case(name, public_key_raw(seed(1)), value, raw[:32] + new_s.to_bytes(32, "little"), holds, holds)


CASES = [
    *(small_order_key(i, p) for i, p in enumerate(TORSION)),
    *(small_order_r(i, p) for i, p in enumerate(TORSION)),
    # S + L meets the equation modulo L; S = L is the boundary itself.
    with_s("S + L", lambda s: s + m.L),
    with_s("S = L", lambda s: m.L),
    with_s("honest", lambda s: s, holds=True),
    mixed_order_key_signature(),
]


def test_the_cases_take_each_small_order_point_once() -> None:
    assert sorted(TORSION) == m.small_order_points()


def mapped(prefix: str) -> set[str]:
    """The files mapped into this process whose names start with `prefix`."""
    with open("/proc/self/maps") as f:
        paths = {row[5].strip() for row in (line.split(maxsplit=5) for line in f) if len(row) == 6}
    return {p for p in paths if os.path.basename(p).startswith(prefix)}


@pytest.fixture(scope="module")
def libsodium() -> ctypes.CDLL:
    """The libsodium that the loader resolved for the module."""
    paths = mapped("libsodium")
    assert len(paths) == 1, paths
    path = paths.pop()
    if os.environ.get("TARNWELL_WHEEL"):
        # make test installs the repaired wheel: its own copy must be the one.
        assert os.path.dirname(path) == os.path.dirname(os.path.dirname(tarnwell.__file__)) + "/tarnwell.libs", path
    lib = ctypes.CDLL(path)
    assert lib.sodium_init() >= 0
    lib.crypto_sign_verify_detached.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_char_p]
    return lib


def openssl_verifies(case: Case) -> bool:
    try:
        Ed25519PublicKey.from_public_bytes(case.key).verify(case.signature, case.message)
    except InvalidSignature:
        return False
    return True


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_loaded_libsodium_verifies_by_the_strict_rule(case: Case, libsodium: ctypes.CDLL) -> None:
    assert openssl_verifies(case) == case.openssl
    answer = libsodium.crypto_sign_verify_detached(case.signature, case.message, len(case.message), case.key)
    assert (answer == 0) == case.strict


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_statements_are_authenticated_by_the_strict_rule(case: Case) -> None:
    key = Key(public_key=spki_text(case.key))
    doc = text(signed(case.value, key, encoded=b64(case.signature)))
    if m.is_small_order(m.decode(case.key)):  # type: ignore[arg-type]
        # Refused when the registry is read, before any signature is looked at.
        with pytest.raises(tarnwell.NativeError) as e:
            tarnwell.check_statement(doc, trust=registry(key))
        assert e.value.args == ("TRUST_REGISTRY", f"key k1: {SMALL_ORDER}")
        return
    result = json.loads(tarnwell.check_statement(doc, trust=registry(key)))
    assert result["outcome"] == ("authenticated" if case.strict else "refused")
    if not case.strict:
        assert result["refusal"]["code"] == "SIGNATURE_INVALID"
