"""verify of wvp-0.1 packages: the component readers, the evaluator identity,
input coherence, the order-transition evaluation and decision reproduction,
issuer signatures, the report, and the not-examined errors. Each stage is
reached with the earlier ones passing; decisions are checked both against the
builder's own evaluator and against values written out by hand."""

from __future__ import annotations

import hashlib
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarnwell
from builders import TENANT, Key, canonical, wrapped
from package_builder import (
    OCCURRED_AT,
    ORDER_TRUST_KEYS,
    PATHS,
    SHOP,
    SHOP_KEY,
    SUBJECT,
    Evidence,
    OrderDraft,
    complete_body,
    digest,
    edited,
    enc,
    issuer_signature,
    reseal,
    seal,
    signed_package,
    target,
    transition,
    trust,
    uuid,
    verify,
    refusal,
)

TRUST = trust(*ORDER_TRUST_KEYS)
MISMATCH = ("INPUT_MISMATCH", "the claim, contract, evidence and evaluation times do not belong together")
EVALUATOR = ("UNSUPPORTED_EVALUATOR", "the decision does not name wvp-0.1 and the order-transition evaluator, specification 1")
CLAIM_TEN = ["claimant", "contractId", "evidence", "id", "occurredAt", "outcome", "provenance", "subject", "submittedAt", "supersedes"]


def members(names):
    return "does not have exactly the members [" + ", ".join(f'"{n}"' for n in names) + "]"


def cases(names):
    return "is not one of the cases [" + ", ".join(f'"{n}"' for n in names) + "]"


@pytest.fixture(scope="module")
def package():
    return signed_package(OrderDraft())


def with_component(pkg, path, content, resign=False):
    out = edited(pkg)
    out["files"][PATHS.index(path)]["content"] = content
    return reseal(out, resign)


def native_error(call):
    with pytest.raises(tarnwell.NativeError) as e:
        call()
    return e.value.args


def reproduced(pkg, keys=TRUST):
    out = verify(pkg, trust=keys)
    assert out["outcome"] == "complete", out
    return out["properties"]["decisionReproduced"]


# Reports.


def test_complete_report(package):
    out = verify(package, trust=TRUST)
    assert out["outcome"] == "complete"
    assert out["protocol"] == "wvp-0.1"
    assert out["packageId"] == package["packageId"]
    assert (out["tenant"], out["claim"], out["statements"]) == (TENANT, package["files"][0]["content"]["id"]["value"], 1)
    assert [c["path"] for c in out["components"]] == PATHS
    assert [c["digest"] for c in out["components"]] == [digest(f["content"]) for f in package["files"]]
    # Not a work contract and no work record: neither member is written.
    assert "contract" not in out and "workRecord" not in out and "recordMatched" not in out
    p = out["properties"]
    assert p["decisionReproduced"] == {
        "status": "established",
        "decision": "SUPPORTED",
        "conditions": [
            {"evidence": [], "holds": False, "id": "CONTRADICTING_TRANSITION"},
            {"evidence": [], "holds": True, "id": "OUTCOME_IS_TARGET"},
            {"evidence": [], "holds": True, "id": "REQUIRED_EVIDENCE"},
            {"evidence": [wrapped(uuid(1))], "holds": True, "id": "SUPPORTING_TRANSITION"},
        ],
    }
    assert p["issuerSignature"] == {"status": "established", "count": 1}
    assert p["evidenceSignatures"] == p["signerAuthority"] == {"status": "established"}
    assert out["verifiedIssuerKeys"] == ["iss1"]
    assert out["expectationsMet"] == {"tenant": None, "contract": None, "claim": None}
    assert out["stated"] == {
        "status": "stated_by_the_package_not_verified",
        "claim": {"id": out["claim"], "claimant": package["files"][0]["content"]["claimant"]["value"], "inputs": None},
        "recordedDecision": "SUPPORTED",
        "contractReference": "order-policy-7:2.1.0",
        "statements": [{
            "id": uuid(1), "kind": "StateTransition", "source": SHOP, "issuer": SHOP_KEY.issuer, "keyId": "ev-shop",
            "observedAt": "1714564800.000000000s", "body": "record of kind transition", "claimed": True,
        }],
        "issuerSignatureKeys": ["iss1"],
        "claimedButAbsent": [],
    }


def test_incomplete_report_without_registry(package):
    out = verify(package)
    assert out["outcome"] == "incomplete"
    p = out["properties"]
    for name in ["evidenceSignatures", "signerAuthority", "decisionReproduced"]:
        assert p[name] == {"status": "not_checked", "reason": "no_trust_registry"}
    assert p["issuerSignature"] == {"status": "not_checked", "reason": "no_trust_registry", "carried": 1}
    assert p["sourceTruthfulness"] == {"status": "not_established", "reason": "no_check_can_establish_it"}
    assert out["verifiedIssuerKeys"] == []
    assert "contract" not in out and "workRecord" not in out


def test_without_registry_later_stages_do_not_run():
    # Wrong evaluator, unauthenticated evidence, incoherent inputs and a wrong
    # decision are all left alone; what the package states is still reported.
    comps = OrderDraft(claim_contract_id="other", claimed=[uuid(1), uuid(9)]).components()
    comps["decision.json"]["evaluator"]["specification"] = "2"
    comps["decision.json"]["decision"] = "CONTRADICTED"
    out = verify(seal(comps, "wvp-0.1"))
    assert out["outcome"] == "incomplete"
    assert out["stated"]["recordedDecision"] == "CONTRADICTED"
    assert out["stated"]["claimedButAbsent"] == [uuid(9)]
    assert out["properties"]["issuerSignature"]["carried"] == 0


def test_no_issuer_signature_is_absent_and_complete():
    out = verify(signed_package(OrderDraft(), keys=()), trust=TRUST)
    assert out["outcome"] == "complete"
    assert out["properties"]["issuerSignature"] == {"status": "absent"}
    assert out["verifiedIssuerKeys"] == []


def test_eleven_member_claim():
    pkg = signed_package(OrderDraft(snapshot=True))
    assert "contractSnapshotHash" in pkg["files"][0]["content"]
    assert verify(pkg, trust=TRUST)["outcome"] == "complete"


# Not examined: wvp-0.1 defines no expectations and no work records.

EXPECTATIONS = ("EXPECTATIONS_UNDEFINED", "not examined: wvp-0.1 does not define relying-party expectations")
RECORD = ("RECORD_UNDEFINED", "not examined: wvp-0.1 does not define work records")


@pytest.mark.parametrize(
    "kw, expected",
    [
        ({"expect_tenant": TENANT}, EXPECTATIONS),
        ({"expect_claim": "x"}, EXPECTATIONS),
        ({"expect_contract": "0" * 64}, EXPECTATIONS),
        ({"record": b"{}"}, RECORD),
        ({"record": b"{}", "expect_claim": "x"}, EXPECTATIONS),
    ],
)
def test_expectations_and_records_are_not_examined(package, kw, expected):
    for keys in [None, TRUST]:
        assert native_error(lambda: tarnwell.verify(enc(package), trust=keys, **kw)) == expected
    # Even when a component would be refused.
    bad = with_component(package, "claim.json", {})
    assert native_error(lambda: tarnwell.verify(enc(bad), **kw)) == expected


def test_protocol_argument(package):
    assert verify(package, trust=TRUST, protocol="wvp-0.1")["outcome"] == "complete"
    assert refusal(package, protocol="wvp-0.2") == ("UNSUPPORTED_VERSION", "the package is wvp-0.1, not wvp-0.2")


# Component readers: MALFORMED_COMPONENT "{path} {problem}", with or without a registry.


def drop(name):
    return lambda c: c.pop(name)


def drop_in(*path):
    def change(c):
        for p in path[:-1]:
            c = c[p]
        c.pop(path[-1])

    return change


def put(*path_and_value):
    *path, value = path_and_value

    def change(c):
        for p in path[:-1]:
            c = c[p]
        c[path[-1]] = value

    return change


@pytest.mark.parametrize(
    "path, change, detail",
    [
        ("claim.json", drop("supersedes"), "claim.json " + members(CLAIM_TEN)),
        ("claim.json", put("tenant", wrapped(TENANT)), "claim.json " + members(CLAIM_TEN)),
        ("claim.json", lambda c: (c.pop("supersedes"), c.update(contractSnapshotHash=digest(1))),
         "claim.json " + members(CLAIM_TEN[:2] + ["contractSnapshotHash"] + CLAIM_TEN[2:])),
        ("claim.json", put("contractSnapshotHash", {"algorithm": "sha-256", "hex": 1}),
         "claim.json.contractSnapshotHash.hex is not a string"),
        ("claim.json", put("claimant", wrapped("Alice")), "claim.json.claimant.value is not a lowercase UUID"),
        ("claim.json", put("contractId", "order-policy-7"), 'claim.json.contractId is not an object'),
        ("claim.json", put("evidence", [uuid(1)]), 'claim.json.evidence[0] is not an object'),
        ("claim.json", put("occurredAt", wrapped("2024-05-01T12:00:00.000Z")),
         "claim.json.occurredAt.value is not the canonical spelling of an instant"),
        ("claim.json", put("provenance", "causedBy", [uuid(1)]), "claim.json.provenance.causedBy[0] is not an object"),
        ("claim.json", drop_in("provenance", "witness"),
         "claim.json.provenance " + members(["causedBy", "ingestedAt", "observedAt", "source", "transformations", "trust", "witness"])),
        ("claim.json", put("provenance", "source", {"system": SHOP}),
         "claim.json.provenance.source " + members(["observationId", "system"])),
        ("claim.json", put("provenance", "transformations", [{}]), "claim.json.provenance.transformations[0] is not a string"),
        ("claim.json", put("provenance", "trust", {"Trusted": {}}),
         "claim.json.provenance.trust " + cases(["Unauthenticated", "SourceAuthenticated", "Signed", "HumanAttested"])),
        ("claim.json", put("contractId", {"value": "order-policy-7", "version": 1}), 'claim.json.contractId ' + members(["value"])),
        ("claim.json", put("provenance", "witness", None), "claim.json.provenance.witness is not an object"),
        ("claim.json", put("subject", "order-42"), "claim.json.subject is not an object"),
        ("claim.json", put("subject", "system", 7), "claim.json.subject.system is not a string"),
        ("claim.json", put("supersedes", wrapped("claim-1")), "claim.json.supersedes.value is not a lowercase UUID"),
        ("contract.json", put("extra", 1),
         "contract.json " + members(["expectedOutcome", "id", "parties", "policy", "subject", "validity", "version", "workType"])),
        ("contract.json", put("parties", ["buyer-1"]), "contract.json.parties[0] is not an object"),
        ("contract.json", put("policy", "requiredEvidence", [{"Rumour": {}}]),
         "contract.json.policy.requiredEvidence[0] is not one of the cases [" + ", ".join(
             f'"{k}"' for k in ["StateTransition", "DatabaseChange", "ApiResponse", "Event", "Document", "AgentTrace",
                                "SignedAttestation", "HumanWitness", "SensorObservation", "ExternalAssertion",
                                "CryptographicProof"]) + "]"),
        ("contract.json", put("policy", "rule", "to", "Shipped"),
         "contract.json.policy.rule.to is not an object with exactly one member, the case"),
        ("contract.json", put("policy", "rule", "to", {"Lost": {}}),
         "contract.json.policy.rule.to " + cases(["Created", "Approved", "Shipped", "Cancelled"])),
        ("contract.json", put("policy", "rule", "allowedFrom", [{"Created": {}}, {"Approved": 1}]),
         "contract.json.policy.rule.allowedFrom[1].Approved is not an object"),
        ("contract.json", put("policy", "version", {"major": 1}),
         "contract.json.policy.version " + members(["major", "minor", "patch"])),
        ("contract.json", put("validity", "until", "2025-01-01T00:00:00Z"), "contract.json.validity.until is not an object"),
        ("contract.json", put("validity", {"from": wrapped(OCCURRED_AT)}), "contract.json.validity " + members(["from", "until"])),
        ("contract.json", put("version", "major", "2"), "contract.json.version.major is not an integer that fits 64 bits"),
        ("contract.json", put("workType", {"OrderReturn": {}}), "contract.json.workType " + cases(["OrderFulfillment", "OrderCapture"])),
        ("decision.json", put("ignored", []),
         "decision.json " + members(["commitments", "conditions", "decision", "evaluator", "protocol"])),
        ("decision.json", put("evaluator", "specification", 1), "decision.json.evaluator.specification is not a string"),
        ("decision.json", put("protocol", None), "decision.json.protocol is not a string"),
        ("evidence/bodies.json", lambda c: c[0].update(body={"record": {"fields": [], "kind": "t"}}),
         "evidence/bodies.json[0].body.record.fields is not an object"),
        ("evidence/statements.json", lambda c: c[0]["statement"].update(id=wrapped(uuid(2))),
         "evidence/statements.json[0].statement.id does not carry the same identifiers, in the same order, as evidence/bodies.json"),
        ("inputs.json", put("tenant", TENANT), "inputs.json.tenant is not an object"),
    ],
)
def test_component_readers(package, path, change, detail):
    content = edited(package["files"][PATHS.index(path)]["content"])
    change(content)
    pkg = with_component(package, path, content)
    assert refusal(pkg) == ("MALFORMED_COMPONENT", detail)
    assert refusal(pkg, trust=TRUST) == ("MALFORMED_COMPONENT", detail)


def test_components_read_in_order(package):
    pkg = edited(package)
    for i in range(5, 0, -1):
        pkg["files"][i]["content"] = {"broken": i}
    pkg["files"][0]["content"]["extra"] = 1
    assert refusal(reseal(pkg))[1].startswith("claim.json does not have")
    pkg["files"][0] = package["files"][0]
    assert refusal(reseal(pkg))[1].startswith("contract.json does not have")
    pkg["files"][1] = package["files"][1]
    assert refusal(reseal(pkg))[1].startswith("decision.json does not have")
    pkg["files"][2] = package["files"][2]
    assert refusal(reseal(pkg))[1] == "evidence/bodies.json is not an array"


def test_bodies_must_ascend():
    pkg = signed_package(OrderDraft(evidence=[transition(1), transition(2)]))
    bodies = pkg["files"][3]["content"]
    bodies[0], bodies[1] = bodies[1], bodies[0]
    assert refusal(reseal(pkg)) == (
        "MALFORMED_COMPONENT", "evidence/bodies.json[1].id is not in ascending order of evidence identifier")


@pytest.mark.parametrize(
    "value",
    [
        {"major": -1, "minor": 0, "patch": 9223372036854775807},  # any 64-bit integers
    ],
)
def test_forms_that_read(value):
    comps = OrderDraft().components()
    comps["contract.json"]["version"] = value
    comps["claim.json"]["supersedes"] = wrapped(uuid(7))
    comps["contract.json"]["validity"]["until"] = wrapped("2025-01-01T00:00:00Z")
    comps["contract.json"]["workType"] = {"OrderCapture": {}}
    comps["contract.json"]["policy"]["requiredEvidence"] = []
    out = verify(seal(comps, "wvp-0.1"))
    assert out["outcome"] == "incomplete"
    assert out["stated"]["contractReference"] == "order-policy-7:-1.0.9223372036854775807"


# Evaluator identity, before any statement is authenticated.


@pytest.mark.parametrize(
    "change",
    [
        {"evaluator": {"name": "order-transition", "specification": "2"}},
        {"evaluator": {"name": "order-transition", "specification": "01"}},
        {"evaluator": {"name": "Order-transition", "specification": "1"}},
        {"evaluator": {"name": "work-contract", "specification": "1"}},
        {"protocol": "wvp-0.2"},
    ],
)
def test_evaluator_identity(change):
    comps = OrderDraft().components()
    comps["decision.json"].update(change)
    # A statement that would not authenticate: the evaluator check comes first.
    comps["evidence/statements.json"][0]["signature"]["keyId"] = "nobody"
    assert refusal(seal(comps, "wvp-0.1"), trust=TRUST) == EVALUATOR
    assert verify(seal(comps, "wvp-0.1"))["outcome"] == "incomplete"


# Authentication and admission come next, and pass their refusals on unchanged.


def test_authentication_and_admission_refusals():
    ghost = Key(n=9, key_id="ghost", sources=[SHOP])
    d = OrderDraft(evidence=[transition(1), transition(2, key=ghost)])
    assert refusal(signed_package(d), trust=TRUST) == ("UNKNOWN_KEY", f"statement {uuid(2)}: the registry holds no key ghost")
    # Authentication comes before input coherence (the claim names another contract).
    d = OrderDraft(evidence=[transition(1, key=ghost)], claim_contract_id="other")
    assert refusal(signed_package(d), trust=TRUST)[0] == "UNKNOWN_KEY"
    # The evidence must be the evaluation's tenant's.
    other = Key(n=5, key_id="other", tenant="other", sources=[SHOP])
    d = OrderDraft(evidence=[transition(1), transition(2, key=other, tenant="other")])
    assert refusal(signed_package(d), trust=trust(*ORDER_TRUST_KEYS, other)) == (
        "FOREIGN_TENANT_EVIDENCE", f"statement {uuid(2)} belongs to another tenant")
    # Admission before coherence: a claim naming more than the package carries.
    d = OrderDraft(claimed=[uuid(1), uuid(2)], claim_contract_id="other")
    assert refusal(signed_package(d), trust=TRUST) == (
        "MISSING_EVIDENCE", f"the claim names evidence {uuid(2)}, which the package does not carry")
    d = OrderDraft(claimed=[uuid(1), uuid(1)])
    assert refusal(signed_package(d), trust=TRUST) == ("DUPLICATE_EVIDENCE_ID", "an evidence identifier occurs twice")


def test_payload_mismatch():
    comps = OrderDraft().components()
    comps["evidence/bodies.json"][0]["body"]["record"]["kind"] = "other"
    assert refusal(seal(comps, "wvp-0.1"), trust=TRUST) == (
        "PAYLOAD_MISMATCH", f"the body of statement {uuid(1)} is not the one it commits to")


# Input coherence.

LATER = "2024-05-01T12:00:01Z"


@pytest.mark.parametrize(
    "draft",
    [
        OrderDraft(evidence=[], claimed=[]),
        OrderDraft(claim_contract_id="order-policy-8"),
        OrderDraft(claim_contract_id="Order-policy-7"),
        OrderDraft(claim_subject={**SUBJECT, "key": "order-43"}),
        OrderDraft(claim_subject={"key": "order-42", "kind": "order"}),
        OrderDraft(expected_outcome=target("Approved")),
        OrderDraft(valid_from=LATER),
        OrderDraft(valid_until=OCCURRED_AT),
        OrderDraft(valid_until="2024-05-01T11:59:59.999999999Z"),
        OrderDraft(evaluated_at="2024-05-02T23:59:59Z"),  # before submittedAt
        OrderDraft(assembled_at="2024-05-04T00:00:00.000000001Z"),  # after evaluatedAt
    ],
)
def test_input_mismatch(draft):
    assert refusal(signed_package(draft), trust=TRUST) == MISMATCH


@pytest.mark.parametrize(
    "draft",
    [
        OrderDraft(valid_from=OCCURRED_AT),
        OrderDraft(valid_until=LATER),
        OrderDraft(submitted_at="2024-05-04T00:00:00Z", assembled_at="2024-05-04T00:00:00Z"),
        # Times coherence does not look at: the claim may be submitted before
        # the transition, and ingestion after evaluation only leaves the
        # evidence irrelevant.
        OrderDraft(submitted_at="2024-01-02T00:00:00Z"),
        OrderDraft(ingested_at="2024-05-05T00:00:00Z"),
    ],
)
def test_coherent_edges(draft):
    assert verify(signed_package(draft), trust=TRUST)["outcome"] == "complete"


def test_coherence_before_reproduction():
    comps = OrderDraft(claim_contract_id="other").components()
    comps["decision.json"]["decision"] = "CONTRADICTED"
    assert refusal(seal(comps, "wvp-0.1"), trust=TRUST) == MISMATCH


# The order-transition evaluation.

OTHER_TIME = "2024-05-01T13:00:00Z"


def ids(*ns):
    return [wrapped(uuid(n)) for n in ns]


@pytest.mark.parametrize(
    "draft, decision, contradicting, target_holds, required, supporting",
    [
        # One relevant transition from an allowed state to the target.
        (OrderDraft(), "SUPPORTED", [], True, True, [1]),
        (OrderDraft(allowed_from=["Created", "Approved"], valid_until=LATER), "SUPPORTED", [], True, True, [1]),
        # A long allowedFrom with repeats: the allowed state listed last still counts.
        (OrderDraft(allowed_from=["Created"] * 1000 + ["Cancelled", "Approved"]), "SUPPORTED", [], True, True, [1]),
        (OrderDraft(allowed_from=["Created", "Cancelled"] * 500), "UNDETERMINED", [], True, True, []),
        (OrderDraft(required=[]), "SUPPORTED", [], True, True, [1]),
        # A relevant transition to another state contradicts, whatever supports.
        (OrderDraft(evidence=[transition(1), transition(2, to="Cancelled")]), "CONTRADICTED", [2], True, True, [1]),
        (OrderDraft(evidence=[transition(3, to="Cancelled"), transition(2, frm="Shipped", to="Approved")]),
         "CONTRADICTED", [2, 3], True, True, []),
        # To the target from a state not allowed: neither list.
        (OrderDraft(evidence=[transition(1, frm="Created")]), "UNDETERMINED", [], True, True, []),
        (OrderDraft(evidence=[transition(1, frm="created")]), "UNDETERMINED", [], True, True, []),
        # A required kind missing, even with a supporting transition.
        (OrderDraft(required=["StateTransition", "HumanWitness"]), "UNDETERMINED", [], True, False, [1]),
        # An expected outcome that is not the target form of rule.to.
        (OrderDraft(outcome=target("Approved")), "UNDETERMINED", [], False, True, [1]),
        (OrderDraft(outcome={"OrderReached": {"state": {"Shipped": {}}, "at": 1}}), "UNDETERMINED", [], False, True, [1]),
        # A transition at another instant than occurredAt is ignored.
        (OrderDraft(evidence=[transition(1, at=OTHER_TIME)]), "UNDETERMINED", [], True, True, []),
        (OrderDraft(evidence=[transition(1), transition(2, to="Cancelled", at=OTHER_TIME)]), "SUPPORTED", [], True, True, [1]),
        # ... and one whose body names occurredAt while the statement was observed at another instant.
        (OrderDraft(evidence=[transition(1, observed_at=OTHER_TIME)]), "UNDETERMINED", [], True, True, []),
    ],
)
def test_evaluation(draft, decision, contradicting, target_holds, required, supporting):
    d = reproduced(signed_package(draft))
    assert d["decision"] == decision
    assert d["conditions"] == [
        {"evidence": ids(*contradicting), "holds": bool(contradicting), "id": "CONTRADICTING_TRANSITION"},
        {"evidence": [], "holds": target_holds, "id": "OUTCOME_IS_TARGET"},
        {"evidence": [], "holds": required, "id": "REQUIRED_EVIDENCE"},
        {"evidence": ids(*supporting), "holds": bool(supporting), "id": "SUPPORTING_TRANSITION"},
    ]
    # The builder's own evaluator agrees (it wrote decision.json).
    assert d["decision"] == signed_package(draft)["files"][2]["content"]["decision"]


ERP_KEY = Key(n=7, key_id="ev-erp", sources=["erp", SHOP])


def cancelled(fields, kind="StateTransition"):
    """A statement whose body holds the given fields; each would contradict if it counted."""
    return Evidence(uuid(1), {"record": {"fields": fields, "kind": "transition"}}, source=SHOP, key=SHOP_KEY, kind=kind)


def moved(**over):
    t = {"at": OCCURRED_AT, "from": "Approved", "to": "Cancelled"}
    t.update(over)
    return {"subject": SUBJECT, "transition": t}


@pytest.mark.parametrize(
    "evidence",
    [
        # Another source system than the subject's.
        transition(1, to="Cancelled", source="erp", key=ERP_KEY),
        # The body's subject is not the statement's.
        transition(1, to="Cancelled", body_subject={**SUBJECT, "key": "order-43"}),
        # The statement is about another order (its body agrees with it).
        transition(1, to="Cancelled", subject={**SUBJECT, "key": "order-43"}, body_subject={**SUBJECT, "key": "order-43"}),
        # Not a StateTransition statement.
        transition(1, to="Cancelled", kind="Event"),
        # No transition in the body, or one not in its form.
        cancelled({"subject": SUBJECT}),
        Evidence(uuid(1), complete_body("transition"), source=SHOP, key=SHOP_KEY, kind="StateTransition"),
        cancelled(moved(to={"Cancelled": {}})),
        cancelled(moved(at=wrapped(OCCURRED_AT))),
        cancelled(moved(at="2024-05-01T12:00:00.0Z")),
        cancelled(moved(by="clerk")),
        cancelled({"subject": SUBJECT, "transition": [OCCURRED_AT, "Approved", "Cancelled"]}),
    ],
)
def test_irrelevant_evidence_is_ignored(evidence):
    d = reproduced(signed_package(OrderDraft(evidence=[evidence], required=[])), trust(*ORDER_TRUST_KEYS, ERP_KEY))
    assert d["decision"] == "UNDETERMINED"
    assert [c["holds"] for c in d["conditions"]] == [False, True, True, False]


def test_a_contradicting_transition_counts():
    # The control for the cases above: the same statement, relevant.
    d = reproduced(signed_package(OrderDraft(evidence=[cancelled(moved())], required=[])))
    assert d["decision"] == "CONTRADICTED"


@pytest.mark.parametrize(
    "draft",
    [
        OrderDraft(subject={"key": "order-42", "kind": "order"}),  # no system: nothing is relevant
        OrderDraft(occurred_at="2024-05-02T00:00:00.500Z", evidence=[transition(1, at="2024-05-02T00:00:00.500Z")]),  # after ingestedAt
        OrderDraft(ingested_at="2024-05-04T00:00:00.000000001Z"),  # ingestedAt after evaluatedAt
    ],
)
def test_nothing_relevant(draft):
    d = reproduced(signed_package(draft))
    assert d["decision"] == "UNDETERMINED"
    assert d["conditions"][0]["evidence"] == d["conditions"][3]["evidence"] == []


def test_occurred_at_ingestion_is_relevant():
    d = OrderDraft(ingested_at=OCCURRED_AT, assembled_at=OCCURRED_AT, submitted_at=OCCURRED_AT, evaluated_at=OCCURRED_AT)
    assert reproduced(signed_package(d))["decision"] == "SUPPORTED"


def test_required_kinds_count_every_admitted_statement():
    witness = Evidence(uuid(2), complete_body("witness", "1"), source=SHOP, key=SHOP_KEY, kind="HumanWitness")
    d = reproduced(signed_package(OrderDraft(evidence=[transition(1), witness], required=["HumanWitness", "StateTransition"])))
    assert d["decision"] == "SUPPORTED"


# Decision reproduction.

MISMATCH_SUPPORTED = ("DECISION_MISMATCH",
                      "the decision recomputed from the package is SUPPORTED, with conditions or commitments that differ from decision.json")


def test_evidence_commitment(package):
    # The digest of the list of statement digests, in evidence order.
    statements = package["files"][4]["content"]
    listed = [{"algorithm": "sha-256", "hex": hashlib.sha256(canonical(s["statement"])).hexdigest()} for s in statements]
    commitments = package["files"][2]["content"]["commitments"]
    assert commitments["evidence"] == {"algorithm": "sha-256", "hex": hashlib.sha256(canonical(listed)).hexdigest()}


@pytest.mark.parametrize(
    "change",
    [
        put("commitments", "evidence", "hex", "0" * 64),
        put("commitments", "evidence", {"algorithm": "sha-256", "hex": hashlib.sha256(b"[]").hexdigest()}),
        put("commitments", "claim", "algorithm", "SHA-256"),
        put("decision", "UNDETERMINED"),
        put("conditions", 3, "evidence", []),
        put("conditions", 1, "holds", "true"),
        lambda d: d["conditions"].reverse(),
        lambda d: d["conditions"].pop(),
        put("conditions", 0, "note", ""),
    ],
)
def test_decision_mismatch(package, change):
    decision = edited(package["files"][2]["content"])
    change(decision)
    assert refusal(with_component(package, "decision.json", decision, resign=True), trust=TRUST) == MISMATCH_SUPPORTED


def test_decision_mismatch_names_the_recomputed_decision():
    comps = OrderDraft(evidence=[transition(1), transition(2, to="Cancelled")]).components()
    comps["decision.json"]["decision"] = "SUPPORTED"
    assert refusal(seal(comps, "wvp-0.1"), trust=TRUST) == (
        "DECISION_MISMATCH",
        "the decision recomputed from the package is CONTRADICTED, with conditions or commitments that differ from decision.json")


# Issuer signatures, after reproduction.


def test_issuer_signatures(package):
    bad = edited(package)
    bad["signatures"] = [issuer_signature(package, scheme="ed25519")]
    assert refusal(bad, trust=TRUST) == ("ISSUER_SIGNATURE_INVALID", "the issuer signature by key iss1 does not count under the registry")
    # Signed over the wvp-0.2 domain: does not count for a wvp-0.1 decision.
    other = edited(package)
    other["manifest"]["protocol"] = "wvp-0.2"
    wrong_domain = edited(package)
    wrong_domain["signatures"] = [issuer_signature(other)]
    assert refusal(wrong_domain, trust=TRUST)[0] == "ISSUER_SIGNATURE_INVALID"
    # An unknown key after a good one.
    two = edited(package)
    two["signatures"].append(issuer_signature(package, keyId="nobody"))
    assert refusal(two, trust=TRUST) == ("ISSUER_SIGNATURE_INVALID", "the issuer signature by key nobody does not count under the registry")
    # The evaluation's tenant decides which keys count.
    foreign = Key(n=2, key_id="iss1", tenant="other", sources=["wvp-decision"])
    assert refusal(package, trust=trust(SHOP_KEY, foreign))[0] == "ISSUER_SIGNATURE_INVALID"


def test_reproduction_before_issuer_signatures(package):
    decision = edited(package["files"][2]["content"])
    decision["decision"] = "UNDETERMINED"
    # The old signature no longer covers the decision; the mismatch is reported first.
    assert refusal(with_component(package, "decision.json", decision), trust=TRUST)[0] == "DECISION_MISMATCH"


# Hostile content never crashes.


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    content=st.recursive(
        st.none() | st.booleans() | st.integers(-3, 3) | st.sampled_from(["", "Shipped", OCCURRED_AT, SHOP]),
        lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.sampled_from(["value", "at", "from", "to", "subject", "a"]), inner, max_size=3),
        max_leaves=12,
    ),
    where=st.sampled_from([
        ("claim.json", "outcome"), ("claim.json", "subject"), ("contract.json", "expectedOutcome"),
        ("contract.json", "subject"), ("decision.json", "conditions"), ("decision.json", "commitments"),
        ("decision.json", "decision"), ("body", "transition"), ("body", "subject"),
    ]),
)
def test_any_member_content_is_judged(package, content, where):
    comps = {f["path"]: edited(f["content"]) for f in package["files"]}
    path, name = where
    if path == "body":
        comps["evidence/bodies.json"][0]["body"]["record"]["fields"][name] = content
    else:
        comps[path][name] = content
    out = verify(seal(comps, "wvp-0.1"), trust=TRUST)
    assert out["outcome"] in ("refused", "complete"), out


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_byte_mutations_never_crash(package, data):
    text = bytearray(enc(package))
    for _ in range(data.draw(st.integers(1, 3))):
        i = data.draw(st.integers(0, len(text) - 1))
        if data.draw(st.booleans()):
            text[i] = data.draw(st.sampled_from(b'{}[]",:0a \\'))
        else:
            del text[i]
    for kw in [{}, {"trust": TRUST}]:
        try:
            out = json.loads(tarnwell.verify(bytes(text), **kw))
        except tarnwell.NativeError as e:
            assert e.args[0] == "RESOURCE_LIMIT"
            continue
        assert out["outcome"] in ("complete", "incomplete", "refused")
