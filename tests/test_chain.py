"""Stream chains: each failure reached with the earlier rules passing, the
head handed on as the next call's anchor, and the shapes that are raised."""

from __future__ import annotations

import copy
import json
from typing import Any

import pytest

import tarnwell
from builders import (
    ISSUER,
    OTHER_ISSUER,
    TENANT,
    Key,
    chain,
    registry,
    signed,
    statement,
    statement_digest,
    stream_steps,
    text,
    uuid,
    wrapped,
)

KEY = Key()
OTHER_TENANT_KEY = Key(n=2, key_id="k2", tenant="other")
OTHER_ISSUER_KEY = Key(n=3, key_id="k3", issuer=OTHER_ISSUER)
TRUST = registry(KEY, OTHER_TENANT_KEY, OTHER_ISSUER_KEY)
INT64_MAX = 2**63 - 1


def verify(statements: list[Any], anchor: Any = None, trust: bytes = TRUST) -> dict[str, Any]:
    kwargs = {} if anchor is None else {"anchor": text(anchor)}
    return json.loads(tarnwell.verify_chain(text(statements), trust, **kwargs))


def refusal(result: dict[str, Any]) -> tuple[str, str]:
    assert result["outcome"] == "refused", result
    return result["refusal"]["code"], result["refusal"]["detail"]


def step(sequence: int, previous: str | None = None, stream: str = "orders", key: Key = KEY, **o: Any) -> dict[str, Any]:
    """One signed step with its own identifier."""
    o.setdefault("id", wrapped(uuid(0xC000 + sequence)))
    return signed(statement(chain=chain(stream, sequence, previous), **o), key)


def digest_of(signed_statement: dict[str, Any]) -> str:
    return statement_digest(signed_statement["statement"])


def anchor_of(signed_statement: dict[str, Any], **o: Any) -> dict[str, Any]:
    s = signed_statement["statement"]
    a = {
        "tenant": s["tenant"],
        "issuer": s["issuer"],
        "stream": s["chain"]["stream"],
        "sequence": s["chain"]["sequence"],
        "digest": {"algorithm": "sha-256", "hex": digest_of(signed_statement)},
    }
    a.update(o)
    return a


def test_genesis_single_step() -> None:
    s0 = step(0)
    assert verify([s0]) == {
        "outcome": "verified",
        "fromGenesis": True,
        "first": 0,
        "last": 0,
        "head": {
            "tenant": {"value": TENANT},
            "issuer": {"value": ISSUER},
            "stream": "orders",
            "sequence": 0,
            "digest": {"algorithm": "sha-256", "hex": digest_of(s0)},
        },
    }


def test_result_is_canonical_text() -> None:
    out = tarnwell.verify_chain(text(stream_steps(0, 3)), TRUST)
    assert out.encode() == tarnwell.canonicalize(out.encode())


def test_two_calls_through_the_returned_anchor() -> None:
    steps = stream_steps(0, 5)
    first = verify(steps[:2])
    assert (first["fromGenesis"], first["first"], first["last"]) == (True, 0, 1)
    second = verify(steps[2:], anchor=first["head"])
    assert (second["outcome"], second["fromGenesis"], second["first"], second["last"]) == ("verified", False, 2, 4)
    assert second["head"]["digest"]["hex"] == digest_of(steps[4])
    # The anchor of the first call does not accept a run that skips a step.
    assert refusal(verify(steps[3:], anchor=first["head"])) == ("CHAIN_GAP", "step 3 does not follow step 1")


def test_anchor_forms_and_ignored_members() -> None:
    s4, s5 = stream_steps(4, 2, previous="ab" * 32)
    plain = anchor_of(s4, tenant=TENANT, issuer=ISSUER, note=1)
    plain["digest"]["algorithm"] = "anything"
    plain["tenant"] = {"value": TENANT, "extra": True}
    assert verify([s5], anchor=plain)["first"] == 5
    # JSON null is no anchor.
    assert json.loads(tarnwell.verify_chain(text(stream_steps(0, 1)), TRUST, anchor=b"null"))["fromGenesis"] is True
    assert refusal(verify([s5]))[0] == "CHAIN_GENESIS_INVALID"


S0, S1, S2 = stream_steps(0, 3)
OTHER_0 = step(0, id=wrapped(uuid(7)), subject={"key": "order-43", "kind": "order", "system": "shop"})
S1_NAMING_OTHER = step(1, previous=digest_of(OTHER_0))
S3 = step(3, previous=digest_of(S2))
S3_TOO = step(3, previous=digest_of(S2), id=wrapped(uuid(99)))
STANDALONE = signed(statement(id=wrapped(uuid(5))))

FAILURES = [
    ([], None, "CHAIN_MISSING", "there is no statement, or one has no chain link"),
    ([S0, S1, STANDALONE, S1], None, "CHAIN_MISSING", "there is no statement, or one has no chain link"),
    ([S0, step(1, digest_of(S0), stream="refunds")], None, "CHAIN_MIXED_STREAMS", None),
    ([S0, step(1, digest_of(S0), key=OTHER_TENANT_KEY, tenant=wrapped("other"))], None, "CHAIN_MIXED_STREAMS", None),
    ([S0, step(1, digest_of(S0), key=OTHER_ISSUER_KEY, issuer=wrapped(OTHER_ISSUER))], None, "CHAIN_MIXED_STREAMS", None),
    ([S1], anchor_of(S0, stream="refunds"), "CHAIN_MIXED_STREAMS", None),
    ([S1], anchor_of(S0, tenant="other"), "CHAIN_MIXED_STREAMS", None),
    # Not adjacent, and reordered too: equivocation is found first.
    ([S0, S3, S1, S2, S3_TOO], None, "CHAIN_EQUIVOCATION", "two different statements carry the same sequence number"),
    ([S0, OTHER_0], None, "CHAIN_EQUIVOCATION", None),
    ([S1, S0], None, "CHAIN_REORDERED", "the statements are not in ascending order of sequence number"),
    ([S0, S1, S1, S2], None, "CHAIN_REORDERED", None),
    ([S0, step(-1)], None, "CHAIN_REORDERED", None),
    ([step(5)], None, "CHAIN_GENESIS_INVALID", "without an anchor, the first statement must be step 0 and name no predecessor"),
    ([step(0, previous="00" * 32)], None, "CHAIN_GENESIS_INVALID", None),
    ([S0, S2], None, "CHAIN_GAP", "step 2 does not follow step 0"),
    ([S3], anchor_of(S1), "CHAIN_GAP", "step 3 does not follow step 1"),
    ([step(0)], anchor_of(S1), "CHAIN_GAP", "step 0 does not follow step 1"),
    ([step(INT64_MAX, "00" * 32)], anchor_of(S0, sequence=INT64_MAX), "CHAIN_GAP",
     f"step {INT64_MAX} does not follow step {INT64_MAX}"),
    ([S0, S1_NAMING_OTHER], None, "CHAIN_PREVIOUS_MISMATCH", "step 1 does not name the digest of step 0"),
    ([S0, step(1)], None, "CHAIN_PREVIOUS_MISMATCH", "step 1 does not name the digest of step 0"),
    ([S2], anchor_of(S1, digest={"hex": "ab" * 32}), "CHAIN_PREVIOUS_MISMATCH", "step 2 does not name the digest of step 1"),
    ([S0, S1, S2, S3, step(4, previous=digest_of(S2))], None, "CHAIN_PREVIOUS_MISMATCH", "step 4 does not name the digest of step 3"),
]


@pytest.mark.parametrize("statements, anchor, code, detail", FAILURES)
def test_chain_failures(statements: list[Any], anchor: Any, code: str, detail: str | None) -> None:
    got = refusal(verify(statements, anchor))
    assert got[0] == code
    if detail is not None:
        assert got[1] == detail
    if code == "CHAIN_MIXED_STREAMS":
        assert got[1] == "the statements, or the anchor, are not all of one tenant, issuer and stream"


def test_anchor_at_step_four_accepts_a_run_from_five() -> None:
    s4, s5, s6 = stream_steps(4, 3, previous="cd" * 32)
    assert refusal(verify([s5, s6]))[0] == "CHAIN_GENESIS_INVALID"
    ok = verify([s5, s6], anchor=anchor_of(s4))
    assert (ok["outcome"], ok["first"], ok["last"], ok["fromGenesis"]) == ("verified", 5, 6, False)


def test_authentication_comes_before_any_chain_rule() -> None:
    forged = copy.deepcopy(S2)
    forged["statement"]["subject"]["key"] = "order-99"
    # Reversed and with a gap, yet the forged statement decides.
    assert refusal(verify([S1, S0, forged])) == (
        "SIGNATURE_INVALID", f"statement {uuid(0xC002)}: the signature does not verify")
    unreadable = copy.deepcopy(S1)
    del unreadable["statement"]["chain"]["previous"]
    code, detail = refusal(verify([S1, S0, unreadable, forged]))
    assert code == "MALFORMED"
    assert detail == ('statement.statement.chain does not have exactly the members '
                      '["previous", "sequence", "stream"]')
    assert refusal(verify([S0], trust=registry(OTHER_TENANT_KEY)))[0] == "UNKNOWN_KEY"


ANCHOR_USAGE = "an anchor is { tenant, issuer, stream, sequence, digest }"


@pytest.mark.parametrize(
    "change",
    [
        {"digest": {"algorithm": "sha-256", "hex": "AB" * 32}},
        {"digest": {"algorithm": "sha-256", "hex": "ab" * 31}},
        {"digest": "ab" * 32},
        {"digest": {"algorithm": "sha-256"}},
        {"sequence": INT64_MAX + 1},
        {"sequence": "1"},
        {"sequence": None},
        {"tenant": {"value": 1}},
        {"tenant": None},
        {"issuer": {"text": ISSUER}},
        {"stream": {"value": "orders"}},
    ],
)
def test_anchor_shapes_raise_usage(change: dict[str, Any]) -> None:
    with pytest.raises(tarnwell.NativeError) as e:
        verify([S1], anchor=anchor_of(S0, **change))
    assert e.value.args == ("USAGE", ANCHOR_USAGE)


@pytest.mark.parametrize("anchor", [b"[]", b"1", b'"x"', b"{}"])
def test_anchor_that_is_not_an_object(anchor: bytes) -> None:
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.verify_chain(text([S1]), TRUST, anchor=anchor)
    assert e.value.args == ("USAGE", ANCHOR_USAGE)


def test_argument_errors_are_raised_in_order() -> None:
    def raised(*args: Any, **kwargs: Any) -> tuple[str, str]:
        with pytest.raises(tarnwell.NativeError) as e:
            tarnwell.verify_chain(*args, **kwargs)
        return e.value.args

    assert raised(b"{}", TRUST) == ("USAGE", "statements is not a list")
    # The registry is loaded first, then statements, then the anchor.
    assert raised(b"[", b"{", anchor=b"{")[0] == "TRUST_REGISTRY"
    assert raised(b"[", TRUST, anchor=b"{") == ("MALFORMED_JSON", "statements: unexpected end of input at byte 1")
    assert raised(b"{}", TRUST, anchor=b"{") == ("MALFORMED_JSON", "anchor: unexpected end of input at byte 1")
    # The list shape is judged before the anchor's.
    assert raised(b"{}", TRUST, anchor=b"[]") == ("USAGE", "statements is not a list")
    # A bad anchor is raised even when a statement would be refused.
    assert raised(text([{"x": 1}]), TRUST, anchor=b"[]") == ("USAGE", ANCHOR_USAGE)
    with pytest.raises(TypeError):
        tarnwell.verify_chain(text([S0]).decode(), TRUST)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        tarnwell.verify_chain(text([S0]), TRUST, text(anchor_of(S0)))  # type: ignore[misc]


def test_many_copies_of_one_statement() -> None:
    # Every copy authenticates and is the same statement: no equivocation, but
    # a statement given twice is out of order.
    assert refusal(verify([S0] * 20_000))[0] == "CHAIN_REORDERED"
    assert refusal(verify([S0] * 20_000 + [OTHER_0]))[0] == "CHAIN_EQUIVOCATION"
