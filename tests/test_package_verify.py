"""verify: argument handling, the not-examined errors, the wvp-0.2 stages in
order (each refusal reached with the earlier stages passing), the outcome
report with and without a registry, expectations and work records."""

from __future__ import annotations

import hashlib
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarnwell
import contract_builders as cb
from builders import TENANT, Key, canonical, wrapped
from package_builder import (
    EVIDENCE_KEY,
    INGESTED_AT,
    ISSUER_KEY,
    OBSERVED_SECONDS,
    PATHS,
    Draft,
    Evidence,
    complete_body,
    digest,
    edited,
    enc,
    order,
    record_body,
    refusal,
    seal,
    signed_package,
    trust,
    uuid,
    verify,
)

OLD_KEY = Key(n=4, key_id="old", sources=["erp"], valid_from="1960-01-01T00:00:00Z")
TRUST = trust(EVIDENCE_KEY, ISSUER_KEY, OLD_KEY)


@pytest.fixture(scope="module")
def package():
    return signed_package()


def resealed(pkg):
    """The frame recomputed around edited components."""
    return seal({f["path"]: f["content"] for f in pkg["files"]}, pkg["manifest"]["protocol"], pkg["signatures"])


def with_component(pkg, path, content):
    out = edited(pkg)
    out["files"][PATHS.index(path)]["content"] = content
    return resealed(out)


def native_error(call):
    with pytest.raises(tarnwell.NativeError) as e:
        call()
    return e.value.args


# Arguments, before any package byte is read.


@pytest.mark.parametrize(
    "kw, name",
    [
        ({"trust": "{}"}, "trust"),
        ({"protocol": b"wvp-0.2"}, "protocol"),
        ({"expect_tenant": 1}, "expect_tenant"),
        ({"expect_contract": b"00"}, "expect_contract"),
        ({"expect_claim": 1}, "expect_claim"),
        ({"record": "{}"}, "record"),
        ({"max_bytes": "10"}, "max_bytes"),
        ({"max_bytes": 1.5}, "max_bytes"),
    ],
)
def test_argument_types(kw, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        tarnwell.verify(b"", **kw)
    with pytest.raises(TypeError, match="'package'"):
        tarnwell.verify("{}")


def test_binding():
    with pytest.raises(TypeError):
        tarnwell.verify(b"{}", b"{}")
    with pytest.raises(TypeError):
        tarnwell.verify(b"{}", unknown=1)


@pytest.mark.parametrize(
    "kw, expected",
    [
        ({"trust": b"{"}, ("TRUST_REGISTRY", "trust registry: unexpected end of input at byte 1")),
        ({"trust": b"{}"}, ("TRUST_REGISTRY", 'registry does not have exactly the members ["keys"]')),
        ({"record": b"{,"}, ("WORK_RECORD", "work record: unexpected character at byte 1")),
        ({"record": b"[" * 129 + b"]" * 129}, ("RESOURCE_LIMIT", "work record: nested deeper than 128 levels")),
        ({"protocol": "wvp-0.3"}, ("USAGE", "unknown protocol wvp-0.3; known: wvp-0.1, wvp-0.2")),
        ({"expect_contract": "A" * 64}, ("USAGE", "the expected contract digest is not 64 lowercase hexadecimal digits")),
        ({"expect_contract": "a" * 63}, ("USAGE", "the expected contract digest is not 64 lowercase hexadecimal digits")),
        ({"max_bytes": -1}, ("USAGE", "max_bytes is not an integer from 0 to 18446744073709551615")),
        ({"max_bytes": 2**64}, ("USAGE", "max_bytes is not an integer from 0 to 18446744073709551615")),
        ({"max_bytes": 2**70}, ("USAGE", "max_bytes is not an integer from 0 to 18446744073709551615")),
    ],
)
def test_argument_errors_come_before_the_package(kw, expected):
    # The package would be refused as not canonical.
    assert native_error(lambda: tarnwell.verify(b"{ }", **kw)) == expected


def test_argument_checks_in_order():
    bad = dict(trust=b"{}", record=b"{", protocol="x", expect_contract="x", max_bytes=-1)
    order = ["TRUST_REGISTRY", "WORK_RECORD", "USAGE", "USAGE", "USAGE"]
    messages = []
    for name in ["trust", "record", "protocol", "expect_contract", "max_bytes"]:
        code, message = native_error(lambda: tarnwell.verify(b"{ }", **bad))
        messages.append(message)
        assert code == order[len(messages) - 1]
        del bad[name]
    assert messages[2].startswith("unknown protocol") and messages[3].startswith("the expected contract")


def test_none_is_absent(package):
    args = dict(trust=None, protocol=None, expect_tenant=None, expect_contract=None, expect_claim=None, record=None,
                max_bytes=None)
    assert tarnwell.verify(enc(package), **args) == tarnwell.verify(enc(package))


def test_max_bytes(package):
    text = enc(package)
    args = native_error(lambda: tarnwell.verify(text, max_bytes=len(text) - 1))
    assert args == ("RESOURCE_LIMIT", f"not examined: the package exceeds a resource limit: larger than {len(text) - 1} bytes")
    assert json.loads(tarnwell.verify(text, max_bytes=len(text)))["outcome"] == "incomplete"
    assert json.loads(tarnwell.verify(text, max_bytes=33554432))["outcome"] == "incomplete"
    assert json.loads(tarnwell.verify(text, max_bytes=2**64 - 1))["outcome"] == "incomplete"


def test_other_limits_are_not_examined():
    args = native_error(lambda: tarnwell.verify(b"[" * 129 + b"]" * 129))
    assert args == ("RESOURCE_LIMIT", "not examined: the package exceeds a resource limit: nested deeper than 128 levels")


# wvp-0.1 is not judged against expectations or records.


def wvp01(pkg):
    out = edited(pkg)
    out["manifest"]["protocol"] = "wvp-0.1"
    return resealed(out)


@pytest.mark.parametrize(
    "kw, expected",
    [
        ({"expect_tenant": "acme"}, ("EXPECTATIONS_UNDEFINED", "not examined: wvp-0.1 does not define relying-party expectations")),
        ({"expect_claim": "x"}, ("EXPECTATIONS_UNDEFINED", "not examined: wvp-0.1 does not define relying-party expectations")),
        ({"expect_contract": "0" * 64}, ("EXPECTATIONS_UNDEFINED", "not examined: wvp-0.1 does not define relying-party expectations")),
        ({"record": b"{}"}, ("RECORD_UNDEFINED", "not examined: wvp-0.1 does not define work records")),
        ({"record": b"{}", "expect_tenant": "t"}, ("EXPECTATIONS_UNDEFINED", "not examined: wvp-0.1 does not define relying-party expectations")),
    ],
)
def test_wvp01_not_examined(package, kw, expected):
    # The components are wvp-0.2 ones, which a wvp-0.1 reader would refuse.
    assert native_error(lambda: tarnwell.verify(enc(wvp01(package)), trust=TRUST, **kw)) == expected


def test_wvp01_frame_refusal_comes_first(package):
    bad = wvp01(package)
    bad["packageId"] = "x"
    assert refusal(bad, expect_tenant="acme")[0] == "COMMITMENT_MISMATCH"


# Reports.


def test_complete_report(package):
    text = enc(package)
    out = verify(text, trust=TRUST)
    assert out["outcome"] == "complete"
    assert out["protocol"] == "wvp-0.2" and out["protocolStatus"] == "draft"
    assert out["packageId"] == package["packageId"]
    assert out["tenant"] == TENANT and out["claim"] == package["files"][0]["content"]["id"]["value"]
    assert out["statements"] == 1
    assert [c["path"] for c in out["components"]] == PATHS
    assert [c["digest"] for c in out["components"]] == [digest(f["content"]) for f in package["files"]]
    props = out["properties"]
    assert props["packageIntegrity"] == {"status": "established"}
    assert props["evidenceSignatures"] == props["signerAuthority"] == {"status": "established"}
    assert props["decisionReproduced"] == {
        "status": "established",
        "decision": "SUPPORTED",
        "requirements": [{"id": "r01", "value": "TRUE"}],
        "ignored": [],
        "conflicts": [],
    }
    assert props["issuerSignature"] == {"status": "established", "count": 1}
    assert props["sourceTruthfulness"] == {"status": "not_established", "reason": "no_check_can_establish_it"}
    contract = package["files"][1]["content"]
    assert out["contract"] == {"id": "c1", "version": "1.0", "digest": digest(contract)}
    assert out["expectationsMet"] == {"tenant": None, "contract": None, "claim": None}
    assert out["verifiedIssuerKeys"] == ["iss1"]
    assert out["recordMatched"] is False
    # Canonical text: the report is its own canonical form.
    report = tarnwell.verify(text, trust=TRUST)
    assert tarnwell.canonicalize(report.encode()) == report.encode()


def test_incomplete_report_without_registry(package):
    out = verify(package)
    assert out["outcome"] == "incomplete"
    nc = {"status": "not_checked", "reason": "no_trust_registry"}
    props = out["properties"]
    assert props["evidenceSignatures"] == props["signerAuthority"] == props["decisionReproduced"] == nc
    assert props["issuerSignature"] == {**nc, "carried": 1}
    assert props["sourceTruthfulness"]["status"] == "not_established"
    assert out["verifiedIssuerKeys"] == []
    assert out["stated"]["issuerSignatureKeys"] == ["iss1"]
    assert "workRecord" in out and out["recordMatched"] is False


def test_without_registry_later_stages_do_not_run(package):
    # Wrong evaluator, a decision that would not be reproduced, foreign evidence: all unseen.
    comps = Draft(eval_tenant="other").components()
    comps["decision.json"]["evaluator"]["specification"] = "2"
    comps["decision.json"]["decision"] = "CONTRADICTED"
    pkg = seal(comps, signatures=[{"encoded": "", "keyId": "nobody", "scheme": "x"}] * 3)
    out = verify(pkg)
    assert out["outcome"] == "incomplete"
    assert out["properties"]["issuerSignature"]["carried"] == 3
    assert out["stated"]["recordedDecision"] == "CONTRADICTED"
    assert out["workRecord"]["specification"] == "2"
    assert out["tenant"] == "other"


def test_stated():
    unclaimed = order(2)
    d = Draft(
        evidence=[order(3), unclaimed, Evidence(uuid(1), complete_body("order", "1700000000"), source="crm")],
        claimed=[uuid(3), uuid(1), uuid(9), uuid(9)],
        claim_inputs={"note": [1, 2]},
    )
    pkg = signed_package(d, keys=(ISSUER_KEY, ISSUER_KEY))
    out = verify(pkg)
    stated = out["stated"]
    claim = pkg["files"][0]["content"]
    assert stated["status"] == "stated_by_the_package_not_verified"
    assert stated["claim"] == {"id": claim["id"]["value"], "claimant": claim["claimant"]["value"], "inputs": {"note": [1, 2]}}
    assert stated["recordedDecision"] == pkg["files"][2]["content"]["decision"]
    assert stated["contractReference"] == "sha-256:" + claim["contract"]["hex"]
    assert stated["issuerSignatureKeys"] == ["iss1", "iss1"]
    assert stated["claimedButAbsent"] == [uuid(9)]
    assert [s["id"] for s in stated["statements"]] == [uuid(1), uuid(2), uuid(3)]
    first = stated["statements"][0]
    assert first == {
        "id": uuid(1),
        "kind": "ApiResponse",
        "source": "crm",
        "issuer": pkg["files"][4]["content"][0]["statement"]["issuer"]["value"],
        "keyId": "ev1",
        "observedAt": f"{OBSERVED_SECONDS}.000000000s",
        "body": "completeness of kind order as of 1700000000",
        "claimed": True,
    }
    assert stated["statements"][1]["body"] == "record of kind order"
    assert [s["claimed"] for s in stated["statements"]] == [True, False, True]
    assert out["statements"] == 3


@pytest.mark.parametrize("text", ['"', "\\", "\x01", "\n", "\u00a0", "\u2028", "\U0001f600", "caf\u00e9"])
def test_stated_statements_spell_their_texts_canonically(text):
    # The statements are written straight into the report's text, not from a
    # value: texts that need escapes there must still come out canonical.
    d = Draft(evidence=[Evidence(uuid(1), record_body("k" + text, id="o1"), source=text), order(2)])
    report = tarnwell.verify(enc(signed_package(d)))
    assert tarnwell.canonicalize(report.encode()) == report.encode()
    first, second = json.loads(report)["stated"]["statements"]
    assert (first["source"], first["body"]) == (text, "record of kind k" + text)
    assert second["source"] == "erp"


def test_stated_recorded_decision_not_text():
    comps = Draft().components()
    comps["decision.json"]["decision"] = 7
    assert verify(seal(comps))["stated"]["recordedDecision"] == ""


def test_empty_evidence_commits_to_the_empty_list():
    d = Draft(evidence=[])
    pkg = signed_package(d)
    decision = pkg["files"][2]["content"]
    assert decision["commitments"]["evidence"]["hex"] == hashlib.sha256(b"[]").hexdigest()
    out = verify(pkg, trust=TRUST)
    assert out["outcome"] == "complete"
    assert out["properties"]["decisionReproduced"]["decision"] == "UNDETERMINED"


# Component readers.


def claim_of(pkg):
    return edited(pkg["files"][0]["content"])


@pytest.mark.parametrize(
    "path, change, detail",
    [
        ("claim.json", lambda c: c.pop("inputs"),
         'claim.json does not have exactly the members ["claimant", "contract", "evidence", "id", "inputs", "submittedAt", "tenant"]'),
        ("claim.json", lambda c: c["claimant"].update(value="X"), "claim.json.claimant.value is not a lowercase UUID"),
        ("claim.json", lambda c: c.update(contract="sha-256"), "claim.json.contract is not an object"),
        ("claim.json", lambda c: c.update(evidence=[1]), "claim.json.evidence[0] is not a string"),
        ("claim.json", lambda c: c["id"].update(value="{x}"), "claim.json.id.value is not a lowercase UUID"),
        ("claim.json", lambda c: c.update(submittedAt=wrapped("2024-05-03")),
         "claim.json.submittedAt.value is not the canonical spelling of an instant"),
        ("claim.json", lambda c: c.update(tenant="acme"), "claim.json.tenant is not an object"),
        ("decision.json", lambda c: c.update(evaluator="work-contract"), "decision.json.evaluator is not an object"),
        ("decision.json", lambda c: c["evaluator"].update(specification=1), "decision.json.evaluator.specification is not a string"),
        ("decision.json", lambda c: c.update(protocol=None), "decision.json.protocol is not a string"),
        ("decision.json", lambda c: c.pop("ignored"),
         'decision.json does not have exactly the members ["commitments", "conflicts", "decision", "evaluator", "ignored", "protocol", "requirements"]'),
        ("evidence/bodies.json", lambda c: c[0].update(body={"record": {"fields": [], "kind": "order"}}),
         "evidence/bodies.json[0].body.record.fields is not an object"),
        ("evidence/bodies.json", lambda c: c[0]["body"].update(complete={"asOf": "1", "kind": "order"}),
         'evidence/bodies.json[0].body does not have exactly the members ["record"]'),
        ("evidence/bodies.json", lambda c: c[0].update(body={"other": {}}),
         'evidence/bodies.json[0].body does not have exactly the members ["complete"]'),
        ("evidence/bodies.json", lambda c: c[0].update(body=[]), "evidence/bodies.json[0].body is not an object"),
        ("evidence/bodies.json", lambda c: c[0].update(body={"complete": {"asOf": 1, "kind": None}}),
         "evidence/bodies.json[0].body.complete.kind is not a string"),
        ("evidence/bodies.json", lambda c: c[0].update(id=wrapped("nope")), "evidence/bodies.json[0].id.value is not a lowercase UUID"),
        ("evidence/statements.json", lambda c: c[0]["statement"].pop("chain"),
         'evidence/statements.json[0].statement does not have exactly the members ["chain", "id", "issuer", "kind", "observedAt", "payload", "protocol", "source", "subject", "tenant"]'),
        ("evidence/statements.json", lambda c: c[0]["signature"].update(scheme=None),
         "evidence/statements.json[0].signature.scheme is not a string"),
        ("inputs.json", lambda c: c.update(ingestedAt=wrapped("2024-05-02T00:00:00.000Z")),
         "inputs.json.ingestedAt.value is not the canonical spelling of an instant"),
        ("inputs.json", lambda c: c.update(packageId=wrapped(1)), "inputs.json.packageId.value is not a string"),
        ("inputs.json", lambda c: c.update(extra=1),
         'inputs.json does not have exactly the members ["assembledAt", "evaluatedAt", "ingestedAt", "packageId", "tenant"]'),
    ],
)
def test_component_readers(package, path, change, detail):
    content = edited(package["files"][PATHS.index(path)]["content"])
    change(content)
    pkg = with_component(package, path, content)
    # Component problems are refused with and without a registry.
    assert refusal(pkg) == ("MALFORMED_COMPONENT", detail)
    assert refusal(pkg, trust=TRUST) == ("MALFORMED_COMPONENT", detail)


def test_components_read_in_order(package):
    pkg = edited(package)
    pkg["files"][5]["content"] = []
    pkg["files"][0]["content"]["extra"] = 1
    assert refusal(resealed(pkg))[1].startswith("claim.json does not have")


ORDER_MESSAGE = "does not carry the same identifiers, in the same order, as evidence/bodies.json"


def three():
    return signed_package(Draft(evidence=[order(1), order(2), order(3)]))


def test_bodies_ascending():
    pkg = three()
    bodies = pkg["files"][3]["content"]
    bodies[1], bodies[2] = bodies[2], bodies[1]
    assert refusal(resealed(pkg)) == (
        "MALFORMED_COMPONENT", "evidence/bodies.json[2].id is not in ascending order of evidence identifier")


def test_statements_follow_the_bodies():
    pkg = three()
    statements = pkg["files"][4]["content"]
    statements[1], statements[2] = statements[2], statements[1]
    assert refusal(resealed(pkg)) == ("MALFORMED_COMPONENT", "evidence/statements.json[1].statement.id " + ORDER_MESSAGE)
    pkg = three()
    pkg["files"][4]["content"].pop()
    assert refusal(resealed(pkg)) == ("MALFORMED_COMPONENT", "evidence/statements.json " + ORDER_MESSAGE)
    pkg = three()
    pkg["files"][3]["content"].pop()
    assert refusal(resealed(pkg)) == ("MALFORMED_COMPONENT", "evidence/statements.json " + ORDER_MESSAGE)


@pytest.mark.parametrize(
    "contract, code",
    [
        ({"language": "work-contract-1"}, "CONTRACT_MALFORMED"),
        (cb.contract(cb.T, language="work-contract-2"), None),
        (cb.contract(requires=[cb.req("r1", cb.T), cb.req("r1", cb.F)]), None),
    ],
)
def test_contract_check(contract, code):
    expected = code or tarnwell_check_code(contract)
    pkg = signed_package(Draft(contract=contract))
    msg = f"contract.json is not a well-formed work-contract-1 contract ({expected})"
    assert refusal(pkg) == ("MALFORMED_COMPONENT", msg)
    assert refusal(pkg, trust=TRUST) == ("MALFORMED_COMPONENT", msg)


def tarnwell_check_code(contract):
    code = cb.check_code(contract)
    assert code is not None
    return code


# Stages under a registry.


def test_evaluator_identity(package):
    for change in [
        {"specification": "2"},
        {"name": "order-transition"},
        {"name": "work-contract "},
    ]:
        comps = Draft().components()
        comps["decision.json"]["evaluator"].update(change)
        # A statement that would not authenticate: the evaluator check comes first.
        comps["evidence/statements.json"][0]["signature"]["keyId"] = "nobody"
        assert refusal(seal(comps), trust=TRUST) == (
            "UNSUPPORTED_EVALUATOR", "the decision does not name wvp-0.2 and the work-contract evaluator, specification 1")
    comps = Draft().components()
    comps["decision.json"]["protocol"] = "wvp-0.1"
    assert refusal(seal(comps), trust=TRUST)[0] == "UNSUPPORTED_EVALUATOR"


def test_authentication_refusals_pass_unchanged():
    d = Draft(evidence=[order(1), order(2, key=Key(n=9, key_id="ghost", sources=["erp"]))])
    assert refusal(signed_package(d), trust=TRUST) == ("UNKNOWN_KEY", f"statement {uuid(2)}: the registry holds no key ghost")
    comps = Draft().components()
    comps["evidence/statements.json"][0]["signature"]["encoded"] = comps["evidence/statements.json"][0]["signature"]["encoded"][::-1]
    assert refusal(seal(comps), trust=TRUST)[0] == "SIGNATURE_INVALID"
    d = Draft(evidence=[order(1, source="billing")])
    assert refusal(signed_package(d), trust=TRUST) == (
        "SOURCE_NOT_AUTHORIZED", f"statement {uuid(1)}: the key is not authorized for source billing")


def test_admission_refusals():
    other_key = Key(n=5, key_id="other", tenant="other", sources=["erp"])
    keys = trust(EVIDENCE_KEY, ISSUER_KEY, other_key)
    d = Draft(evidence=[order(1), order(2, key=other_key, tenant="other")])
    assert refusal(signed_package(d), trust=keys) == ("FOREIGN_TENANT_EVIDENCE", f"statement {uuid(2)} belongs to another tenant")

    d = Draft(evidence=[order(1), order(1, amount="13")])
    assert refusal(signed_package(d), trust=TRUST) == ("DUPLICATE_EVIDENCE_ID", "an evidence identifier occurs twice")
    d = Draft(claimed=[uuid(1), uuid(1)])
    assert refusal(signed_package(d), trust=TRUST) == ("DUPLICATE_EVIDENCE_ID", "an evidence identifier occurs twice")
    d = Draft(evidence=[order(1), order(2)], claimed=[uuid(2)])
    assert refusal(signed_package(d), trust=TRUST) == ("EVIDENCE_NOT_CLAIMED", f"statement {uuid(1)} is not named by the claim")
    d = Draft(claimed=[uuid(1), uuid(7)])
    assert refusal(signed_package(d), trust=TRUST) == (
        "MISSING_EVIDENCE", f"the claim names evidence {uuid(7)}, which the package does not carry")

    comps = Draft().components()
    comps["evidence/bodies.json"][0]["body"]["record"]["fields"]["amount"] = "99"
    assert refusal(seal(comps), trust=TRUST) == (
        "PAYLOAD_MISMATCH", f"the body of statement {uuid(1)} is not the one it commits to")


TIMES = "the observation, ingestion, assembly, submission and evaluation times are out of order"
AS_OF = "a completeness statement vouches for a time after its statement was observed"


@pytest.mark.parametrize(
    "draft, expected",
    [
        (Draft(eval_tenant="Acme"), "the claim's tenant is not the evaluation's tenant"),
        (Draft(evidence=[order(1, observed_at="2024-05-02T00:00:00.001Z")]), TIMES),
        (Draft(evidence=[order(1, observed_at=INGESTED_AT)]), None),
        (Draft(submitted_at="2024-05-04T00:00:00.000000001Z"), TIMES),
        (Draft(submitted_at="2024-05-04T00:00:00Z"), None),
        (Draft(ingested_at="2024-05-03T00:00:01Z"), TIMES),
        (Draft(assembled_at="2024-05-04T00:00:00Z"), None),
        (Draft(assembled_at="2024-05-04T00:00:01Z"), TIMES),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of=str(OBSERVED_SECONDS)))]), None),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of="0"))]), None),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of=str(OBSERVED_SECONDS + 1)))]), AS_OF),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of="007"))]), AS_OF),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of="-1"))]), AS_OF),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of="1" * 20))]), AS_OF),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of=" 1"))]), AS_OF),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of=""))]), AS_OF),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of="0"), observed_at="1969-12-31T23:59:59Z", key=OLD_KEY)]), AS_OF),
        (Draft(claim_inputs={"x": "1"}), "the contract cannot be evaluated against this evidence (ENVIRONMENT_NONCONFORMING)"),
        (Draft(claim_inputs=[]), "the contract cannot be evaluated against this evidence (ENVIRONMENT_MALFORMED)"),
        (Draft(evidence=[order(1, amount=12)]), "the contract cannot be evaluated against this evidence (ENVIRONMENT_NONCONFORMING)"),
        (Draft(evidence=[Evidence(uuid(1), record_body(**{"id": "o1", "amount": "1", "bad name": "x"}))]),
         "the contract cannot be evaluated against this evidence (ENVIRONMENT_MALFORMED)"),
    ],
)
def test_input_coherence(draft, expected):
    out = verify(signed_package(draft), trust=TRUST)
    if expected is None:
        assert out["outcome"] == "complete", out
    else:
        assert out["refusal"] == {"code": "INPUT_MISMATCH", "detail": expected}


def test_claim_names_another_contract():
    for change in [str.upper, lambda h: h[:-1] + ("0" if h[-1] != "0" else "1")]:
        comps = Draft().components()
        comps["claim.json"]["contract"]["hex"] = change(comps["claim.json"]["contract"]["hex"])
        assert refusal(seal(comps), trust=TRUST) == (
            "INPUT_MISMATCH", "the claim names another contract than the one in the package")
    comps = Draft().components()
    comps["claim.json"]["contract"]["algorithm"] = "sha-512"
    assert refusal(seal(comps), trust=TRUST)[1] == "the claim names another contract than the one in the package"


def test_work_limit_is_an_input_mismatch():
    nested = cb.exists("a", "order", cb.exists("b", "order", cb.exists("c", "order", cb.T)))
    d = Draft(contract=cb.contract(nested), evidence=[order(i) for i in range(1, 250)])
    assert refusal(signed_package(d), trust=TRUST) == (
        "INPUT_MISMATCH", "the contract cannot be evaluated against this evidence (WORK_LIMIT)")


def test_greatest_as_of_per_kind_and_source():
    # Complete as of 100 meets the cutoff 95; the later 90 must not replace it.
    contract = cb.contract(cb.not_(cb.exists("o", "order", cb.T)), inputs={"cutoff": cb.TIME}, cutoff="cutoff")
    evidence = [
        Evidence(uuid(1), complete_body(as_of="100")),
        Evidence(uuid(2), complete_body(as_of="90")),
        Evidence(uuid(3), complete_body(as_of="50"), source="crm"),
    ]
    d = Draft(contract=contract, evidence=evidence, claim_inputs={"cutoff": "95"})
    env = d.environment()
    assert env["complete"] == [
        {"kind": "order", "source": "crm", "asOf": "50"},
        {"kind": "order", "source": "erp", "asOf": "100"},
    ]
    out = verify(signed_package(d), trust=TRUST)
    assert out["properties"]["decisionReproduced"]["requirements"] == [{"id": "r01", "value": "TRUE"}]
    # Claiming the kind was incomplete (what 90 would give) is a mismatch.
    comps = d.components()
    comps["decision.json"]["requirements"] = [{"id": "r01", "value": "UNKNOWN"}]
    assert refusal(seal(comps), trust=TRUST)[0] == "DECISION_MISMATCH"


def test_facts_are_e_and_the_evidence_identifier():
    # A fact from a source the contract does not list is ignored, by its id.
    billing = Key(n=3, key_id="bill", sources=["billing"])
    d = Draft(evidence=[order(1), order(2, source="billing", key=billing)])
    out = verify(signed_package(d), trust=trust(EVIDENCE_KEY, ISSUER_KEY, billing))
    assert out["properties"]["decisionReproduced"]["ignored"] == ["e-" + uuid(2)]


def test_decision_mismatch():
    comps = Draft().components()
    comps["decision.json"]["requirements"] = [{"id": "r01", "value": "UNKNOWN"}]
    assert refusal(seal(comps), trust=TRUST) == (
        "DECISION_MISMATCH",
        "the decision recomputed from the package is SUPPORTED, with values or commitments that differ from decision.json")
    for change in [
        lambda d: d.update(decision="CONTRADICTED"),
        lambda d: d["commitments"].update(evidence=digest([])),
        lambda d: d["commitments"].update(inputs=digest({})),
        lambda d: d.update(ignored=["e-x"]),
    ]:
        comps = Draft().components()
        change(comps["decision.json"])
        assert refusal(seal(comps), trust=TRUST)[0] == "DECISION_MISMATCH"


def test_contradicted_and_undetermined_reproduce():
    d = Draft(evidence=[order(1, amount="3")], contract=cb.contract(cb.not_(cb.exists("o", "order", cb.T))))
    out = verify(signed_package(d), trust=TRUST)
    assert out["outcome"] == "complete"
    assert out["properties"]["decisionReproduced"]["decision"] == "CONTRADICTED"
    out = verify(signed_package(Draft(evidence=[order(1, amount="3")])), trust=TRUST)
    assert out["properties"]["decisionReproduced"]["decision"] == "UNDETERMINED"


# Expectations and records.


def test_expectations_met(package):
    contract_hex = digest(package["files"][1]["content"])["hex"]
    claim = package["files"][0]["content"]["id"]["value"]
    for kw in [{}, {"trust": TRUST}]:
        out = verify(package, expect_tenant=TENANT, expect_contract=contract_hex, expect_claim=claim, **kw)
        assert out["expectationsMet"] == {
            "tenant": TENANT,
            "contract": {"algorithm": "sha-256", "hex": contract_hex},
            "claim": claim,
        }
    out = verify(package, expect_claim=claim)
    assert out["expectationsMet"] == {"tenant": None, "contract": None, "claim": claim}


def test_expectations_unmet_in_order(package):
    contract_hex = digest(package["files"][1]["content"])["hex"]
    claim = package["files"][0]["content"]["id"]["value"]
    bad = dict(expect_tenant="ACME", expect_contract="0" * 64, expect_claim=claim.upper())
    assert refusal(package, **bad) == ("TENANT_NOT_EXPECTED", "the evaluation is for tenant acme")
    bad["expect_tenant"] = TENANT
    assert refusal(package, **bad) == ("CONTRACT_NOT_EXPECTED", "the package's contract is sha-256:" + contract_hex)
    bad["expect_contract"] = contract_hex
    assert refusal(package, trust=TRUST, **bad) == ("CLAIM_NOT_EXPECTED", "the package carries claim " + claim)


def test_expectations_come_after_the_registry_stages():
    comps = Draft().components()
    comps["decision.json"]["decision"] = "CONTRADICTED"
    assert refusal(seal(comps), trust=TRUST, expect_tenant="x")[0] == "DECISION_MISMATCH"
    assert refusal(seal(comps), expect_tenant="x")[0] == "TENANT_NOT_EXPECTED"


def test_work_record(package):
    out = verify(package, trust=TRUST)
    record = out["workRecord"]
    files = {f["path"]: f["content"] for f in package["files"]}
    assert record == {
        "claimId": files["claim.json"]["id"],
        "claim": digest(files["claim.json"]),
        "contract": digest(files["contract.json"]),
        "contractId": "c1",
        "contractVersion": "1.0",
        "evidence": files["decision.json"]["commitments"]["evidence"],
        "inputs": files["decision.json"]["commitments"]["inputs"],
        "decision": "SUPPORTED",
        "decisionDigest": digest(files["decision.json"]),
        "packageCommitment": package["packageCommitment"],
        "protocol": "wvp-0.2",
        "evaluator": "work-contract",
        "specification": "1",
        "language": "work-contract-1",
    }
    # The record a relying party kept matches, with and without a registry.
    for kw in [{}, {"trust": TRUST}]:
        again = verify(package, record=canonical(record), **kw)
        assert again["recordMatched"] is True and again["workRecord"] == record


def test_work_record_commitments_null_when_absent():
    comps = Draft().components()
    comps["decision.json"]["commitments"] = {"claim": 1}
    record = verify(seal(comps))["workRecord"]
    assert record["evidence"] is None and record["inputs"] is None


@pytest.mark.parametrize(
    "change, names",
    [
        (lambda r: r.update(decision="CONTRADICTED"), "decision"),
        (lambda r: r.update(decision="CONTRADICTED", claimId={"value": "x"}), "claimId, decision"),
        (lambda r: (r.pop("language"), r.update(zeta=1, aardvark=2)), "aardvark, language, zeta"),
        (lambda r: r.update(contractVersion=None), "contractVersion"),
    ],
)
def test_record_mismatch(package, change, names):
    record = verify(package)["workRecord"]
    change(record)
    assert refusal(package, record=canonical(record)) == (
        "RECORD_MISMATCH", "the record is not about this package; it differs in: " + names)


@pytest.mark.parametrize("record", [b"[]", b"null", b'"x"', b"{}"])
def test_record_not_an_object_differs_everywhere(package, record):
    out = refusal(package, record=record)
    assert out[0] == "RECORD_MISMATCH"
    assert out[1].endswith(
        "claim, claimId, contract, contractId, contractVersion, decision, decisionDigest, evaluator, evidence, "
        "inputs, language, packageCommitment, protocol, specification")


def test_record_after_expectations(package):
    assert refusal(package, record=b"{}", expect_claim="x")[0] == "CLAIM_NOT_EXPECTED"


# Hostile texts never crash: any mutation is a report, a refusal or NativeError.


@pytest.fixture(scope="module")
def package_text(package):
    return enc(package)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_mutations_never_crash(package_text, data):
    text = bytearray(package_text)
    for _ in range(data.draw(st.integers(1, 4))):
        i = data.draw(st.integers(0, len(text) - 1))
        op = data.draw(st.sampled_from(["set", "del", "dup"]))
        if op == "set":
            text[i] = data.draw(st.integers(0, 255))
        elif op == "del":
            del text[i]
        else:
            text[i:i] = text[i : i + data.draw(st.integers(1, 40))]
    for kw in [{}, {"trust": TRUST}]:
        try:
            out = json.loads(tarnwell.verify(bytes(text), **kw))
        except tarnwell.NativeError as e:
            assert e.args[0] == "RESOURCE_LIMIT"
            continue
        assert out["outcome"] in ("complete", "incomplete", "refused")


@settings(max_examples=200, deadline=None)
@given(st.recursive(
    st.none() | st.booleans() | st.integers(-3, 3) | st.text(max_size=5),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=20,
))
def test_any_component_content_is_judged(content):
    # Random content in each component, sealed correctly: refused or reported.
    for path in PATHS:
        comps = Draft().components()
        comps[path] = content
        out = verify(seal(comps), trust=TRUST)
        assert out["outcome"] in ("refused", "complete"), out
