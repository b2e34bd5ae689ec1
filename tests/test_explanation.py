"""Contract explanations as the command line shows them, and what would decide an
UNDETERMINED package in `tarnwell verify`'s summary, in-process."""

from __future__ import annotations

import json
import contract_builders as cb
import package_builder as pb
import tarnwell
from tarnwell.explanation import check_lines, evaluation_lines, package_environment, undetermined_lines
from tarnwell.summary import summary
from tarnwell.verifying import Settings, Task, Worker

TRUST = pb.trust()
KINDS = {
    "order": cb.ORDER,
    "ship": {"key": ["id"], "fields": {"id": cb.TEXT}},
    "item": {"key": ["id"], "fields": {"id": cb.TEXT, "q": cb.INT}},
}
CONTRACT = cb.contract(
    cb.exists("s", "ship", cb.cmp("eq", cb.fld("s", "id"), cb.lit("x", cb.TEXT))),
    cb.forall("o", "order", cb.cmp("eq", cb.fld("o", "note"), cb.lit("ok", cb.TEXT))),
    cb.exists("i", "item", cb.cmp("gt", cb.fld("i", "q"), cb.lit("5"))),
    kinds=KINDS, sources={"order": ["erp"], "ship": ["crm"], "item": ["erp", "crm"]},
)


def undetermined() -> pb.Draft:
    """No ship at all, an order without its optional note, two item records that disagree."""
    evidence = [
        pb.Evidence(pb.uuid(1), pb.record_body("order", id="o1", amount="12")),
        pb.Evidence(pb.uuid(2), pb.complete_body("order", as_of="1714564800")),
        pb.Evidence(pb.uuid(3), pb.record_body("item", id="i1", q="1")),
        pb.Evidence(pb.uuid(4), pb.record_body("item", id="i1", q="2"), source="crm"),
        pb.Evidence(pb.uuid(5), pb.complete_body("item", as_of="1714564800")),
        pb.Evidence(pb.uuid(6), pb.complete_body("order", as_of="100")),
    ]
    return pb.Draft(contract=CONTRACT, evidence=evidence)


DRAFT = undetermined()
PACKAGE = pb.signed_package(DRAFT)
REPORT = pb.verify(PACKAGE, trust=TRUST)


def test_the_package_is_undetermined():
    decided = REPORT["properties"]["decisionReproduced"]
    assert decided["decision"] == "UNDETERMINED"
    assert [r["value"] for r in decided["requirements"]] == ["UNKNOWN"] * 3


def test_the_environment_is_the_builders():
    # The builder writes it independently, and its decision is the verifier's.
    assert package_environment(PACKAGE) == DRAFT.environment()
    evidence = [pb.Evidence(pb.uuid(n), body) for n, body in ((1, pb.record_body("order", id="o1", amount="3")),
                                                              (2, pb.complete_body(as_of="5")),
                                                              (3, pb.complete_body(as_of="9")),
                                                              (4, pb.complete_body(as_of="7")))]
    draft = pb.Draft(evidence=evidence, claim_inputs={})
    assert package_environment(pb.signed_package(draft)) == draft.environment()


def test_summary_says_what_would_decide_each_unknown_requirement():
    text = "\n".join(summary("p.json", REPORT, package=pb.enc(PACKAGE)))
    ids = {n: pb.uuid(n) for n in (1, 3, 4)}
    assert f"""    r01: UNKNOWN
      would be decided by a completeness statement for kind ship from crm (the package holds no record of it)
    r02: UNKNOWN
      would be decided by field note in the order record of evidence {ids[1]} (it is optional and absent)
    r03: UNKNOWN
      would be decided by evidence that settles the conflict between the item records of evidence {ids[3]}, {ids[4]}
""" in text + "\n"
    # Without the package text, or for a decided package, nothing more is said.
    assert "would be decided" not in "\n".join(summary("p.json", REPORT))
    supported = pb.signed_package()
    assert undetermined_lines(pb.verify(supported, trust=TRUST), pb.enc(supported)) == {}


def test_verify_worker_shows_them_in_the_summary_view_only(tmp_path):
    path = tmp_path / "p.json"
    path.write_bytes(pb.enc(PACKAGE))
    shown = Worker(Settings(trust=tarnwell.TrustRegistry(TRUST))).run(Task(str(path)))
    assert shown.out is not None and shown.out.count("would be decided by") == 3
    quiet = Worker(Settings(trust=tarnwell.TrustRegistry(TRUST), view="quiet")).run(Task(str(path)))
    assert quiet.out == f"{path}: complete UNDETERMINED"


def test_nothing_is_said_unless_the_explanation_is_the_reports():
    report = json.loads(json.dumps(REPORT))
    report["properties"]["decisionReproduced"]["requirements"][0]["value"] = "TRUE"
    assert undetermined_lines(report, pb.enc(PACKAGE)) == {}
    assert undetermined_lines(REPORT, b"not json") == {}
    assert undetermined_lines(REPORT, b'{"files": 7}') == {}


def test_check_lines():
    ok = json.loads(tarnwell.explain_contract(cb.enc(CONTRACT)))
    assert check_lines("c.json", ok) == [
        "c.json: well formed",
        "  contract      c1 1.0",
        "  requirements  3 (r01, r02, r03); 6 predicate nodes, quantifiers nested 1 deep",
        "  inputs        none",
        "  kinds         item, order, ship",
        "  work limit    evaluated over at most 10000 facts",
    ]
    bad = json.loads(tarnwell.explain_contract(cb.enc(cb.contract(cb.exists("o", "orders", cb.T)))))
    assert check_lines("c.json", bad) == [
        "c.json: refused: CONTRACT_ILL_FORMED",
        '  requires[0].predicate.in: kind "orders" is not declared [undeclared-kind]',
    ]
    whole = json.loads(tarnwell.explain_contract(b"[]"))
    assert check_lines("c.json", whole)[1] == "  expected an object, found an array [not-an-object]"


def test_evaluation_lines():
    c = cb.contract(pb.BIG_ORDER, cb.exists("o", "order", cb.cmp("eq", cb.fld("o", "note"), cb.lit("x", cb.TEXT))))
    e = cb.env(facts=[cb.order("f1", amount="12"), cb.order("f2", key="k", amount="1"), cb.fact("g", "pos", "order")])
    lines = evaluation_lines(json.loads(tarnwell.explain_contract(cb.enc(c), cb.enc(e))))
    assert lines == [
        "decision UNDETERMINED",
        "  r01: TRUE",
        "    o in order: fact f1 satisfies the condition",
        "      fact f1:",
        "        o.amount of fact f1 (12) is greater than 10",
        "  r02: UNKNOWN",
        "    to decide it:",
        "      fact f1 of kind order does not carry the optional field note (o.note); a value for it would decide this comparison",
        "      fact f2 of kind order does not carry the optional field note (o.note); a value for it would decide this comparison",
        "      kind order is not known to be complete; a completeness entry for it from erp or crm would decide this",
        "ignored facts: g",
    ]
    refused = json.loads(tarnwell.explain_contract(cb.enc(c), b"[]"))
    assert evaluation_lines(refused) == ["refused: ENVIRONMENT_MALFORMED", "  expected an object, found an array [not-an-object]"]
