"""Signed statements: the signing input, reading with its paths, instants,
and authentication codes each reached with every earlier check passing."""

from __future__ import annotations

import calendar
import copy
import datetime as dt
import hashlib
import json
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnwell
from builders import (
    ISSUER,
    OTHER_ISSUER,
    SOURCE,
    STATEMENT_DOMAIN,
    STATEMENT_ID,
    TENANT,
    Key,
    canonical,
    registry,
    sha256_commitment,
    signed,
    signing_input,
    statement,
    text,
    wrapped,
)

KINDS = [
    "StateTransition", "DatabaseChange", "ApiResponse", "Event", "Document", "AgentTrace",
    "SignedAttestation", "HumanWitness", "SensorObservation", "ExternalAssertion", "CryptographicProof",
]
TEN = '["chain", "id", "issuer", "kind", "observedAt", "payload", "protocol", "source", "subject", "tenant"]'


def check(doc: Any, trust: bytes | None = None) -> dict[str, Any]:
    raw = doc if isinstance(doc, bytes) else text(doc)
    out = tarnwell.check_statement(raw, trust=trust)
    assert out == json.dumps(json.loads(out), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return json.loads(out)


def refused(result: dict[str, Any]) -> tuple[str, str]:
    assert result["outcome"] == "refused", result
    return result["refusal"]["code"], result["refusal"]["detail"]


# --- signing input -----------------------------------------------------------


def test_signing_input() -> None:
    assert tarnwell.statement_signing_input(b'{"b":1, "a":2}') == STATEMENT_DOMAIN + b'{"a":2,"b":1}'
    assert len(STATEMENT_DOMAIN) == 31
    value = statement()
    assert tarnwell.statement_signing_input(text(value)) == signing_input(value)
    assert tarnwell.statement_signing_input(b"[1.0, -0]") == STATEMENT_DOMAIN + b"[1,0]"  # not read as a record
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.statement_signing_input(b"")
    assert e.value.args == ("MALFORMED_JSON", "statement: unexpected end of input at byte 0")


def test_payload_digest_is_what_the_builder_commits_to() -> None:
    body = {"amount": 12, "note": "é"}
    assert statement(body=body)["payload"]["hex"] == tarnwell.payload_digest(json.dumps(body, indent=2).encode())


# --- the view ----------------------------------------------------------------


def test_view_well_formed_and_authenticated() -> None:
    value = statement()
    doc = signed(value)
    canon = canonical(value)
    expected = {
        "outcome": "well_formed",
        "id": STATEMENT_ID,
        "keyId": "k1",
        "tenant": TENANT,
        "issuer": ISSUER,
        "kind": "ApiResponse",
        "source": SOURCE,
        "observedAt": "1714564800.000000000s",
        "digest": sha256_commitment(canon),
        "signingInputDigest": sha256_commitment(STATEMENT_DOMAIN + canon),
        "canonical": canon.decode(),
    }
    assert check(doc) == expected
    assert check(doc, trust=None) == expected
    assert tarnwell.check_statement(signed=text(doc)) == tarnwell.check_statement(text(doc))
    assert check(doc, trust=registry(Key())) == {**expected, "outcome": "authenticated"}


def test_well_formed_needs_no_valid_protocol_or_signature() -> None:
    doc = signed(statement(protocol="v0", payload={"algorithm": "md5", "hex": "X"}), encoded="garbage", scheme="none")
    assert check(doc)["outcome"] == "well_formed"


def test_digest_ignores_the_signature_and_follows_the_statement() -> None:
    a = check(signed())
    b = check(signed(encoded="x", key_id="other"))
    assert a["digest"] == b["digest"] and a["canonical"] == b["canonical"]
    c = check(signed(statement(subject={"key": "order-43", "kind": "order", "system": "shop"})))
    assert c["digest"] != a["digest"] and c["canonical"] != a["canonical"]


def test_trust_is_keyword_only() -> None:
    with pytest.raises(TypeError):
        tarnwell.check_statement(text(signed()), registry(Key()))  # type: ignore[misc]


# --- reading -----------------------------------------------------------------


def with_statement(**changes: Any) -> dict[str, Any]:
    value = statement()
    for name, v in changes.items():
        if v is ...:
            del value[name]
        else:
            value[name] = v
    return signed(value)


def chain(**changes: Any) -> dict[str, Any]:
    c: dict[str, Any] = {"stream": "s", "sequence": 0, "previous": None}
    c.update(changes)
    return c


envelope = signed()
READ_FAULTS = [
    (b"[]", "statement is not an object"),
    ({**envelope, "extra": 1}, 'statement does not have exactly the members ["signature", "statement"]'),
    ({"statement": envelope["statement"]}, 'statement does not have exactly the members ["signature", "statement"]'),
    ({**envelope, "signature": {"keyId": "k1", "scheme": "Ed25519"}}, 'statement.signature does not have exactly the members ["encoded", "keyId", "scheme"]'),
    ({**envelope, "signature": {"encoded": 1, "keyId": 1, "scheme": 1}}, "statement.signature.scheme is not a string"),
    ({**envelope, "signature": {"encoded": 1, "keyId": 1, "scheme": "Ed25519"}}, "statement.signature.keyId is not a string"),
    # the signature is read before the statement
    ({"signature": [], "statement": []}, "statement.signature is not an object"),
    (with_statement(extra=1), f"statement.statement does not have exactly the members {TEN}"),
    (with_statement(chain=...), f"statement.statement does not have exactly the members {TEN}"),
    (with_statement(subject={"key": 1, "kind": "k", "system": "s"}), "statement.statement.subject.key is not a string"),
    (with_statement(subject={"key": "k", "kind": "k"}), 'statement.statement.subject does not have exactly the members ["key", "kind", "system"]'),
    (with_statement(chain={"stream": "s", "sequence": 0}), 'statement.statement.chain does not have exactly the members ["previous", "sequence", "stream"]'),
    (with_statement(chain=chain(stream=None)), "statement.statement.chain.stream is not a string"),
    (with_statement(chain=chain(sequence=2**63)), "statement.statement.chain.sequence is not an integer that fits 64 bits"),
    (with_statement(chain=chain(sequence="1")), "statement.statement.chain.sequence is not an integer that fits 64 bits"),
    (with_statement(chain=chain(previous={"algorithm": "sha-256"})), 'statement.statement.chain.previous does not have exactly the members ["algorithm", "hex"]'),
    (with_statement(chain=chain(previous={"algorithm": "sha-256", "hex": 1})), "statement.statement.chain.previous.hex is not a string"),
    (with_statement(chain=[]), "statement.statement.chain is not an object"),
    (with_statement(protocol=1), "statement.statement.protocol is not a string"),
    (with_statement(id=wrapped(STATEMENT_ID.upper())), "statement.statement.id.value is not a lowercase UUID"),
    (with_statement(id=wrapped(STATEMENT_ID.replace("-", ""))), "statement.statement.id.value is not a lowercase UUID"),
    (with_statement(id=wrapped("{" + STATEMENT_ID + "}")), "statement.statement.id.value is not a lowercase UUID"),
    (with_statement(id=wrapped(STATEMENT_ID[:8] + "_" + STATEMENT_ID[9:])), "statement.statement.id.value is not a lowercase UUID"),
    (with_statement(id=STATEMENT_ID), "statement.statement.id is not an object"),
    (with_statement(tenant="acme"), "statement.statement.tenant is not an object"),
    (with_statement(kind={"ApiResponse": None}), "statement.statement.kind.ApiResponse is not an object"),
    (with_statement(kind={"ApiResponse": {"x": 1}}), "statement.statement.kind.ApiResponse does not have exactly the members []"),
    (with_statement(kind={}), "statement.statement.kind is not an object with exactly one member, the case"),
    (with_statement(kind={"ApiResponse": {}, "Event": {}}), "statement.statement.kind is not an object with exactly one member, the case"),
    (with_statement(kind="ApiResponse"), "statement.statement.kind is not an object with exactly one member, the case"),
    (with_statement(kind={"Api": {}}), "statement.statement.kind is not one of the cases " + json.dumps(KINDS).replace('","', '", "')),
    (with_statement(issuer=wrapped("not-a-uuid")), "statement.statement.issuer.value is not a lowercase UUID"),
    (with_statement(source={"system": "s"}), 'statement.statement.source does not have exactly the members ["observationId", "system"]'),
    (with_statement(source={"observationId": 1, "system": 1}), "statement.statement.source.observationId is not a string"),
    (with_statement(observedAt=wrapped("2024-02-30T00:00:00Z")), "statement.statement.observedAt.value is not the canonical spelling of an instant"),
    (with_statement(payload=None), "statement.statement.payload is not an object"),
    # members are read in the order subject, chain, protocol, id, tenant, kind, issuer, source, observedAt, payload
    (with_statement(chain=1, subject=1), "statement.statement.subject is not an object"),
    (with_statement(protocol=1, chain=1), "statement.statement.chain is not an object"),
    (with_statement(id=1, protocol=1), "statement.statement.protocol is not a string"),
    (with_statement(tenant=1, id=1), "statement.statement.id is not an object"),
    (with_statement(kind=1, tenant=1), "statement.statement.tenant is not an object"),
    (with_statement(issuer=1, kind=1), "statement.statement.kind is not an object with exactly one member, the case"),
    (with_statement(source=1, issuer=1), "statement.statement.issuer is not an object"),
    (with_statement(observedAt=1, source=1), "statement.statement.source is not an object"),
    (with_statement(payload=1, observedAt=1), "statement.statement.observedAt is not an object"),
]


@pytest.mark.parametrize("doc,message", READ_FAULTS)
def test_read_faults(doc: Any, message: str) -> None:
    assert refused(check(doc)) == ("MALFORMED", message)
    # reading comes before authentication
    assert refused(check(doc, trust=registry(Key()))) == ("MALFORMED", message)


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_reads(kind: str) -> None:
    assert check(with_statement(kind={kind: {}}))["kind"] == kind


@pytest.mark.parametrize("sequence", [0, -1, 2**63 - 1, -(2**63)])
def test_chain_sequence_in_range_reads(sequence: int) -> None:
    assert check(with_statement(chain=chain(sequence=sequence)))["outcome"] == "well_formed"


def test_unreadable_text_is_a_result() -> None:
    assert refused(check(b"{")) == ("MALFORMED", "unexpected end of input at byte 1")
    assert refused(check(b"")) == ("MALFORMED", "unexpected end of input at byte 0")
    code, detail = refused(check(b"[" * 200 + b"]" * 200))
    assert code == "MALFORMED" and "128" in detail


def test_bad_trust_is_raised_before_the_statement_is_read() -> None:
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.check_statement(b"not json", trust=b"not json")
    assert e.value.args[0] == "TRUST_REGISTRY" and e.value.args[1].startswith("trust registry")
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.check_statement(text(signed()), trust=b'{"keys": 1}')
    assert e.value.args == ("TRUST_REGISTRY", "registry.keys is not an array")


# --- instants ----------------------------------------------------------------


def observed(spelling: str) -> str | None:
    result = check(with_statement(observedAt=wrapped(spelling)))
    return result.get("observedAt")


@pytest.mark.parametrize(
    "spelling,seconds",
    [
        ("1970-01-01T00:00:00Z", "0.000000000s"),
        ("1969-12-31T23:59:59.999999999Z", "-1.999999999s"),
        ("2024-02-29T00:00:00Z", "1709164800.000000000s"),
        ("2000-02-29T12:00:00.500Z", "951825600.500000000s"),
        ("2000-02-29T12:00:00.000500Z", "951825600.000500000s"),
        ("2000-02-29T12:00:00.000000500Z", "951825600.000000500s"),
        ("2024-01-01T00:00:00Z", "1704067200.000000000s"),
        ("0000-01-01T00:00:00Z", "-62167219200.000000000s"),
        ("0000-02-29T00:00:00Z", "-62162121600.000000000s"),  # year 0 is a leap year
        ("9999-12-31T23:59:59.999999999Z", "253402300799.999999999s"),
        ("1600-02-29T23:59:59Z", "-11670912001.000000000s"),
    ],
)
def test_instant_spellings(spelling: str, seconds: str) -> None:
    assert observed(spelling) == seconds


@pytest.mark.parametrize(
    "spelling",
    [
        "2024-02-30T00:00:00Z", "1900-02-29T00:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.100000Z", "2024-01-01T00:00:00.000000000Z",
        "2024-01-01T00:00:00.123000000Z", "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.12345Z",
        "2024-01-01T00:00:00z", "2024-01-01 00:00:00Z", "2024-01-01t00:00:00Z", "2024-01-01T00:00:00+00:00",
        "2024-01-01T23:59:60Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z", "2024-01-00T00:00:00Z", "2024-1-01T00:00:00Z", "+024-01-01T00:00:00Z",
        "2024-01-01T00:00:00,500Z", "2024-01-01T00:00:00.50aZ", "2024/01/01T00:00:00Z", "", "Z",
        "2024-01-01T00:00:00.1234567890Z", "１９７０-01-01T00:00:00Z",
    ],
)
def test_instant_refusals(spelling: str) -> None:
    path = "statement.statement.observedAt.value"
    assert refused(check(with_statement(observedAt=wrapped(spelling)))) == (
        "MALFORMED",
        f"{path} is not the canonical spelling of an instant",
    )


@settings(max_examples=300, deadline=None)
@given(
    st.datetimes(min_value=dt.datetime(1, 1, 1), max_value=dt.datetime(9999, 12, 31, 23, 59, 59)),
    st.integers(0, 999_999_999),
)
def test_instant_matches_calendar(when: dt.datetime, nanos: int) -> None:
    spelling = when.strftime("%Y-%m-%dT%H:%M:%S")
    if nanos % 1_000_000 == 0:
        fraction = f".{nanos // 1_000_000:03d}" if nanos else ""
    elif nanos % 1000 == 0:
        fraction = f".{nanos // 1000:06d}"
    else:
        fraction = f".{nanos:09d}"
    seconds = calendar.timegm(when.replace(microsecond=0).timetuple())
    assert observed(f"{spelling:0>19}{fraction}Z") == f"{seconds}.{nanos:09d}s"


# --- authentication ----------------------------------------------------------

BAD_HEX = "A" * 64


def case(value: dict[str, Any] | None = None, key: Key | None = None, **sign_opts: Any) -> tuple[bytes, bytes]:
    key = key or Key()
    reg_key = sign_opts.pop("registry_key", key)
    return text(signed(value or statement(), key, **sign_opts)), registry(reg_key)


def detail(reason: str) -> str:
    return f"statement {STATEMENT_ID}: {reason}"


AUTH_CASES = [
    ("protocol v2", lambda: case(statement(protocol="tarnwell-evidence-statement-v2")),
     "UNSUPPORTED_PROTOCOL", "is not an evidence statement v1"),
    ("protocol with a trailing space", lambda: case(statement(protocol="tarnwell-evidence-statement-v1 ")),
     "UNSUPPORTED_PROTOCOL", "is not an evidence statement v1"),
    ("payload hex in upper case", lambda: case(statement(payload={"algorithm": "sha-256", "hex": BAD_HEX})),
     "MALFORMED_COMMITMENT", "carries a commitment that is not a SHA-256 digest"),
    ("payload algorithm sha256", lambda: case(statement(payload={"algorithm": "sha256", "hex": "a" * 64})),
     "MALFORMED_COMMITMENT", "carries a commitment that is not a SHA-256 digest"),
    ("payload hex of 63 digits", lambda: case(statement(payload={"algorithm": "sha-256", "hex": "a" * 63})),
     "MALFORMED_COMMITMENT", "carries a commitment that is not a SHA-256 digest"),
    ("previous algorithm sha256", lambda: case(statement(chain=chain(sequence=1, previous={"algorithm": "sha256", "hex": "a" * 64}))),
     "MALFORMED_COMMITMENT", "carries a commitment that is not a SHA-256 digest"),
    ("previous hex with a g", lambda: case(statement(chain=chain(sequence=1, previous={"algorithm": "sha-256", "hex": "g" * 64}))),
     "MALFORMED_COMMITMENT", "carries a commitment that is not a SHA-256 digest"),
    ("unknown key", lambda: case(key_id="k9"),
     "UNKNOWN_KEY", "the registry holds no key k9"),
    ("key ids differ in case", lambda: case(key_id="K1"),
     "UNKNOWN_KEY", "the registry holds no key K1"),
    ("key algorithm ed25519", lambda: case(registry_key=Key(algorithm="ed25519")),
     "UNSUPPORTED_ALGORITHM", "the key or the scheme is not Ed25519"),
    ("scheme ed25519", lambda: case(scheme="ed25519"),
     "UNSUPPORTED_ALGORITHM", "the key or the scheme is not Ed25519"),
    ("tenant", lambda: case(registry_key=Key(tenant="globex")),
     "TENANT_MISMATCH", "the key is not trusted for the statement's tenant"),
    ("issuer", lambda: case(registry_key=Key(issuer=OTHER_ISSUER)),
     "ISSUER_MISMATCH", "the key does not belong to the statement's issuer"),
    ("no sources", lambda: case(registry_key=Key(sources=[])),
     "SOURCE_NOT_AUTHORIZED", "the key is not authorized for source billing"),
    ("other source", lambda: case(registry_key=Key(sources=["crm", "Billing"])),
     "SOURCE_NOT_AUTHORIZED", "the key is not authorized for source billing"),
    ("observed before validFrom", lambda: case(registry_key=Key(valid_from="2024-05-01T12:00:00.000000001Z")),
     "KEY_NOT_VALID", "the key was not valid when the statement was observed"),
    ("observed at validUntil", lambda: case(registry_key=Key(valid_until="2024-05-01T12:00:00Z")),
     "KEY_NOT_VALID", "the key was not valid when the statement was observed"),
    ("observed at revokedAt", lambda: case(registry_key=Key(revoked_at="2024-05-01T12:00:00Z")),
     "KEY_NOT_VALID", "the key was not valid when the statement was observed"),
    ("validUntil before validFrom", lambda: case(registry_key=Key(valid_until="2023-01-01T00:00:00Z")),
     "KEY_NOT_VALID", "the key was not valid when the statement was observed"),
    ("signed by another key", lambda: case(key=Key(n=2), registry_key=Key()),
     "SIGNATURE_INVALID", "the signature does not verify"),
]


@pytest.mark.parametrize("make,code,reason", [c[1:] for c in AUTH_CASES], ids=[c[0] for c in AUTH_CASES])
def test_authentication_codes(make, code: str, reason: str) -> None:  # type: ignore[no-untyped-def]
    doc, trust = make()
    assert refused(check(doc, trust)) == (code, detail(reason))
    assert check(doc)["outcome"] == "well_formed"


@pytest.mark.parametrize(
    "key",
    [
        Key(valid_from="2024-05-01T12:00:00Z"),
        Key(valid_until="2024-05-01T12:00:00.000000001Z"),
        Key(revoked_at="2024-05-01T12:00:00.000000001Z"),
        Key(sources=["crm", SOURCE]),
    ],
    ids=["at validFrom", "just before validUntil", "just before revokedAt", "second source"],
)
def test_authenticated_at_the_edges(key: Key) -> None:
    assert check(text(signed()), registry(key))["outcome"] == "authenticated"


def test_first_failure_decides() -> None:
    value = statement(protocol="v0", payload={"algorithm": "x", "hex": "y"})
    assert refused(check(signed(value, key_id="k9"), registry(Key())))[0] == "UNSUPPORTED_PROTOCOL"
    value = statement(payload={"algorithm": "x", "hex": "y"})
    assert refused(check(signed(value, key_id="k9"), registry(Key())))[0] == "MALFORMED_COMMITMENT"
    assert refused(check(signed(key_id="k9", scheme="RSA"), registry(Key(tenant="t"))))[0] == "UNKNOWN_KEY"
    assert refused(check(signed(scheme="RSA"), registry(Key(tenant="t"))))[0] == "UNSUPPORTED_ALGORITHM"
    assert refused(check(signed(encoded="x"), registry(Key(tenant="t", issuer=OTHER_ISSUER))))[0] == "TENANT_MISMATCH"
    assert refused(check(signed(encoded="x"), registry(Key(issuer=OTHER_ISSUER, sources=[]))))[0] == "ISSUER_MISMATCH"
    assert refused(check(signed(encoded="x"), registry(Key(sources=[], valid_until="2023-01-01T00:00:00Z"))))[0] == "SOURCE_NOT_AUTHORIZED"
    assert refused(check(signed(encoded="x"), registry(Key(valid_until="2023-01-01T00:00:00Z"))))[0] == "KEY_NOT_VALID"


def test_the_named_key_decides_among_many() -> None:
    keys = [Key(n=i, key_id=f"k{i}") for i in range(1, 6)]
    doc = text(signed(key=keys[3]))
    assert check(doc, registry(*keys))["outcome"] == "authenticated"
    assert refused(check(doc, registry(*keys[:3], *keys[4:])))[0] == "UNKNOWN_KEY"


def test_changed_statement_keeps_no_signature() -> None:
    doc = signed()
    doc2 = copy.deepcopy(doc)
    doc2["statement"]["subject"]["key"] = "order-43"
    assert refused(check(doc2, registry(Key()))) == ("SIGNATURE_INVALID", detail("the signature does not verify"))
    # a member added to the statement is a reading failure, found first
    doc3 = copy.deepcopy(doc)
    doc3["statement"]["note"] = "x"
    assert refused(check(doc3, registry(Key())))[0] == "MALFORMED"


def test_signature_covers_the_value_as_received() -> None:
    # Member order and white space in the received text do not matter: the
    # signed bytes are the canonical text of the value.
    doc = signed()
    spaced = json.dumps(doc, indent=3, sort_keys=False).encode()
    assert check(spaced, registry(Key()))["outcome"] == "authenticated"
    assert check(spaced)["canonical"] == canonical(doc["statement"]).decode()


def test_large_numbers_in_the_statement_are_kept_as_received() -> None:
    value = statement(chain=chain(sequence=10**18))
    doc = signed(value)
    assert check(doc, registry(Key()))["outcome"] == "authenticated"
    assert hashlib.sha256(canonical(value)).hexdigest() == check(doc)["digest"]["hex"]


@settings(max_examples=200, deadline=None)
@given(st.recursive(st.none() | st.booleans() | st.integers() | st.text(max_size=8),
                    lambda c: st.lists(c, max_size=4) | st.dictionaries(st.sampled_from(["signature", "statement", "keyId", "value", "chain"]), c, max_size=4),
                    max_leaves=20))
def test_arbitrary_documents_give_a_result(doc: Any) -> None:
    out = check(doc, registry(Key()))
    assert out["outcome"] == "refused"
