"""assemble_package and attach_issuer_signature: the parts' checks and their
messages, the assembled package against the independent builder of
package_builder (byte for byte), refusals named exactly as verify names them
for the same package, and attaching signatures after the existing ones."""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarnwell
import contract_builders as cb
from builders import Key, canonical, sign
from package_builder import (
    EVIDENCE_KEY,
    ISSUER_KEY,
    PACKAGE_UUID,
    Draft,
    Evidence,
    complete_body,
    decision_input,
    enc,
    issuer_signature,
    order,
    seal,
    trust,
    uuid,
)

TRUST = trust()
SECOND_ISSUER = Key(n=3, key_id="iss2", sources=["wvp-decision"])
TRUST3 = trust(EVIDENCE_KEY, ISSUER_KEY, SECOND_ISSUER)
REFUSED = "the package, would be refused under the registry given: "
REPO = Path(__file__).resolve().parent.parent


def parts_of(draft: Draft, order_of: list[Evidence] | None = None) -> dict:
    """The parts that describe draft, evidence in the order given."""
    return {
        "tenant": draft.tenant,
        "claim": {
            "id": draft.claim_id,
            "claimant": draft.claimant,
            "submittedAt": draft.submitted_at,
            "inputs": draft.claim_inputs,
        },
        "contract": draft.contract,
        "evidence": [{"statement": e.signed(), "body": e.body} for e in (order_of or draft.evidence)],
        "evaluation": {
            "packageId": PACKAGE_UUID,
            "ingestedAt": draft.ingested_at,
            "assembledAt": draft.assembled_at,
            "evaluatedAt": draft.evaluated_at,
        },
    }


def assemble(parts, registry=TRUST):
    data = parts if isinstance(parts, bytes) else canonical(parts)
    return tarnwell.assemble_package(data, registry)


def native_error(call):
    with pytest.raises(tarnwell.NativeError) as e:
        call()
    return e.value.args


@pytest.fixture(scope="module")
def assembled():
    return assemble(parts_of(Draft(evidence=[order(1), order(2, amount="3", source="crm")])))


# The assembled package.


def test_same_as_the_independent_builder():
    evidence = [order(3), order(1, amount="5"), Evidence(uuid(2), complete_body(as_of="100"))]
    draft = Draft(evidence=evidence, claim_inputs={})
    package, report = assemble(parts_of(draft))
    # Entries in any order give the package the builder writes, whose
    # components list the evidence in ascending identifier order.
    assert package == enc(seal(draft.components()))
    doc = json.loads(package)
    assert doc["files"][0]["content"]["evidence"] == [uuid(1), uuid(2), uuid(3)]
    assert doc["signatures"] == []
    assert json.loads(report)["outcome"] == "complete"
    for shuffle in range(3):
        mixed = evidence[:]
        random.Random(shuffle).shuffle(mixed)
        assert assemble(parts_of(draft, mixed))[0] == package


def test_twice_byte_identical_and_verify_agrees(assembled):
    package, report = assembled
    again = assemble(parts_of(Draft(evidence=[order(1), order(2, amount="3", source="crm")])))
    assert again == assembled
    assert isinstance(package, bytes) and isinstance(report, str)
    assert tarnwell.verify(package, trust=TRUST) == report
    assert tarnwell.canonicalize(package) == package
    out = json.loads(report)
    assert out["packageId"] == json.loads(package)["packageId"]
    assert out["properties"]["decisionReproduced"]["decision"] == "SUPPORTED"
    assert out["properties"]["issuerSignature"] == {"status": "absent"}


def test_no_evidence():
    draft = Draft(evidence=[])
    package, report = assemble(parts_of(draft))
    assert package == enc(seal(draft.components()))
    assert json.loads(report)["properties"]["decisionReproduced"]["decision"] == "UNDETERMINED"


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.lists(
        st.tuples(st.integers(1, 40), st.integers(0, 30), st.sampled_from(["erp", "crm"]), st.booleans()),
        max_size=6,
        unique_by=lambda t: t[0],
    ),
    st.randoms(use_true_random=False),
)
def test_matches_the_builder_for_any_evidence(items, rng):
    evidence = [
        order(n, amount=str(amount), source=source)
        if is_record
        else Evidence(uuid(n), complete_body(as_of=str(amount)), source=source)
        for n, amount, source, is_record in items
    ]
    draft = Draft(evidence=evidence)
    rng.shuffle(evidence)
    package, report = assemble(parts_of(draft, evidence))
    assert package == enc(seal(draft.components()))
    assert tarnwell.verify(package, trust=TRUST) == report


# The parts: what is checked, in order, with its message.


def without(path: str, value=None, drop=True):
    parts = parts_of(Draft())
    *head, last = path.split(".")
    target = parts
    for key in head:
        target = target[key]
    if drop:
        del target[last]
    else:
        target[last] = value
    return parts


@pytest.mark.parametrize(
    "parts, message",
    [
        (without("contract"), "there is no contract"),
        (without("evidence"), "evidence is not a list"),
        (without("evidence", {}, drop=False), "evidence is not a list"),
        (without("evidence", None, drop=False), "evidence is not a list"),
        (without("claim.inputs"), "claim.inputs is missing"),
        (without("claim", [], drop=False), "claim.inputs is missing"),
        (without("claim.submittedAt", 1714564800, drop=False), "claim.submittedAt is not text"),
        (without("tenant"), "tenant is not text"),
        (without("claim.id", {"value": uuid(1)}, drop=False), "claim.id is not text"),
        (without("claim.claimant"), "claim.claimant is not text"),
        (without("evaluation.packageId", None, drop=False), "evaluation.packageId is not text"),
        (without("evaluation.ingestedAt"), "evaluation.ingestedAt is not text"),
        (without("evaluation.assembledAt", True, drop=False), "evaluation.assembledAt is not text"),
        (without("evaluation"), "evaluation.packageId is not text"),
        (without("evaluation.evaluatedAt"), "evaluation.evaluatedAt is not text"),
        ([], "evidence is not a list"),
    ],
)
def test_parts_errors(parts, message):
    assert native_error(lambda: assemble(parts)) == ("ASSEMBLY_INPUT", message)


def test_parts_checked_in_order():
    parts = parts_of(Draft())
    for key in ["evidence", "contract"]:
        del parts[key]
    assert native_error(lambda: assemble(parts))[1] == "evidence is not a list"
    parts = parts_of(Draft())
    del parts["contract"], parts["claim"]["inputs"]
    assert native_error(lambda: assemble(parts))[1] == "there is no contract"
    parts = parts_of(Draft())
    del parts["claim"]["inputs"], parts["tenant"]
    assert native_error(lambda: assemble(parts))[1] == "claim.inputs is missing"
    # A null contract is present (and then refused as a contract).
    parts = parts_of(Draft())
    parts["contract"] = None
    assert native_error(lambda: assemble(parts)) == (
        "ASSEMBLY_INPUT", "contract.json is not a well-formed work-contract-1 contract (CONTRACT_MALFORMED)")


def entry_parts(change):
    parts = parts_of(Draft(evidence=[order(1), order(2)]))
    change(parts["evidence"])
    return parts


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda ev: ev.__setitem__(1, []), "evidence[1] is not an object"),
        (lambda ev: ev[0].pop("body"), 'evidence[0] does not have exactly the members ["body", "statement"]'),
        (lambda ev: ev[1].update(extra=1), 'evidence[1] does not have exactly the members ["body", "statement"]'),
        (lambda ev: ev[1]["statement"]["statement"]["id"].update(value="X"), "evidence[1].statement.statement.id"),
        (lambda ev: ev[0]["statement"].pop("signature"), "evidence[0].statement"),
    ],
)
def test_entry_errors_name_the_entry_as_given(change, message):
    code, detail = native_error(lambda: assemble(entry_parts(change)))
    assert code == "ASSEMBLY_INPUT"
    assert detail.startswith(message), detail


@pytest.mark.parametrize(
    "body, problem",
    [
        ({"other": 1}, ' does not have exactly the members ["complete"]'),
        ("x", " is not an object"),
        ({"record": {"kind": "order"}}, '.record does not have exactly the members ["fields", "kind"]'),
        ({"complete": {"kind": "order"}}, '.complete does not have exactly the members ["asOf", "kind"]'),
    ],
)
def test_body_errors_are_found_by_the_draft_readers(body, problem):
    # The entry given first holds the greater identifier: it is the draft's second.
    draft = Draft(evidence=[order(1), order(2)])
    parts = parts_of(draft, order_of=draft.evidence[::-1])
    parts["evidence"][0]["body"] = body
    assert native_error(lambda: assemble(parts)) == (
        "ASSEMBLY_INPUT",
        "the draft is not well formed: evidence/bodies.json[1].body" + problem,
    )


@pytest.mark.parametrize(
    "path, value, message",
    [
        ("claim.id", "C1A1C1A1-0000-4000-8000-000000000001", "claim.json.id"),
        ("claim.claimant", "someone", "claim.json.claimant"),
        ("claim.submittedAt", "yesterday", "claim.json.submittedAt"),
        ("evaluation.packageId", "", "inputs.json.packageId"),
        ("evaluation.evaluatedAt", "2024-05-04", "inputs.json.evaluatedAt"),
    ],
)
def test_draft_not_well_formed(path, value, message):
    code, detail = native_error(lambda: assemble(without(path, value, drop=False)))
    assert code == "ASSEMBLY_INPUT"
    assert detail.startswith("the draft is not well formed: " + message + ".value is not "), detail


@pytest.mark.parametrize(
    "contract, code",
    [({"language": "work-contract-1"}, "CONTRACT_MALFORMED"), (cb.contract(cb.inp("nope")), None)],
)
def test_contract_not_well_formed(contract, code):
    expected = cb.check_code(contract)
    assert expected is not None and (code is None or expected == code)
    parts = parts_of(Draft())
    parts["contract"] = contract
    assert native_error(lambda: assemble(parts)) == (
        "ASSEMBLY_INPUT", f"contract.json is not a well-formed work-contract-1 contract ({expected})")


def test_argument_errors():
    parts = canonical(parts_of(Draft()))
    with pytest.raises(TypeError, match="'parts'"):
        tarnwell.assemble_package(parts.decode(), TRUST)
    with pytest.raises(TypeError, match="'trust'"):
        tarnwell.assemble_package(parts, None)
    with pytest.raises(TypeError):
        tarnwell.assemble_package(parts)
    assert tarnwell.assemble_package(parts=parts, trust=TRUST) == tarnwell.assemble_package(parts, TRUST)
    # The registry is read first, the parts then.
    assert native_error(lambda: tarnwell.assemble_package(b"{", b"{}"))[0] == "TRUST_REGISTRY"
    assert native_error(lambda: tarnwell.assemble_package(b"{", TRUST)) == (
        "ASSEMBLY_INPUT", "package parts: unexpected end of input at byte 1")
    assert native_error(lambda: tarnwell.assemble_package(b"[" * 129 + b"]" * 129, TRUST)) == (
        "RESOURCE_LIMIT", "package parts: nested deeper than 128 levels")


def test_package_over_the_limits_is_a_resource_limit():
    # Parts within the reader's depth make a package three levels deeper.
    deep = {}
    for _ in range(124):
        deep = {"a": deep}
    parts = parts_of(Draft())
    parts["claim"]["inputs"] = deep
    code, message = native_error(lambda: assemble(parts))
    assert code == "RESOURCE_LIMIT"
    assert message.endswith("nested deeper than 128 levels"), message


# Packages the verifier refuses: the refusal verify gives for the same package.


OTHER_TENANT_KEY = Key(n=5, key_id="other", tenant="other", sources=["erp"])
STRANGER = Key(n=6, key_id="stranger", sources=["erp"])


@pytest.mark.parametrize(
    "draft, code",
    [
        (Draft(evidence=[order(1, key=STRANGER)]), "UNKNOWN_KEY"),
        (Draft(evidence=[order(1, source="billing")]), "SOURCE_NOT_AUTHORIZED"),
        (Draft(evidence=[order(1), order(2, key=OTHER_TENANT_KEY, tenant="other")]), "FOREIGN_TENANT_EVIDENCE"),
        (Draft(evidence=[order(1), order(1, amount="13")]), "DUPLICATE_EVIDENCE_ID"),
        (Draft(evidence=[order(1, observed_at="2024-05-02T00:00:00.001Z")]), "INPUT_MISMATCH"),
        (Draft(assembled_at="2024-05-04T00:00:01Z"), "INPUT_MISMATCH"),
        (Draft(evidence=[Evidence(uuid(1), complete_body(as_of="007"))]), "INPUT_MISMATCH"),
        (Draft(claim_inputs={"x": "1"}), "INPUT_MISMATCH"),
        (Draft(evidence=[order(1, amount=12)]), "INPUT_MISMATCH"),
    ],
)
def test_refused_as_verify_refuses(draft, code):
    registry = trust(EVIDENCE_KEY, ISSUER_KEY, OTHER_TENANT_KEY)
    expected = json.loads(tarnwell.verify(enc(seal(draft.components())), trust=registry))
    assert expected["outcome"] == "refused" and expected["refusal"]["code"] == code
    refusal = expected["refusal"]
    assert native_error(lambda: assemble(parts_of(draft), registry)) == (
        "ASSEMBLY_REFUSED", REFUSED + f"{refusal['code']}: {refusal['detail']}")


def test_refusal_follows_the_registry():
    draft = Draft()
    parts = parts_of(draft)
    code, message = native_error(lambda: assemble(parts, trust(ISSUER_KEY)))
    assert code == "ASSEMBLY_REFUSED" and message.startswith(REFUSED + "UNKNOWN_KEY: ")
    assert assemble(parts, trust(EVIDENCE_KEY))[0] == enc(seal(draft.components()))


# Attaching issuer signatures.


def test_attach_keeps_earlier_signatures_in_front(assembled):
    package, _ = assembled
    first = issuer_signature(json.loads(package))
    one, report1 = tarnwell.attach_issuer_signature(package, first["keyId"], first["encoded"], TRUST3)
    second = issuer_signature(json.loads(package), SECOND_ISSUER)
    two, report2 = tarnwell.attach_issuer_signature(one, second["keyId"], second["encoded"], TRUST3)

    doc = json.loads(two)
    assert doc["signatures"] == [first, second]
    unsigned = json.loads(package)
    for key in ["files", "manifest", "packageCommitment", "packageId"]:
        assert doc[key] == unsigned[key]
    assert two == enc({**unsigned, "signatures": [first, second]})
    assert tarnwell.verify(two, trust=TRUST3) == report2
    assert tarnwell.verify(one, trust=TRUST3) == report1
    out = json.loads(report2)
    assert out["properties"]["issuerSignature"] == {"count": 2, "status": "established"}
    assert out["verifiedIssuerKeys"] == ["iss1", "iss2"]
    assert out["outcome"] == "complete"
    # The same key again is not checked for here: it counts again.
    three, report3 = tarnwell.attach_issuer_signature(two, first["keyId"], first["encoded"], TRUST3)
    assert json.loads(three)["signatures"] == [first, second, first]
    assert json.loads(report3)["properties"]["issuerSignature"]["count"] == 3


@pytest.mark.parametrize(
    "key_id, signer, scheme_note",
    [
        ("ev1", EVIDENCE_KEY, "evidence key, not authorized for wvp-decision"),
        ("nobody", ISSUER_KEY, "no such key"),
        ("iss1", SECOND_ISSUER, "signature by another key"),
    ],
)
def test_attach_signature_that_does_not_count(assembled, key_id, signer, scheme_note):
    package, _ = assembled
    encoded = sign(signer.seed, decision_input(json.loads(package)))
    assert native_error(lambda: tarnwell.attach_issuer_signature(package, key_id, encoded, TRUST3)) == (
        "ASSEMBLY_REFUSED",
        "the signed package, would be refused under the registry given: ISSUER_SIGNATURE_INVALID: "
        f"the issuer signature by key {key_id} does not count under the registry",
    )


def test_attach_bad_encoding(assembled):
    package, _ = assembled
    code, message = native_error(lambda: tarnwell.attach_issuer_signature(package, "iss1", "not base64", TRUST))
    assert code == "ASSEMBLY_REFUSED" and "ISSUER_SIGNATURE_INVALID: " in message


def test_attach_to_a_package_the_verifier_refuses():
    # The frame is sound but the evidence key is unknown to the registry.
    draft = Draft()
    package = seal(draft.components())
    entry = issuer_signature(package)
    code, message = native_error(
        lambda: tarnwell.attach_issuer_signature(enc(package), entry["keyId"], entry["encoded"], trust(ISSUER_KEY)))
    assert code == "ASSEMBLY_REFUSED"
    assert message.startswith("the signed package, would be refused under the registry given: UNKNOWN_KEY: ")


def wvp01(package: bytes) -> bytes:
    doc = json.loads(package)
    doc["manifest"]["protocol"] = "wvp-0.1"
    return enc(seal({f["path"]: f["content"] for f in doc["files"]}, "wvp-0.1"))


@pytest.mark.parametrize(
    "change, message",
    [
        (wvp01, "the package would be refused: UNSUPPORTED_VERSION: the package is wvp-0.1, not wvp-0.2"),
        (lambda p: p + b" ", "the package would be refused: NOT_CANONICAL: "),
        (lambda p: p.replace(b'"packageVersion":2', b'"packageVersion":3'),
         "the package would be refused: UNSUPPORTED_VERSION: manifest.packageVersion is not 2"),
        (lambda p: p.replace(b'"decision":"SUPPORTED"', b'"decision":"CONTRADICTED"'),
         "the package would be refused: COMPONENT_DIGEST: decision.json is not the content its manifest entry commits to"),
        (lambda p: b"[" * 129 + b"]" * 129, "the package exceeds a resource limit: nested deeper than 128 levels"),
        (lambda p: b"", "the package would be refused: NOT_CANONICAL: "),
    ],
)
def test_attach_input_errors(assembled, change, message):
    package, _ = assembled
    entry = issuer_signature(json.loads(package))
    code, detail = native_error(
        lambda: tarnwell.attach_issuer_signature(change(package), entry["keyId"], entry["encoded"], TRUST))
    assert code == "ASSEMBLY_INPUT"
    assert detail.startswith(message), detail


def test_attach_arguments(assembled):
    package, _ = assembled
    entry = issuer_signature(json.loads(package))
    with pytest.raises(TypeError, match="'key_id'"):
        tarnwell.attach_issuer_signature(package, b"iss1", entry["encoded"], TRUST)
    with pytest.raises(TypeError, match="'encoded'"):
        tarnwell.attach_issuer_signature(package, "iss1", None, TRUST)
    with pytest.raises(TypeError, match="'package'"):
        tarnwell.attach_issuer_signature(package.decode(), "iss1", entry["encoded"], TRUST)
    # The registry is read before the package.
    assert native_error(lambda: tarnwell.attach_issuer_signature(b"", "iss1", entry["encoded"], b"{}"))[0] == "TRUST_REGISTRY"
    by_keyword = tarnwell.attach_issuer_signature(package=package, key_id="iss1", encoded=entry["encoded"], trust=TRUST)
    assert by_keyword == tarnwell.attach_issuer_signature(package, "iss1", entry["encoded"], TRUST)


def test_attach_escapes_texts_canonically(assembled):
    package, _ = assembled
    # A key identifier the registry does not hold, with characters that need
    # escapes: refused, and the message names it exactly.
    key_id = 'k"\\\u00e9\n'
    code, message = native_error(lambda: tarnwell.attach_issuer_signature(package, key_id, "AAAA", TRUST))
    assert code == "ASSEMBLY_REFUSED" and f"by key {key_id} does not" in message


# The demo.


def test_demo_runs(tmp_path):
    env = dict(os.environ)
    # The demo imports the tarnwell these tests run against (installed or built in place).
    here = str(Path(tarnwell.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([here, env.get("PYTHONPATH", "")])
    out = subprocess.run(
        [sys.executable, str(REPO / "examples" / "demo.py"), "--write", "--out", str(tmp_path)],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert "outcome: complete" in out.stdout
    written = {p.name for p in tmp_path.iterdir()}
    assert written >= {"registry.json", "contract.json", "parts.json", "package.json", "report.json"}
    package = (tmp_path / "package.json").read_bytes()
    registry = (tmp_path / "registry.json").read_bytes()
    report = (tmp_path / "report.json").read_text()
    assert tarnwell.verify(package, trust=registry, expect_tenant=json.loads(report)["tenant"]) == report
    # The committed files are what the demo writes.
    for name in written:
        assert (REPO / "examples" / "demo" / name).read_bytes() == (tmp_path / name).read_bytes(), name


# Any value anywhere in the parts: raised with an assembly code, or a package
# that verify reports the same way.

JSON = st.recursive(
    st.none() | st.booleans() | st.integers(-10, 10**20) | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=8,
)
PLACES = [
    ("tenant",), ("claim",), ("claim", "id"), ("claim", "inputs"), ("contract",), ("contract", "requires"),
    ("evidence",), ("evidence", 0), ("evidence", 0, "statement"), ("evidence", 0, "body"),
    ("evidence", 1, "statement", "statement", "id"), ("evaluation", "ingestedAt"), ("evaluation",),
]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.sampled_from(PLACES), JSON)
def test_any_value_anywhere(place, value):
    parts = parts_of(Draft(evidence=[order(1), order(2)]))
    target = parts
    for key in place[:-1]:
        target = target[key]
    target[place[-1]] = value
    try:
        package, report = assemble(parts)
    except tarnwell.NativeError as e:
        assert e.args[0] in ("ASSEMBLY_INPUT", "ASSEMBLY_REFUSED", "RESOURCE_LIMIT"), e.args
        return
    assert tarnwell.verify(package, trust=TRUST) == report
    assert json.loads(report)["outcome"] == "complete"
