"""Ed25519: signing and the key spelling against `cryptography`, and the
hostile keys and signatures that registries and verification must refuse."""

from __future__ import annotations

import base64
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnwell
from builders import (
    SPKI_PREFIX,
    Key,
    b64,
    public_key_raw,
    public_key_text,
    registry,
    seed,
    sign,
    signed,
    signing_input,
    spki_text,
    statement,
    text,
)
import ed25519_math as m

MESSAGES = [b"", b"a", b"\x00" * 64, bytes(range(256)) * 40]


@pytest.mark.parametrize("n", [0, 1, 2, 3])
@pytest.mark.parametrize("message", MESSAGES, ids=["empty", "one", "zeros", "10k"])
def test_sign_and_public_key_match_cryptography(n: int, message: bytes) -> None:
    s = seed(n)
    assert tarnwell.ed25519_public_key(s) == public_key_text(s)
    sig = tarnwell.ed25519_sign(s, message)
    assert sig == sign(s, message)
    assert len(sig) == 88 and sig.endswith("==")
    assert tarnwell.ed25519_sign(s, message) == sig  # deterministic


@pytest.mark.parametrize("s", [bytes(32), b"\xff" * 32])
def test_every_32_byte_seed_is_a_seed(s: bytes) -> None:
    spelling = tarnwell.ed25519_public_key(s)
    assert spelling == public_key_text(s)
    assert len(spelling) == 60 and spelling.endswith("=")
    assert spelling[:16] == b64(SPKI_PREFIX + bytes(32))[:16]


@pytest.mark.parametrize("length", [0, 31, 33])
def test_seed_of_wrong_length_is_usage(length: int) -> None:
    for call in (lambda s: tarnwell.ed25519_public_key(s), lambda s: tarnwell.ed25519_sign(s, b"m")):
        with pytest.raises(tarnwell.NativeError) as e:
            call(b"\x01" * length)
        assert e.value.args == ("USAGE", "an Ed25519 seed is exactly 32 bytes")


def test_arguments_must_be_bytes() -> None:
    with pytest.raises(TypeError, match="'seed'"):
        tarnwell.ed25519_public_key("x" * 32)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="'message'"):
        tarnwell.ed25519_sign(seed(1), "m")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="'seed'"):
        tarnwell.ed25519_sign(bytearray(32), b"m")  # type: ignore[arg-type]


# --- registry keys -----------------------------------------------------------

NOT_BASE64 = "publicKey is not standard base64"
NOT_SPKI = "publicKey is not the DER SubjectPublicKeyInfo of an Ed25519 key"
NOT_POINT = "publicKey is not a point on the curve"
SMALL_ORDER = "publicKey is a small-order point, which verifies forged signatures"


def load_error(public_key: str | bytes) -> tuple[str, str]:
    """The refusal of a one-key registry with this spelling, or of a registry text."""
    text = public_key if isinstance(public_key, bytes) else registry(Key(public_key=public_key))
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.trust_registry(text)
    return e.value.args


def seed_whose_spelling_has(chars: str) -> bytes:
    for n in range(1000):
        if any(c in public_key_text(seed(n))[16:] for c in chars):
            return seed(n)
    raise AssertionError


def y_without_x() -> bytes:
    for y in range(2, 1000):
        if m.x_for(y, 0) is None:
            return y.to_bytes(32, "little")
    raise AssertionError


def good() -> str:
    return public_key_text(seed(1))


def set_unused_bit(spelling: str) -> str:
    # 44 bytes end in a group of three symbols and "=": the third symbol's
    # two low bits are unused.
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    i = alphabet.index(spelling[-2])
    return spelling[:-2] + alphabet[i ^ 1] + "="


BASE64_FAULTS = [
    ("url-safe", lambda: public_key_text(seed_whose_spelling_has("+/")).replace("+", "-").replace("/", "_")),
    ("line break", lambda: good()[:30] + "\n" + good()[30:]),
    ("trailing newline", lambda: good() + "\n"),
    ("leading space", lambda: " " + good()),
    ("no padding", lambda: good()[:-1]),
    ("extra padding", lambda: good() + "=="),
    ("padding inside", lambda: good()[:-4] + "=" + good()[-3:]),
    ("unused bits set", lambda: set_unused_bit(good())),
    ("not base64 at all", lambda: "hello, world"),
]


@pytest.mark.parametrize("make", [f for _, f in BASE64_FAULTS], ids=[i for i, _ in BASE64_FAULTS])
def test_public_key_base64_faults(make) -> None:  # type: ignore[no-untyped-def]
    assert load_error(make()) == ("TRUST_REGISTRY", f"key k1: {NOT_BASE64}")


SPKI_FAULTS = [
    ("empty (base64 of no bytes)", lambda: ""),
    ("raw key bytes", lambda: b64(public_key_raw(seed(1)))),
    ("43 bytes", lambda: b64((SPKI_PREFIX + public_key_raw(seed(1)))[:43])),
    ("45 bytes", lambda: b64(SPKI_PREFIX + public_key_raw(seed(1)) + b"\x00")),
    ("X25519 OID", lambda: b64(bytes.fromhex("302a300506032b656e032100") + public_key_raw(seed(1)))),
    ("unused bits in BIT STRING", lambda: b64(SPKI_PREFIX[:-1] + b"\x01" + public_key_raw(seed(1)))),
]


@pytest.mark.parametrize("make", [f for _, f in SPKI_FAULTS], ids=[i for i, _ in SPKI_FAULTS])
def test_public_key_not_spki(make) -> None:  # type: ignore[no-untyped-def]
    assert load_error(make()) == ("TRUST_REGISTRY", f"key k1: {NOT_SPKI}")


P_BYTES = (2**255 - 19).to_bytes(32, "little")

NOT_POINTS = [
    ("y with no x", y_without_x()),
    # Encodings that are not canonical: refused as RFC 8032 decoding does.
    ("y = p (0 again)", P_BYTES),
    ("y = p + 1 (the identity again)", (2**255 - 18).to_bytes(32, "little")),
    ("identity with the sign bit", bytes([1]) + bytes(30) + b"\x80"),
    ("(0, -1) with the sign bit", (2**255 - 20 | 1 << 255).to_bytes(32, "little")),
    ("all ones", b"\xff" * 32),
]


@pytest.mark.parametrize("raw", [r for _, r in NOT_POINTS], ids=[i for i, _ in NOT_POINTS])
def test_public_key_not_a_point(raw: bytes) -> None:
    assert load_error(spki_text(raw)) == ("TRUST_REGISTRY", f"key k1: {NOT_POINT}")


SMALL = m.small_order_points()


def test_small_order_points_are_eight_found_by_doubling() -> None:
    assert len(SMALL) == 8
    assert bytes([1]) + bytes(31) in SMALL  # the identity
    for enc in SMALL:
        pt = m.decode(enc)
        assert pt is not None and m.is_small_order(pt)


@pytest.mark.parametrize("raw", SMALL, ids=[e.hex()[:8] + e.hex()[-2:] for e in SMALL])
def test_public_key_of_small_order(raw: bytes) -> None:
    assert load_error(spki_text(raw)) == ("TRUST_REGISTRY", f"key k1: {SMALL_ORDER}")


def mixed_order_key() -> tuple[int, bytes]:
    return m.mixed_order_key(seed(7))


def test_mixed_order_key_loads() -> None:
    _, enc = mixed_order_key()
    assert not m.is_small_order(m.decode(enc))  # type: ignore[arg-type]
    keys = json.loads(tarnwell.trust_registry(registry(Key(public_key=spki_text(enc)))))["keys"]
    assert keys[0]["publicKey"] == spki_text(enc)


# Registry keys are checked as points together (two per curve operation): the
# refusal must still name the first key in registry order that fails any check.
P = 2**255 - 19
RAW_KEYS = st.one_of(
    st.integers(0, 40).map(lambda n: public_key_raw(seed(n))),  # points
    st.binary(min_size=32, max_size=32),  # about half of them points
    st.sampled_from(SMALL),
    st.integers(P - 20, 2**255 - 1).map(lambda y: y.to_bytes(32, "little")),  # around p
    st.sampled_from([b"\x01" + bytes(30) + b"\x80", (P - 1 | 1 << 255).to_bytes(32, "little")]),  # x = 0, signed
)


def point_problem(raw: bytes) -> str | None:
    pt = m.decode(raw)
    if pt is None or m.encode(pt) != raw:
        return NOT_POINT
    return SMALL_ORDER if m.is_small_order(pt) else None


@settings(max_examples=150, deadline=None)
@given(st.lists(RAW_KEYS, max_size=7, unique=True), st.integers(0, 7), st.sampled_from([None, "not base64!", "ed25519"]))
def test_keys_checked_together_refuse_as_one_by_one(raws: list[bytes], at: int, other: str | None) -> None:
    entries: list[bytes | str] = list(raws)
    if other is not None:  # a key refused, or never decoded, before any curve work
        entries.insert(at, other)
    keys, expected = [], None
    for i, entry in enumerate(entries):
        if entry == "ed25519":
            keys.append(Key(key_id=f"k{i}", algorithm="ed25519", public_key="AAAA"))
            continue
        if isinstance(entry, str):
            keys.append(Key(key_id=f"k{i}", public_key=entry))
            problem: str | None = NOT_BASE64
        else:
            keys.append(Key(key_id=f"k{i}", public_key=spki_text(entry)))
            problem = point_problem(entry)
        if expected is None and problem:
            expected = f"key k{i}: {problem}"
    text = registry(*keys)
    if expected is None:
        assert len(json.loads(tarnwell.trust_registry(text))["keys"]) == len(keys)
    else:
        assert load_error(text) == ("TRUST_REGISTRY", expected)


def test_key_of_other_algorithm_is_not_decoded() -> None:
    out = json.loads(tarnwell.trust_registry(registry(Key(algorithm="ed25519", public_key="not base64!"))))
    assert out["keys"][0]["publicKey"] == "not base64!"


# --- signatures --------------------------------------------------------------


def check(sig: str, key: Key | None = None, value: dict | None = None) -> dict:  # type: ignore[type-arg]
    key = key or Key()
    doc = signed(value or statement(), key, encoded=sig)
    return json.loads(tarnwell.check_statement(text(doc), trust=registry(key)))


def outcome(result: dict) -> str:  # type: ignore[type-arg]
    return result["refusal"]["code"] if result["outcome"] == "refused" else result["outcome"]


def good_signature() -> str:
    return sign(seed(1), signing_input(statement()))


def s_plus_l(sig: str) -> str:
    raw = base64.b64decode(sig)
    s = int.from_bytes(raw[32:], "little") + m.L
    return b64(raw[:32] + s.to_bytes(32, "little"))


SIGNATURE_FAULTS = [
    ("S + L", lambda: s_plus_l(good_signature())),
    ("one symbol changed", lambda: good_signature()[:10] + ("A" if good_signature()[10] != "A" else "B") + good_signature()[11:]),
    ("no padding", lambda: good_signature()[:-2]),
    ("url-safe", lambda: good_signature().replace("+", "-").replace("/", "_") + ("" if set("+/") & set(good_signature()) else "!")),
    ("trailing newline", lambda: good_signature() + "\n"),
    ("63 bytes", lambda: b64(base64.b64decode(good_signature())[:63])),
    ("65 bytes", lambda: b64(base64.b64decode(good_signature()) + b"\x00")),
    ("empty", lambda: ""),
    ("R not a point", lambda: b64(y_without_x() + base64.b64decode(good_signature())[32:])),
]


@pytest.mark.parametrize("make", [f for _, f in SIGNATURE_FAULTS], ids=[i for i, _ in SIGNATURE_FAULTS])
def test_signature_faults_do_not_verify(make) -> None:  # type: ignore[no-untyped-def]
    assert check(good_signature())["outcome"] == "authenticated"
    result = check(make())
    assert outcome(result) == "SIGNATURE_INVALID"
    assert result["refusal"]["detail"].endswith(": the signature does not verify")


def test_small_order_r_is_refused_even_when_the_equation_holds() -> None:
    """With a mixed-order key A = [a]B + T, R = identity and S = k*a satisfy
    the cofactorless equation whenever 8 divides k: the strict rule refuses it
    because R is of small order."""
    a, enc = mixed_order_key()
    key = Key(public_key=spki_text(enc))
    r = m.encode(m.IDENTITY)
    for i in range(200):
        value = statement(subject={"key": f"order-{i}", "kind": "order", "system": "shop"})
        k = m.hram(r, enc, signing_input(value))
        if k % 8 == 0:
            break
    else:
        raise AssertionError("no message with k divisible by 8")
    sig = r + (k * a % m.L).to_bytes(32, "little")
    # The equation holds: [S]B - [k]A encodes to R.
    assert m.encode(m.add(m.mul(k * a % m.L, m.G), m.neg(m.mul(k, m.decode(enc))))) == r  # type: ignore[arg-type]
    assert outcome(check(b64(sig), key, value)) == "SIGNATURE_INVALID"


def test_mixed_order_key_verifies_a_signature_that_holds_cofactorless() -> None:
    """A signature by a mixed-order key whose hash is a multiple of 8 meets
    the equation exactly; the key is not of small order, so it verifies."""
    a, enc = mixed_order_key()
    key = Key(public_key=spki_text(enc))
    for i in range(200):
        value = statement(subject={"key": f"item-{i}", "kind": "order", "system": "shop"})
        r_scalar = 1000 + i
        r = m.encode(m.mul(r_scalar, m.G))
        k = m.hram(r, enc, signing_input(value))
        if k % 8 == 0:
            break
    else:
        raise AssertionError
    sig = r + ((r_scalar + k * a) % m.L).to_bytes(32, "little")
    assert check(b64(sig), key, value)["outcome"] == "authenticated"
