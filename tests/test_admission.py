"""Evidence admission: each failure reached with the earlier rules passing,
sorted results, the evidence manifest digest recomputed here from its stated
members, and the shapes that are raised."""

from __future__ import annotations

import hashlib
import json
from typing import Any

import pytest

import tarnwell
from builders import (
    Key,
    canonical,
    evidence,
    registry,
    signed,
    statement,
    statement_digest,
    text,
    uuid,
    wrapped,
)

KEY = Key()
OTHER_TENANT_KEY = Key(n=2, key_id="k2", tenant="other")
TRUST = registry(KEY, OTHER_TENANT_KEY)
A, B, C = uuid(0xA), uuid(0xB), uuid(0xC)


def stmt(ident: str, body: Any = None, **o: Any) -> dict[str, Any]:
    return statement(id=wrapped(ident), body={"amount": 12} if body is None else body, **o)


def entry(ident: str, body: Any = None, **o: Any) -> dict[str, Any]:
    key = o.pop("key", None)
    return evidence(stmt(ident, body, **o), body, key)


def admit(claimed: list[Any], entries: list[Any], manifest: Any = None, tenant: str = "acme",
          trust: bytes = TRUST) -> dict[str, Any]:
    kwargs = {} if manifest is None else {"manifest": manifest if isinstance(manifest, bytes) else text(manifest)}
    return json.loads(tarnwell.admit(tenant, text(claimed), text(entries), trust, **kwargs))


def refusal(result: dict[str, Any]) -> tuple[str, str]:
    assert result["outcome"] == "refused", result
    return result["refusal"]["code"], result["refusal"]["detail"]


def expected_manifest_digest(statement_values: list[dict[str, Any]], manifest: Any) -> str:
    """The evidence manifest as the rules state it, rendered and hashed here."""
    fields = manifest if isinstance(manifest, dict) else {}
    items = [
        {
            "version": {"name": "tarnwell-evidence-statement", "major": 1, "minor": 0, "patch": 0},
            "inputHashes": [{"algorithm": "sha-256", "hex": statement_digest(s)}],
            "id": s["id"],
            "kind": s["kind"],
            "subject": s["subject"],
            "payloadHash": s["payload"],
            "provenance": {
                "source": s["source"],
                "witness": s["issuer"],
                "trust": {"Signed": {}},
                "observedAt": s["observedAt"],
                "ingestedAt": fields.get("ingestedAt"),
                "transformations": [],
                "causedBy": [],
            },
        }
        for s in statement_values
    ]
    doc = {
        "version": "tarnwell-evidence-manifest-v1",
        "id": fields.get("packageId"),
        "claimId": fields.get("claimId"),
        "assembledAt": fields.get("assembledAt"),
        "items": items,
    }
    return hashlib.sha256(canonical(doc)).hexdigest()


MANIFEST = {
    "packageId": wrapped(uuid(0x77)),
    "claimId": wrapped(uuid(0x78)),
    "ingestedAt": wrapped("2024-05-02T00:00:00Z"),
    "assembledAt": wrapped("2024-05-03T00:00:00Z"),
    "unrelated": [1, 2],
}


def test_out_of_order_statements_come_back_sorted_with_the_manifest() -> None:
    bodies = {C: {"n": 3}, A: {"n": 1}, B: {"n": 2}}
    entries = [entry(i, bodies[i]) for i in (C, A, B)]
    result = admit([B, C, A], entries, MANIFEST)
    assert result["outcome"] == "admitted"
    assert result["statements"] == [A, B, C]
    sorted_values = [stmt(i, bodies[i]) for i in (A, B, C)]
    assert result["manifestDigest"] == {
        "algorithm": "sha-256", "hex": expected_manifest_digest(sorted_values, MANIFEST)}
    # The items follow the sorted order: the offered order would digest differently.
    offered_values = [stmt(i, bodies[i]) for i in (C, A, B)]
    assert result["manifestDigest"]["hex"] != expected_manifest_digest(offered_values, MANIFEST)
    # Same admitted statements, same manifest: same digest, whatever the offered order.
    again = admit([A, B, C], [entries[1], entries[2], entries[0]], MANIFEST)
    assert again["manifestDigest"] == result["manifestDigest"]


def test_result_is_canonical_text() -> None:
    out = tarnwell.admit("acme", text([A, B]), text([entry(B), entry(A)]), TRUST, manifest=text(MANIFEST))
    assert out.encode() == tarnwell.canonicalize(out.encode())


@pytest.mark.parametrize(
    "manifest",
    [
        {"packageId": wrapped(uuid(1)), "claimId": "c", "ingestedAt": 5},  # no assembledAt: null
        {},
        [],
        None,  # the JSON text null
        "text",
    ],
)
def test_manifest_members_copied_or_null(manifest: Any) -> None:
    result = json.loads(tarnwell.admit("acme", text([A]), text([entry(A)]), TRUST, manifest=text(manifest)))
    assert result["manifestDigest"]["hex"] == expected_manifest_digest([stmt(A)], manifest)


def test_without_a_manifest_there_is_no_digest() -> None:
    assert admit([A], [entry(A)]) == {"outcome": "admitted", "statements": [A]}
    assert admit([A], [entry(A)], manifest=None) == {"outcome": "admitted", "statements": [A]}
    assert admit([], []) == {"outcome": "admitted", "statements": []}
    assert admit([], [], MANIFEST)["manifestDigest"]["hex"] == expected_manifest_digest([], MANIFEST)


def test_body_digest_is_over_canonical_text() -> None:
    body = {"b": [1, {"y": 2, "x": 1}], "a": "z"}  # not in canonical key order
    signed_statement = entry(A, body)["statement"]
    spaced = json.dumps([{"statement": signed_statement, "body": body}], indent=3)
    assert canonical(body).decode() not in spaced
    out = json.loads(tarnwell.admit("acme", text([A]), spaced.encode(), TRUST))
    assert out == {"outcome": "admitted", "statements": [A]}


FOREIGN = entry(C, tenant=wrapped("other"), key=OTHER_TENANT_KEY)
CHANGED_BODY = evidence(stmt(B, {"amount": 12}), {"amount": 13})

FAILURES = [
    # The foreign statement decides before any claimed-list rule.
    ([A, A], [entry(A), FOREIGN, entry(A)], "FOREIGN_TENANT_EVIDENCE", f"statement {C} belongs to another tenant"),
    ([A, B], [entry(A), entry(B), entry(A)], "DUPLICATE_EVIDENCE_ID", "an evidence identifier occurs twice"),
    # Two statements with one identifier, though their bodies differ.
    ([A], [entry(A), entry(A, {"other": 1})], "DUPLICATE_EVIDENCE_ID", "an evidence identifier occurs twice"),
    ([A, B, A], [entry(A)], "DUPLICATE_EVIDENCE_ID", "an evidence identifier occurs twice"),
    ([], [entry(B), entry(A)], "EVIDENCE_NOT_CLAIMED", f"statement {B} is not named by the claim"),
    ([A, C], [entry(A), entry(B), entry(C)], "EVIDENCE_NOT_CLAIMED", f"statement {B} is not named by the claim"),
    ([C, A], [], "MISSING_EVIDENCE", f"the claim names evidence {C}, which the package does not carry"),
    ([A, "not-a-uuid", B], [entry(A), entry(B)], "MISSING_EVIDENCE",
     "the claim names evidence not-a-uuid, which the package does not carry"),
    ([A, B], [entry(A), CHANGED_BODY], "PAYLOAD_MISMATCH", f"the body of statement {B} is not the one it commits to"),
]


@pytest.mark.parametrize("claimed, entries, code, detail", FAILURES)
def test_admission_failures(claimed: list[Any], entries: list[Any], code: str, detail: str) -> None:
    assert refusal(admit(claimed, entries)) == (code, detail)


def test_tenant_is_compared_byte_for_byte() -> None:
    assert refusal(admit([A], [entry(A)], tenant="Acme"))[0] == "FOREIGN_TENANT_EVIDENCE"
    assert refusal(admit([A], [entry(A)], tenant="acme "))[0] == "FOREIGN_TENANT_EVIDENCE"


def test_reading_and_authentication_come_first() -> None:
    forged = entry(B)
    forged["statement"]["statement"]["subject"]["key"] = "order-99"
    assert refusal(admit([], [FOREIGN, forged, entry(A)])) == (
        "SIGNATURE_INVALID", f"statement {B}: the signature does not verify")
    unreadable = entry(A)
    unreadable["statement"]["statement"]["id"] = A
    assert refusal(admit([], [unreadable])) == ("MALFORMED", "statement.statement.id is not an object")
    assert refusal(admit([A], [entry(A)], trust=registry(OTHER_TENANT_KEY)))[0] == "UNKNOWN_KEY"
    # An unusable entry after a refused one is not looked at.
    assert refusal(admit([], [forged, [1, 2]]))[0] == "SIGNATURE_INVALID"


ENTRY_USAGE = ("USAGE", "an evidence entry is { statement, body }")


@pytest.mark.parametrize(
    "claimed, evidence_text, expected",
    [
        (b"{}", b"[]", ("USAGE", "claimed is not a list")),
        (b'"a"', b"{}", ("USAGE", "claimed is not a list")),
        (text([A, 1]), b"{}", ("USAGE", "a claimed id is not text")),
        (text([{"value": A}]), b"[]", ("USAGE", "a claimed id is not text")),
        (b"[]", b"{}", ("USAGE", "evidence is not a list")),
        (b"[]", text([[signed(stmt(A)), {"amount": 12}]]), ENTRY_USAGE),
        (b"[]", text([{"statement": signed(stmt(A))}]), ENTRY_USAGE),
        (b"[]", text([{"body": 1}]), ENTRY_USAGE),
        (b"[]", text([entry(A), None]), ENTRY_USAGE),
        (b"[", b"{", ("MALFORMED_JSON", "claimed: unexpected end of input at byte 1")),
        (b"[]", b"[1", ("MALFORMED_JSON", "evidence: unexpected end of input at byte 2")),
    ],
)
def test_unusable_shapes_are_raised(claimed: bytes, evidence_text: bytes, expected: tuple[str, str]) -> None:
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.admit("acme", claimed, evidence_text, TRUST)
    assert e.value.args == expected


def test_argument_order_and_types() -> None:
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.admit("acme", b"[", b"[", b"{")
    assert e.value.args[0] == "TRUST_REGISTRY"
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.admit("acme", b"{}", b"[]", TRUST, manifest=b"nul")
    assert e.value.args == ("MALFORMED_JSON", "manifest: unexpected character at byte 0")
    # A null body is a body.
    value = stmt(A, None)
    value["payload"]["hex"] = hashlib.sha256(b"null").hexdigest()
    assert admit([A], [{"statement": signed(value), "body": None}])["statements"] == [A]
    with pytest.raises(TypeError):
        tarnwell.admit(b"acme", b"[]", b"[]", TRUST)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        tarnwell.admit("acme", b"[]", b"[]", TRUST, b"{}")  # type: ignore[misc]
    with pytest.raises(TypeError):
        tarnwell.admit("acme", b"[]", b"[]", TRUST, manifest="{}")  # type: ignore[arg-type]


def test_a_hundred_thousand_claimed_duplicates() -> None:
    assert refusal(admit([A] * 100_000, [entry(A)]))[0] == "DUPLICATE_EVIDENCE_ID"
    many = [uuid(n) for n in range(100_000, 200_000)]
    assert refusal(admit(many, [entry(A)])) == ("EVIDENCE_NOT_CLAIMED", f"statement {A} is not named by the claim")
    assert refusal(admit([A] + many, [entry(A)])) == (
        "MISSING_EVIDENCE", f"the claim names evidence {uuid(100_000)}, which the package does not carry")
