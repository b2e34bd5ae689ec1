"""Issuer signatures over the decision signing input: every condition of an
entry that counts, checked against signatures made by `cryptography`."""

from __future__ import annotations

import base64

import pytest

from builders import Key, b64
from package_builder import (
    EVALUATED_AT,
    EVIDENCE_KEY,
    ISSUER_KEY,
    Draft,
    decision_input,
    enc,
    issuer_signature,
    refusal,
    seal,
    trust,
    verify,
)

import tarnwell


@pytest.fixture(scope="module")
def unsigned():
    return seal(Draft().components())


def signed_with(pkg, *entries):
    out = dict(pkg)
    out["signatures"] = list(entries)
    return out


def not_counting(key_id):
    return ("ISSUER_SIGNATURE_INVALID", f"the issuer signature by key {key_id} does not count under the registry")


def test_signing_input_is_what_the_module_returns(unsigned):
    assert tarnwell.decision_signing_input(enc(unsigned)) == decision_input(unsigned)


def test_no_signatures_is_absent_and_complete(unsigned):
    out = verify(unsigned, trust=trust())
    assert out["properties"]["issuerSignature"] == {"status": "absent"}
    assert out["outcome"] == "complete"
    assert out["verifiedIssuerKeys"] == []


def test_two_keys_count(unsigned):
    second = Key(n=7, key_id="iss2", sources=["other", "wvp-decision"])
    pkg = signed_with(unsigned, issuer_signature(unsigned), issuer_signature(unsigned, second))
    out = verify(pkg, trust=trust(EVIDENCE_KEY, ISSUER_KEY, second))
    assert out["properties"]["issuerSignature"] == {"status": "established", "count": 2}
    assert out["verifiedIssuerKeys"] == ["iss1", "iss2"]
    assert out["stated"]["issuerSignatureKeys"] == ["iss1", "iss2"]


@pytest.mark.parametrize(
    "key, counts",
    [
        (Key(n=2, key_id="iss1", sources=["wvp-decision"], valid_from=EVALUATED_AT), True),
        (Key(n=2, key_id="iss1", sources=["wvp-decision"], valid_from="2024-05-04T00:00:00.000000001Z"), False),
        (Key(n=2, key_id="iss1", sources=["wvp-decision"], valid_until=EVALUATED_AT), False),
        (Key(n=2, key_id="iss1", sources=["wvp-decision"], valid_until="2024-05-04T00:00:00.000000001Z"), True),
        (Key(n=2, key_id="iss1", sources=["wvp-decision"], revoked_at=EVALUATED_AT), False),
        (Key(n=2, key_id="iss1", sources=["wvp-decision"], revoked_at="2024-05-04T00:00:00.001Z"), True),
        (Key(n=2, key_id="iss1", sources=["wvp-decision"], tenant="other"), False),
        (Key(n=2, key_id="iss1", sources=["erp"]), False),
        (Key(n=2, key_id="iss1", sources=[]), False),
        (Key(n=2, key_id="iss1", sources=["WVP-DECISION"]), False),
        (Key(n=2, key_id="iss1", sources=["wvp-decision"], algorithm="Ed448"), False),
    ],
)
def test_registry_conditions(unsigned, key, counts):
    # Validity is judged at inputs.json's evaluatedAt, not at the statements' time.
    pkg = signed_with(unsigned, issuer_signature(unsigned, key))
    out = verify(pkg, trust=trust(EVIDENCE_KEY, key))
    if counts:
        assert out["properties"]["issuerSignature"] == {"status": "established", "count": 1}
    else:
        assert (out["refusal"]["code"], out["refusal"]["detail"]) == not_counting("iss1")


@pytest.mark.parametrize(
    "over",
    [
        {"scheme": "ed25519"},
        {"scheme": "Ed25519 "},
        {"keyId": "iss9"},
        {"keyId": "ISS1"},
    ],
)
def test_entry_conditions(unsigned, over):
    pkg = signed_with(unsigned, issuer_signature(unsigned, **over))
    assert refusal(pkg, trust=trust()) == not_counting(over.get("keyId", "iss1"))


def raw_signature(pkg):
    return base64.b64decode(issuer_signature(pkg)["encoded"])


@pytest.mark.parametrize(
    "encoded",
    [
        lambda sig: b64(sig[:63]),
        lambda sig: b64(sig + b"\0"),
        lambda sig: b64(sig).rstrip("="),
        lambda sig: b64(sig).replace("+", "-").replace("/", "_"),
        lambda sig: " " + b64(sig),
        lambda sig: b64(bytes(64)),
        lambda sig: "",
    ],
)
def test_encoded_conditions(unsigned, encoded):
    sig = raw_signature(unsigned)
    pkg = signed_with(unsigned, issuer_signature(unsigned, encoded=encoded(sig)))
    assert refusal(pkg, trust=trust()) == not_counting("iss1")


def test_signature_over_another_input(unsigned):
    other = seal(Draft(claim_inputs={}).components(), protocol="wvp-0.1")
    # Same decision, wvp-0.1 domain: does not count for a wvp-0.2 package.
    entry = issuer_signature(other)
    assert refusal(signed_with(unsigned, entry), trust=trust()) == not_counting("iss1")


def test_first_entry_that_does_not_count_decides(unsigned):
    good = issuer_signature(unsigned)
    pkg = signed_with(unsigned, good, issuer_signature(unsigned, keyId="second"), issuer_signature(unsigned, keyId="third"))
    assert refusal(pkg, trust=trust()) == not_counting("second")


def test_issuer_key_of_another_tenant_than_the_claims(unsigned):
    # The tenant is the evaluation's (inputs.json), which here equals the claim's.
    key = Key(n=2, key_id="iss1", sources=["wvp-decision"], tenant="acme ")
    pkg = signed_with(unsigned, issuer_signature(unsigned, key))
    assert refusal(pkg, trust=trust(EVIDENCE_KEY, key)) == not_counting("iss1")


def test_issuer_signatures_come_after_the_decision(unsigned):
    comps = Draft().components()
    comps["decision.json"]["decision"] = "CONTRADICTED"
    pkg = seal(comps)
    pkg["signatures"] = [issuer_signature(pkg, keyId="nobody")]
    assert refusal(pkg, trust=trust())[0] == "DECISION_MISMATCH"
