"""explain_contract: the rule, path and message of every refusal, the reasons
for every requirement's value, agreement with evaluate_contract, and
explanations of UNKNOWN that say what would decide it."""

import copy
import json
import re
from pathlib import Path

import pytest
from hypothesis import HealthCheck, assume, given, settings

import tarnwell
from contract_builders import (
    BOOL, F, F2, INT, ORDER, T, T2, TEXT, TIME, and_, cmp, contract, decimal, done, enc, env, exists, fact, fld, forall,
    inp, lit, money, not_, optional, or_, order, param, pparam, req, run,
)
from test_contract_check import ACCEPTED, ILL_FORMED, MALFORMED as CONTRACT_MALFORMED, base as base_contract
from test_contract_check import changed as changed_contract, delitem, setitem
from test_contract_environment import MALFORMED as ENVIRONMENT_MALFORMED, NONCONFORMING
from test_contract_environment import base as base_environment, changed as changed_environment, the_contract
from test_contract_evaluate import cases

ROOT = Path(__file__).resolve().parent.parent


def explain(c, e=None):
    return json.loads(tarnwell.explain_contract(enc(c), None if e is None else enc(e)))


def nested(n):
    p = T
    for i in range(n):
        p = exists(f"v{i}", "order", p)
    return p


def nots(n):
    p = T
    for _ in range(n):
        p = not_(p)
    return p


def typed(p):
    return contract(p, inputs={"n": INT, "s": TEXT, "b": BOOL, "t": TIME})


def field_cmp(var, name):
    return contract(exists("o", "order", cmp("eq", fld(var, name), lit("1"))))


def kind(key, **fields):
    return {"k": {"key": key, "fields": fields}}


# One case per rule of the contract check: (rule, contract, path).
CONTRACT_RULES = [
    ("not-an-object", [1], ""),
    ("not-a-string", changed_contract(setitem(["language"], 1)), "language"),
    ("not-an-array", changed_contract(setitem(["requires"], {})), "requires"),
    ("missing-member", changed_contract(delitem(["policy"])), ""),
    ("unknown-member", changed_contract(setitem(["extra"], 1)), "extra"),
    ("unknown-conflict-policy", changed_contract(setitem(["evidence", "conflicts"], "newest")), "evidence.conflicts"),
    ("unknown-type", changed_contract(setitem(["inputs", "minimum"], {"type": "float"})), "inputs.minimum.type"),
    ("scale-not-int32", changed_contract(setitem(["inputs", "minimum"], decimal(2**31))), "inputs.minimum.scale"),
    ("optional-not-true", changed_contract(setitem(["kinds", "order", "fields", "note", "optional"], False)),
     "kinds.order.fields.note.optional"),
    ("literal-spelling", changed_contract(setitem(["policy", "limit", "value"], "05")), "policy.limit.value"),
    ("predicate-too-deep", contract(nots(65)), "requires[0].predicate" + ".not" * 65),
    ("unknown-predicate", contract({"nand": []}), "requires[0].predicate"),
    ("unknown-operator", contract(cmp("lte", lit("1"), lit("1"))), "requires[0].predicate.cmp"),
    ("unknown-operand", contract(cmp("eq", lit("1"), {"value": "1"})), "requires[0].predicate.right"),
    ("unsupported-language", contract(language="work-contract-2"), "language"),
    ("unsupported-semantics", contract(semantics="kleene-2"), "evaluation.semantics"),
    ("name-spelling", contract(id="1st"), "identity.id"),
    ("version-spelling", contract(version="-1"), "identity.version"),
    ("scale-range", contract(inputs={"x": decimal(19)}), "inputs.x.scale"),
    ("currency-spelling", contract(inputs={"x": money(2, "usd")}), "inputs.x.currency"),
    ("kind-without-fields", contract(kinds=kind([])), "kinds.k.fields"),
    ("empty-key", contract(kinds=kind([], id=TEXT)), "kinds.k.key"),
    ("repeated-key-field", contract(kinds=kind(["id", "n", "id"], id=TEXT, n=INT)), "kinds.k.key[2]"),
    ("undeclared-key-field", contract(kinds=kind(["no"], id=TEXT)), "kinds.k.key[0]"),
    ("optional-key-field", contract(kinds=kind(["id"], id=optional(TEXT))), "kinds.k.key[0]"),
    ("missing-sources", contract(sources={}), "evidence.sources"),
    ("sources-of-undeclared-kind", contract(sources={"order": ["erp"], "other": ["erp"]}), "evidence.sources.other"),
    ("empty-sources", contract(sources={"order": []}), "evidence.sources.order"),
    ("repeated-source", contract(sources={"order": ["erp", "crm", "erp"]}), "evidence.sources.order[2]"),
    ("undeclared-cutoff", contract(cutoff="deadline"), "evaluation.cutoff"),
    ("cutoff-not-time", contract(inputs={"n": INT}, cutoff="n"), "evaluation.cutoff"),
    ("no-requirements", contract(requires=[]), "requires"),
    ("too-many-requirements", contract(requires=[req(f"r{i:03d}", T) for i in range(65)]), "requires"),
    ("requirement-order", contract(requires=[req("b", T), req("a", T2)]), "requires[1].id"),
    ("too-many-nodes", contract(and_(*[T] * 255), and_(*[T] * 256)), "requires"),
    ("quantifiers-too-deep", contract(T, nested(4)), "requires[1].predicate"),
    ("empty-junction", contract(and_(T, or_())), "requires[0].predicate.and[1]"),
    ("shadowed-variable", contract(exists("o", "order", forall("o", "order", T))), "requires[0].predicate.where.forall"),
    ("undeclared-kind", contract(exists("o", "item", T)), "requires[0].predicate.in"),
    ("undeclared-input", typed(cmp("eq", inp("n"), inp("m"))), "requires[0].predicate.right.input"),
    ("undeclared-param", typed(cmp("eq", param("p"), inp("n"))), "requires[0].predicate.left.param"),
    ("unbound-variable", field_cmp("p", "amount"), "requires[0].predicate.where.left.var"),
    ("undeclared-field", field_cmp("o", "price"), "requires[0].predicate.where.left.field"),
    ("type-mismatch", typed(not_(cmp("eq", inp("n"), inp("t")))), "requires[0].predicate.not"),
    ("unordered-comparison", typed(cmp("lt", inp("s"), lit("a", TEXT))), "requires[0].predicate.cmp"),
    ("contradictory-and", contract(and_(T, F, not_(T))), "requires[0].predicate.and[2]"),
    ("contradictory-requirements", contract(T2, not_(T2)), "requires[1].predicate"),
]

CONTRACT_CODES = {rule: "CONTRACT_MALFORMED" for rule in (
    "not-an-object", "not-a-string", "not-an-array", "missing-member", "unknown-member", "unknown-conflict-policy",
    "unknown-type", "scale-not-int32", "optional-not-true", "literal-spelling", "predicate-too-deep",
    "unknown-predicate", "unknown-operator", "unknown-operand")}


def environment_case(edit):
    return the_contract(), changed_environment(edit)


def many_facts(e):
    e["facts"] = [fact(f"f{i:05d}", "nobody") for i in range(10001)]


# One case per rule of the environment reader, and the work limit: (rule, code, (contract, environment), path).
ENVIRONMENT_RULES = [
    ("not-an-object", "ENVIRONMENT_MALFORMED", (the_contract(), []), ""),
    ("not-a-string", "ENVIRONMENT_MALFORMED", environment_case(lambda e: e["facts"][1].update(kind=1)), "facts[1].kind"),
    ("not-an-array", "ENVIRONMENT_MALFORMED", environment_case(setitem(["facts"], {})), "facts"),
    ("missing-member", "ENVIRONMENT_MALFORMED", environment_case(delitem(["complete"])), ""),
    ("unknown-member", "ENVIRONMENT_MALFORMED", environment_case(setitem(["extra"], [])), "extra"),
    ("name-spelling", "ENVIRONMENT_MALFORMED", environment_case(lambda e: e["facts"][1].update(id="f 2")), "facts[1].id"),
    ("too-many-facts", "ENVIRONMENT_MALFORMED", environment_case(many_facts), "facts"),
    ("fact-order", "ENVIRONMENT_MALFORMED", environment_case(lambda e: e["facts"][1].update(id="a")), "facts[1].id"),
    ("as-of-spelling", "ENVIRONMENT_MALFORMED", environment_case(lambda e: e["complete"][0].update(asOf="0100")),
     "complete[0].asOf"),
    ("completeness-order", "ENVIRONMENT_MALFORMED", environment_case(lambda e: e["complete"].reverse()), "complete[1]"),
    ("undeclared-input", "ENVIRONMENT_NONCONFORMING", environment_case(setitem(["inputs", "maximum"], "1")),
     "inputs.maximum"),
    ("missing-input", "ENVIRONMENT_NONCONFORMING", environment_case(delitem(["inputs", "minimum"])), "inputs"),
    ("value-spelling", "ENVIRONMENT_NONCONFORMING", environment_case(setitem(["inputs", "minimum"], 5)),
     "inputs.minimum"),
    ("undeclared-field", "ENVIRONMENT_NONCONFORMING",
     environment_case(lambda e: e["facts"][0]["fields"].update(colour="red")), "facts[0].fields.colour"),
    ("missing-field", "ENVIRONMENT_NONCONFORMING", environment_case(lambda e: e["facts"][0]["fields"].pop("amount")),
     "facts[0].fields"),
    ("work-limit", "WORK_LIMIT",
     (contract(and_(*[nested(3)] * 2)), env(facts=[order(f"f{i:03d}") for i in range(200)])), "facts"),
]


@pytest.mark.parametrize("rule, c, path", CONTRACT_RULES, ids=[r[0] for r in CONTRACT_RULES])
def test_each_contract_rule(rule, c, path):
    code = CONTRACT_CODES.get(rule, "CONTRACT_ILL_FORMED")
    out = explain(c)
    assert (out["refused"], out["rule"], out["path"]) == (code, rule, path), out
    assert out["message"] and "\n" not in out["message"]
    assert explain(c, env()) == out
    # The module functions say exactly what they said before.
    assert tarnwell.evaluate_contract(enc(c), enc(env())) == '{"refused":"%s"}' % code
    with pytest.raises(tarnwell.NativeError) as info:
        tarnwell.contract_summary(enc(c))
    assert info.value.args == (code, "the contract was refused")


@pytest.mark.parametrize("rule, code, case, path", ENVIRONMENT_RULES, ids=[r[0] for r in ENVIRONMENT_RULES])
def test_each_environment_rule(rule, code, case, path):
    c, e = case
    out = explain(c, e)
    assert (out["refused"], out["rule"], out["path"]) == (code, rule, path), out
    assert out["message"] and "\n" not in out["message"]
    assert tarnwell.evaluate_contract(enc(c), enc(e)) == '{"refused":"%s"}' % code


def documented_rules():
    text = (ROOT / "docs" / "contract.md").read_text()
    rules = text.split("## Why a document is refused: rules")[1].split("\n## ")[0]
    return re.findall(r"^\| `([a-z0-9-]+)` \|", rules, re.M)


def test_every_rule_has_a_case_and_a_line_in_the_docs():
    header = (ROOT / "src" / "contract" / "reason.h").read_text()
    names = re.findall(r'"([a-z0-9-]+)"', header.split("kRuleNames[] = {")[1].split("};")[0])
    documented = documented_rules()
    assert documented == names  # the same rules, in the header's order
    tested = {r[0] for r in CONTRACT_RULES} | {r[0] for r in ENVIRONMENT_RULES}
    assert tested == set(names)


@pytest.mark.parametrize("edit", CONTRACT_MALFORMED.values(), ids=CONTRACT_MALFORMED.keys())
def test_shape_refusals_name_a_shape_rule(edit):
    out = explain(changed_contract(edit))
    assert out["refused"] == "CONTRACT_MALFORMED" and out["rule"] in CONTRACT_CODES


@pytest.mark.parametrize("make", ILL_FORMED.values(), ids=ILL_FORMED.keys())
def test_static_refusals_name_a_static_rule(make):
    out = explain(make())
    assert out["refused"] == "CONTRACT_ILL_FORMED" and out["rule"] not in CONTRACT_CODES, out


@pytest.mark.parametrize("edit", {**ENVIRONMENT_MALFORMED, **NONCONFORMING}.values(),
                         ids={**ENVIRONMENT_MALFORMED, **NONCONFORMING}.keys())
def test_environment_refusals_agree_with_the_module(edit):
    c, e = the_contract(), changed_environment(edit)
    assert explain(c, e)["refused"] == run(c, e)["refused"]


def test_paths_quote_names_that_are_not_plain():
    c = contract(inputs={"due date": INT})
    assert explain(c)["path"] == 'inputs["due date"]'
    c = contract(kinds={"k": {"key": ["id"], "fields": {"id": TEXT, "\u00e9\"\n": INT}}})
    assert explain(c)["path"] == 'kinds.k.fields["\u00e9\\"\\n"]'
    # A long name is cut in messages and paths, which stay one line.
    out = explain(contract(id="x" * 5000 + "\u00e9"))
    assert len(out["message"]) < 300 and out["message"].startswith('"xxx')


def test_summary_of_a_well_formed_contract():
    c = base_contract()
    assert explain(c) == {
        "id": "c1", "version": "1.0", "requirements": ["r01"], "inputs": ["deadline", "minimum"], "kinds": ["order"],
        "nodes": 2, "quantifierDepth": 1, "mostFacts": 10000,
    }
    # Ten million units of work: 512 nodes, quantifiers 3 deep, at most 26 facts.
    deep = contract(and_(*[nested(3)] * 127, T, T2, F2))
    assert explain(deep)["mostFacts"] == 26
    assert explain(deep, env(facts=[order(f"f{i:02d}") for i in range(27)]))["refused"] == "WORK_LIMIT"


# ---- explanations of values ---------------------------------------------

def reasons(c, e):
    out = explain(c, e)
    assert "refused" not in out, out
    return [(r["value"], r["reasons"]) for r in out["requirements"]]


ORDERS = [order("f1", amount="7"), order("f2", amount="3", note="x")]
AMOUNT_AT_LEAST_5 = cmp("ge", fld("o", "amount"), lit("5"))


def test_false_comparisons_name_facts_and_values():
    c = contract(forall("o", "order", AMOUNT_AT_LEAST_5))
    [(value, [r])] = reasons(c, env(facts=ORDERS))
    assert value == "FALSE" and r["reason"] == "counterexample" and (r["count"], r["of"]) == (1, 2)
    [example] = r["examples"]
    assert example["fact"] == "f2"
    [leaf] = example["reasons"]
    assert leaf == {
        "reason": "comparison", "path": "requires[0].predicate.holds", "cmp": "ge", "value": "FALSE",
        "left": {"var": "o", "field": "amount", "fact": "f2", "value": "3"}, "right": {"value": "5"},
        "message": "o.amount of fact f2 (3) is not at least 5",
    }
    assert r["message"] == "o in order: fact f2 does not satisfy the condition"


def test_true_quantifiers_name_their_witnesses():
    c = contract(exists("o", "order", AMOUNT_AT_LEAST_5), forall("o", "order", cmp("ge", fld("o", "amount"), lit("1"))))
    [(v1, [witness]), (v2, [all_hold])] = reasons(c, env(facts=ORDERS, complete=[done()]))
    assert (v1, witness["reason"], witness["count"]) == ("TRUE", "witness", 1)
    assert [x["fact"] for x in witness["examples"]] == ["f1"]
    assert (v2, all_hold["reason"], all_hold["count"]) == ("TRUE", "all-hold", 2)
    assert [x["fact"] for x in all_hold["examples"]] == ["f1", "f2"]


def test_and_and_or_keep_only_what_decides():
    c = contract(and_(T, F2, F), or_(F, T2, T))
    [(v1, [r1]), (v2, [r2])] = reasons(c, env())
    assert (v1, r1["path"], r1["value"]) == ("FALSE", "requires[0].predicate.and[1]", "FALSE")
    assert (v2, r2["path"], r2["value"]) == ("TRUE", "requires[1].predicate.or[1]", "TRUE")
    # A negation is explained by what it negates.
    [(value, [r])] = reasons(contract(not_(T)), env())
    assert value == "FALSE" and r["value"] == "TRUE" and r["message"] == "1 is equal to 1"


def test_examples_are_limited_and_counted():
    facts = [order(f"f{i}", amount=str(i)) for i in range(10)]
    [(value, [r])] = reasons(contract(exists("o", "order", AMOUNT_AT_LEAST_5)), env(facts=facts))
    assert value == "TRUE" and (r["count"], r["of"]) == (5, 10)
    assert [x["fact"] for x in r["examples"]] == ["f5", "f6", "f7"]


def test_unknown_names_what_would_decide_it():
    kinds = {"order": ORDER, "ship": {"key": ["id"], "fields": {"id": TEXT}}}
    c = contract(
        exists("o", "order", cmp("eq", fld("o", "note"), lit("x", TEXT))),
        exists("s", "ship", T),
        kinds=kinds, inputs={"cut": TIME}, cutoff="cut",
    )
    e = env(inputs={"cut": "100"}, facts=[order("f1", amount="7"), order("f3", key="k", amount="1"),
                                          order("f4", key="k", amount="2", source="crm")],
            complete=[done("order", "erp", "99")])
    [(v1, r1), (v2, r2)] = reasons(c, e)
    assert v1 == v2 == "UNKNOWN"
    assert [(r["reason"], r.get("fact"), r.get("facts")) for r in r1] == [
        ("missing-field", "f1", None), ("incomplete", None, None), ("conflict", None, ["f3", "f4"])]
    assert r1[0]["field"] == "note" and r1[0]["path"] == "requires[0].predicate.where.left"
    assert r1[1]["sources"] == ["erp", "crm"] and r1[1]["asOf"] == "100"
    assert "from erp or crm, as of 100 or later" in r1[1]["message"]
    [no_facts] = r2
    assert no_facts["reason"] == "no-facts" and no_facts["kind"] == "ship"


def test_unknown_reasons_are_given_once():
    # The same missing field read by two comparisons and under two quantifiers.
    note = cmp("eq", fld("o", "note"), lit("x", TEXT))
    c = contract(and_(exists("o", "order", or_(note, not_(note))), forall("o", "order", note)))
    [(value, rs)] = reasons(c, env(facts=[order("f1"), order("f2")], complete=[done()]))
    assert value == "UNKNOWN"
    assert [(r["reason"], r["fact"]) for r in rs] == [("missing-field", "f1"), ("missing-field", "f2")]


def test_unknown_reasons_are_limited():
    note = cmp("eq", fld("o", "note"), lit("x", TEXT))
    facts = [order(f"f{i:03d}") for i in range(150)]
    [(value, rs)] = reasons(contract(forall("o", "order", note)), env(facts=facts, complete=[done()]))
    assert value == "UNKNOWN" and len(rs) == 101
    assert [r["fact"] for r in rs[:100]] == [f["id"] for f in facts[:100]]
    assert rs[100]["reason"] == "more" and "at most 100" in rs[100]["message"]


def test_result_members_are_evaluate_contracts():
    c = base_contract()
    e = env(inputs={"minimum": "5", "deadline": "1"}, facts=ORDERS + [fact("g1", "x", "other")])
    out = explain(c, e)
    plain = run(c, e)
    assert {k: v for k, v in out.items() if k != "requirements"} == {k: v for k, v in plain.items() if k != "requirements"}


# ---- against evaluate_contract --------------------------------------------

def without_reasons(out):
    if "requirements" in out:
        out["requirements"] = [{"id": r["id"], "value": r["value"]} for r in out["requirements"]]
    return out


def agree(c, e):
    out = explain(c, e)
    plain = run(c, e)
    if "refused" in plain:
        assert out["refused"] == plain["refused"]
    else:
        assert without_reasons(out) == plain


def corpus():
    pairs = []
    for path in sorted((ROOT / "fuzz" / "corpus" / "contract").glob("*.json")):
        c, e = path.read_bytes().split(b"\0")
        pairs.append(pytest.param(c, e, id=path.name))
    for name, make in ACCEPTED.items():
        pairs.append(pytest.param(make(), env(facts=ORDERS, complete=[done()]), id=name))
    demo = ROOT / "examples" / "demo"
    parts = json.loads((demo / "parts.json").read_bytes())
    pairs.append(pytest.param(parts["contract"], env(inputs=parts["claim"]["inputs"]), id="demo"))
    return pairs


@pytest.mark.parametrize("c, e", corpus())
def test_values_agree_over_the_corpora(c, e):
    agree(c, e)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases())
def test_values_agree_over_generated_cases(case):
    agree(*case)


# ---- actionable: supplying what an UNKNOWN names decides it ----------------

SUPPLY = {"text": "x", "bool": True}  # any other type: "0"


def supplied(c, e, rs):
    """The environment with what the reasons name: missing fields, completeness, conflicts removed."""
    e = copy.deepcopy(e)
    sources = c["evidence"]["sources"]
    cutoff = c["evaluation"].get("cutoff")
    admitted = [f for f in e["facts"] if f["source"] in sources.get(f["kind"], [])]
    for r in rs:
        if r["reason"] == "missing-field":
            named = next(f for f in admitted if f["id"] == r["fact"])
            value = SUPPLY.get(c["kinds"][r["kind"]]["fields"][r["field"]]["type"], "0")
            # Facts identical to the named one stand with it (one kept fact for all).
            for f in [f for f in admitted if f["kind"] == r["kind"] and f["fields"] == named["fields"]]:
                f["fields"] = {**f["fields"], r["field"]: value}
        elif r["reason"] in ("incomplete", "no-facts"):
            as_of = e["inputs"][cutoff] if cutoff else "0"
            entries = {(x["kind"], x["source"]): x for x in e["complete"]}
            entries[(r["kind"], r["sources"][0])] = done(r["kind"], r["sources"][0], as_of)
            e["complete"] = [entries[k] for k in sorted(entries)]
        elif r["reason"] == "conflict":
            e["facts"] = [f for f in e["facts"] if f["id"] not in r["facts"]]
        else:
            raise AssertionError(f"an UNKNOWN reason that names nothing to supply: {r}")
    return e


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases())
def test_supplying_what_an_unknown_names_decides_it(case):
    c, e = case
    out = explain(c, e)
    assume("refused" not in out)
    for i, r in enumerate(out["requirements"]):
        if r["value"] != "UNKNOWN":
            continue
        assert r["reasons"], r
        after = run(c, supplied(c, e, r["reasons"]))
        assert after["requirements"][i]["value"] in ("TRUE", "FALSE"), (r, after)
