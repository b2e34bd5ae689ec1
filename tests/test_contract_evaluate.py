"""Three-valued evaluation: Kleene's connectives, quantifiers over complete
and incomplete kinds, conflicts under both policies, the cutoff, the work
limit, the decision, and a comparison with a small reference evaluator."""

import itertools
import json

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import tarnwell
from contract_builders import (
    F, F2, INT, T, T2, TEXT, TIME, and_, cmp, contract, done, enc, env, exists, fact, fld, forall, inp, lit,
    not_, optional, or_, order, refused, req, run, truth,
)

KINDS = {
    "order": {"key": ["id"], "fields": {"id": TEXT, "amount": INT, "note": optional(TEXT)}},
    "ghost": {"key": ["id"], "fields": {"id": TEXT}},
}
# No fact ever has kind ghost and it is never complete: quantifiers over it are UNKNOWN.
U = exists("g", "ghost", T)
U2 = forall("g", "ghost", T)
VALUES = {"T": T, "F": F, "U": U}
ORDER = {"F": 0, "U": 1, "T": 2}
NAME = {"F": "FALSE", "U": "UNKNOWN", "T": "TRUE"}


def k(p, e=None, **kw):
    kw.setdefault("kinds", KINDS)
    return truth(p, e, **kw)


@pytest.mark.parametrize("a, b", list(itertools.product("TFU", repeat=2)))
def test_kleene_connectives(a, b):
    lo = min(a, b, key=ORDER.get)
    hi = max(a, b, key=ORDER.get)
    # Distinct structures for the second operand, so that and(U, U) is two nodes alike.
    second = {"T": T2, "F": F2, "U": U2}[b]
    assert k(and_(VALUES[a], second)) == NAME[lo]
    assert k(or_(VALUES[a], second)) == NAME[hi]


@pytest.mark.parametrize("a, expected", [("T", "FALSE"), ("F", "TRUE"), ("U", "UNKNOWN")])
def test_not(a, expected):
    assert k(not_(VALUES[a])) == expected


def test_and_or_of_many():
    assert k(and_(T, U, T2)) == "UNKNOWN"
    assert k(and_(U, T, F)) == "FALSE"
    assert k(or_(F, U, F2)) == "UNKNOWN"
    assert k(or_(U, F, T)) == "TRUE"
    assert k(and_(T)) == "TRUE" and k(or_(F)) == "FALSE"


AMOUNT_IS_7 = cmp("eq", fld("o", "amount"), lit("7"))
NOTE_IS_X = cmp("eq", fld("o", "note"), lit("x", TEXT))


@pytest.mark.parametrize(
    "quantifier, complete, expected",
    [("exists", True, "FALSE"), ("exists", False, "UNKNOWN"), ("forall", True, "TRUE"), ("forall", False, "UNKNOWN")],
)
def test_empty_quantifiers(quantifier, complete, expected):
    q = {"exists": exists, "forall": forall}[quantifier]("o", "order", AMOUNT_IS_7)
    e = env(complete=[done()] if complete else [])
    assert k(q, e) == expected
    # Facts that are all ignored leave the kind just as empty.
    e["facts"] = [order("f1", source="elsewhere", amount="7")]
    assert k(q, e) == expected


@pytest.mark.parametrize("complete", [True, False])
def test_quantifiers_over_mixed_facts(complete):
    # f1 carries no note (UNKNOWN), f2 has note x (TRUE), f3 note y (FALSE).
    facts = [order("f1"), order("f2", note="x"), order("f3", note="y")]
    e = env(facts=facts, complete=[done()] if complete else [])
    assert k(exists("o", "order", NOTE_IS_X), e) == "TRUE"
    assert k(forall("o", "order", NOTE_IS_X), e) == "FALSE"
    e["facts"] = facts[:2]
    assert k(forall("o", "order", NOTE_IS_X), e) == "UNKNOWN"
    e["facts"] = [facts[0], facts[2]]
    assert k(exists("o", "order", NOTE_IS_X), e) == "UNKNOWN"
    e["facts"] = facts[2:]
    assert k(exists("o", "order", NOTE_IS_X), e) == ("FALSE" if complete else "UNKNOWN")
    assert k(forall("o", "order", not_(NOTE_IS_X)), e) == ("TRUE" if complete else "UNKNOWN")


def test_missing_optional_field_is_unknown_even_negated():
    e = env(facts=[order("f1")], complete=[done()])
    assert k(exists("o", "order", NOTE_IS_X), e) == "UNKNOWN"
    assert k(exists("o", "order", not_(NOTE_IS_X)), e) == "UNKNOWN"


@pytest.mark.parametrize(
    "op, a, b, expected",
    [
        ("lt", "-5", "3", True), ("le", "3", "3", True), ("gt", "3", "3", False), ("ge", "3", "3", True),
        ("ne", "3", "3", False), ("eq", "-9223372036854775807", "9223372036854775807", False),
        ("lt", "-9223372036854775807", "9223372036854775807", True), ("gt", "10", "9", True),
    ],
)
def test_integer_comparison(op, a, b, expected):
    assert k(cmp(op, lit(a), lit(b))) == ("TRUE" if expected else "FALSE")


@pytest.mark.parametrize(
    "a, b, equal",
    [("ab", "ab", True), ("ab", "abc", False), ("", "", True), ("é", "e\u0301", False), ("B", "a", False)],
)
def test_text_comparison(a, b, equal):
    assert k(cmp("eq", lit(a, TEXT), lit(b, TEXT))) == ("TRUE" if equal else "FALSE")
    assert k(cmp("ne", lit(a, TEXT), lit(b, TEXT))) == ("FALSE" if equal else "TRUE")


def test_nested_quantifiers_see_their_own_facts():
    pairs = exists("a", "order", exists("b", "order", and_(
        cmp("ne", fld("a", "id"), fld("b", "id")), cmp("eq", fld("a", "amount"), fld("b", "amount")))))
    e = env(facts=[order("f1", amount="1"), order("f2", amount="2"), order("f3", amount="3")], complete=[done()])
    assert k(pairs, e) == "FALSE"
    e["facts"].append(order("f4", amount="2"))
    assert k(pairs, e) == "TRUE"


# ---- conflicts ---------------------------------------------------------

WITNESS = exists("o", "order", cmp("eq", fld("o", "amount"), lit("9")))


def conflict_run(facts, policy, complete=True):
    c = contract(WITNESS, conflicts=policy, sources={"order": ["A", "B"]})
    return run(c, env(facts=facts, complete=[done("order", "A")] if complete else []))


@pytest.mark.parametrize("policy", ["unknown", "source-order"])
def test_identical_facts_are_not_a_conflict(policy):
    out = conflict_run([order("f1", "k", "9", "B"), order("f2", "k", "9", "A")], policy)
    assert out["conflicts"] == [] and out["requirements"][0]["value"] == "TRUE"


def test_unresolved_conflict_keeps_nothing_and_makes_the_kind_incomplete():
    facts = [order("f1", "k", "1", "A"), order("f2", "k", "2", "B"), order("f3", "other", "3", "A")]
    out = conflict_run(facts, "unknown")
    assert out["conflicts"] == [{"kind": "order", "facts": ["f1", "f2"]}]
    assert out["requirements"][0]["value"] == "UNKNOWN"  # complete entry or not
    facts.append(order("f4", "w", "9", "A"))
    assert conflict_run(facts, "unknown")["requirements"][0]["value"] == "TRUE"


def test_source_order_resolves_to_the_first_listed_source():
    # B's fact comes first in the document; A is listed first.
    facts = [order("f1", "k", "1", "B"), order("f2", "k", "9", "A")]
    out = conflict_run(facts, "source-order")
    assert out["conflicts"] == [{"kind": "order", "facts": ["f1", "f2"], "resolvedTo": "f2"}]
    assert out["requirements"][0]["value"] == "TRUE"
    # Resolved: the kind stays complete, so a missing witness is FALSE.
    facts[1] = order("f2", "k", "8", "A")
    assert conflict_run(facts, "source-order")["requirements"][0]["value"] == "FALSE"
    assert conflict_run(facts, "unknown")["requirements"][0]["value"] == "UNKNOWN"


def test_source_order_with_two_differing_facts_from_the_deciding_source():
    facts = [order("f1", "k", "1", "A"), order("f2", "k", "2", "A"), order("f3", "k", "9", "B")]
    out = conflict_run(facts, "source-order")
    assert out["conflicts"] == [{"kind": "order", "facts": ["f1", "f2", "f3"]}]
    assert out["requirements"][0]["value"] == "UNKNOWN"
    # Two identical facts from A decide for the first of them.
    facts[1] = order("f2", "k", "1", "A")
    out = conflict_run(facts, "source-order")
    assert out["conflicts"] == [{"kind": "order", "facts": ["f1", "f2", "f3"], "resolvedTo": "f1"}]


def test_a_missing_optional_field_is_a_difference():
    facts = [order("f1", "k", "9", "A", note="x"), order("f2", "k", "9", "A")]
    assert conflict_run(facts, "unknown")["conflicts"] == [{"kind": "order", "facts": ["f1", "f2"]}]


def test_conflict_order_kinds_by_name_then_first_fact():
    kinds = {n: {"key": ["k"], "fields": {"k": INT, "v": INT}} for n in ("b", "a")}
    c = contract(T, kinds=kinds, sources={"a": ["s"], "b": ["s"]})
    facts = [
        fact("f1", "s", "b", k="1", v="1"), fact("f2", "s", "a", k="2", v="1"), fact("f3", "s", "a", k="1", v="1"),
        fact("f4", "s", "b", k="1", v="2"), fact("f5", "s", "a", k="1", v="2"), fact("f6", "s", "a", k="2", v="2"),
        fact("f7", "s", "a", k="10", v="1"),
    ]
    assert run(c, env(facts=facts))["conflicts"] == [
        {"kind": "a", "facts": ["f2", "f6"]},
        {"kind": "a", "facts": ["f3", "f5"]},
        {"kind": "b", "facts": ["f1", "f4"]},
    ]


def test_composite_keys():
    kinds = {"line": {"key": ["order", "n"], "fields": {"order": TEXT, "n": INT, "qty": INT}}}
    c = contract(T, kinds=kinds, sources={"line": ["s"]})
    facts = [fact(f"f{i}", "s", "line", order=o, n=n, qty=q)
             for i, (o, n, q) in enumerate([("a", "1", "1"), ("a", "2", "1"), ("b", "1", "1"), ("a", "1", "2")])]
    assert run(c, env(facts=facts))["conflicts"] == [{"kind": "line", "facts": ["f0", "f3"]}]


# ---- completeness and the cutoff ------------------------------------------

@pytest.mark.parametrize(
    "entry, complete",
    [
        (done("order", "erp", "100"), True),   # at the cutoff
        (done("order", "erp", "101"), True),
        (done("order", "erp", "99"), False),   # one below
        (done("order", "crm", "100"), True),
        (done("order", "pim", "500"), False),  # source not listed
        (done("other", "erp", "500"), False),  # kind not declared
    ],
)
def test_cutoff_and_qualifying_entries(entry, complete):
    c = contract(forall("o", "order", T), inputs={"deadline": TIME}, cutoff="deadline",
                 sources={"order": ["erp", "crm"]})
    out = run(c, env(inputs={"deadline": "100"}, complete=[entry]))
    assert out["requirements"][0]["value"] == ("TRUE" if complete else "UNKNOWN")


def test_without_cutoff_any_listed_entry_qualifies():
    assert k(forall("o", "order", T), env(complete=[done("order", "erp", "0")])) == "TRUE"


# ---- decision, results and ignored facts -----------------------------------

def test_decision():
    def decision(*ps):
        return run(contract(*ps, kinds=KINDS))["decision"]
    assert decision(T, T2) == "SUPPORTED"
    assert decision(T, U) == "UNDETERMINED"
    assert decision(T, U, F) == "CONTRADICTED"
    assert decision(F, U2) == "CONTRADICTED"


def test_result_object_in_full():
    c = contract(requires=[req("B", T), req("a-1", U)], kinds=KINDS)
    text = tarnwell.evaluate_contract(enc(c), enc(env(facts=[order("x", source="nobody")])))
    assert text == (
        '{"conflicts":[],"decision":"UNDETERMINED","ignored":["x"],'
        '"requirements":[{"id":"B","value":"TRUE"},{"id":"a-1","value":"UNKNOWN"}]}'
    )


def test_empty_lists_are_present():
    assert run(contract()) == {
        "conflicts": [], "decision": "SUPPORTED", "ignored": [], "requirements": [{"id": "r01", "value": "TRUE"}]
    }


# ---- the work limit ------------------------------------------------------

def three_deep(nodes):
    """One requirement of `nodes` predicate nodes with three nested quantifiers."""
    body = and_(*[T] * (nodes - 4)) if nodes > 5 else T
    return exists("a", "order", exists("b", "order", exists("c", "order", body)))


def ignored_facts(n):
    return [fact(f"f{i:05d}", "nobody") for i in range(n)]


def test_work_exactly_at_the_limit_is_evaluated():
    # 10 nodes, depth 3, 100 facts: 10 * 100^3 = 10,000,000. Ignored facts count.
    assert refused(contract(three_deep(10)), env(facts=ignored_facts(100))) is None
    # One more fact, or one more node, goes over.
    assert refused(contract(three_deep(10)), env(facts=ignored_facts(101))) == "WORK_LIMIT"
    assert refused(contract(three_deep(11)), env(facts=ignored_facts(100))) == "WORK_LIMIT"


def test_work_at_the_limit_over_real_facts():
    facts = [order(f"f{i:03d}", amount=str(i)) for i in range(100)]
    out = run(contract(three_deep(10)), env(facts=facts, complete=[done()]))
    assert out["requirements"][0]["value"] == "TRUE"


def test_work_examples():
    # 512 nodes, depth 3: 26 facts give 8,998,912; 27 give 10,077,696.
    c = contract(three_deep(509), and_(T2, F2))
    assert refused(c, env(facts=ignored_facts(26))) is None
    assert refused(c, env(facts=ignored_facts(27))) == "WORK_LIMIT"


def test_depth_zero_ignores_the_fact_count():
    assert refused(contract(and_(*[T] * 511)), env(facts=ignored_facts(10000))) is None


def test_refusal_order_environment_before_work():
    c = contract(three_deep(10))
    assert refused(c, env(inputs={"x": "1"}, facts=ignored_facts(1000))) == "ENVIRONMENT_NONCONFORMING"


# ---- against a reference evaluator -----------------------------------------

REF_KINDS = {
    "a": {"key": ["k"], "fields": {"k": INT, "v": INT, "t": optional(TEXT)}},
    "b": {"key": ["k"], "fields": {"k": INT, "w": INT}},
}
REF_SOURCES = {"a": ["s1", "s2"], "b": ["s2"]}
INT_FIELDS = {"a": ["k", "v"], "b": ["k", "w"]}


@st.composite
def predicates(draw, scope=(), depth=0):
    forms = ["cmp", "cmp"]
    if depth < 4:
        forms += ["and", "or", "not"]
        if len(scope) < 3:
            forms += ["exists", "forall"]
    form = draw(st.sampled_from(forms))
    if form in ("and", "or"):
        items = draw(st.lists(predicates(scope, depth + 1), min_size=1, max_size=3))
        return {form: items}
    if form == "not":
        return not_(draw(predicates(scope, depth + 1)))
    if form in ("exists", "forall"):
        kind = draw(st.sampled_from(sorted(REF_KINDS)))
        var = f"v{len(scope)}"
        body = draw(predicates(scope + ((var, kind),), depth + 1))
        return {form: var, "in": kind, "where" if form == "exists" else "holds": body}
    texts = [fld(v, "t") for v, kind in scope if kind == "a"]
    if texts and draw(st.booleans()):
        return cmp(draw(st.sampled_from(["eq", "ne"])), draw(st.sampled_from(texts)),
                   lit(draw(st.sampled_from(["x", "y"])), TEXT))
    ints = [inp("n"), lit("0"), lit("1"), lit("2")] + [fld(v, f) for v, kind in scope for f in INT_FIELDS[kind]]
    op = draw(st.sampled_from(["eq", "ne", "lt", "le", "gt", "ge"]))
    return cmp(op, draw(st.sampled_from(ints)), draw(st.sampled_from(ints)))


@st.composite
def cases(draw):
    ps = draw(st.lists(predicates(), min_size=1, max_size=3))
    policy = draw(st.sampled_from(["unknown", "source-order"]))
    cutoff = draw(st.booleans())
    c = contract(*ps, inputs={"n": INT, "cut": TIME}, kinds=REF_KINDS, sources=REF_SOURCES, conflicts=policy,
                 cutoff="cut" if cutoff else None)
    raw = draw(st.lists(st.tuples(st.sampled_from("abc"), st.sampled_from(["s1", "s2", "s3"]),
                                  st.integers(0, 2), st.integers(0, 2), st.sampled_from([None, "x", "y"])),
                        max_size=7))
    facts = []
    for i, (kind, source, key, v, t) in enumerate(raw):
        fields = {"k": str(key), ("w" if kind == "b" else "v"): str(v)}
        if kind == "a" and t is not None:
            fields["t"] = t
        facts.append(fact(f"f{i}", source, kind, **fields))
    entries = draw(st.lists(st.tuples(st.sampled_from("abc"), st.sampled_from(["s1", "s2", "s3"]),
                                      st.integers(0, 3)), unique_by=lambda x: x[:2], max_size=4))
    complete = [done(kind, source, str(as_of)) for kind, source, as_of in sorted(entries)]
    e = env(inputs={"n": str(draw(st.integers(0, 2))), "cut": str(draw(st.integers(0, 3)))},
            facts=facts, complete=complete)
    return c, e


def reference(c, e):
    kinds, sources = c["kinds"], c["evidence"]["sources"]
    admitted, ignored = [], []
    for f in e["facts"]:
        (admitted if f["source"] in sources.get(f["kind"], []) else ignored).append(f)
    kept, unresolved, conflicts = {}, set(), []
    for kind in sorted(kinds):
        groups = {}
        for f in admitted:
            if f["kind"] == kind:
                groups.setdefault(tuple(f["fields"][n] for n in kinds[kind]["key"]), []).append(f)
        kept[kind] = []
        for g in groups.values():
            if all(f["fields"] == g[0]["fields"] for f in g):
                kept[kind].append(g[0])
                continue
            winner = None
            if c["evidence"]["conflicts"] == "source-order":
                first = next(s for s in sources[kind] if any(f["source"] == s for f in g))
                mine = [f for f in g if f["source"] == first]
                if all(f["fields"] == mine[0]["fields"] for f in mine):
                    winner = mine[0]
            conflicts.append({"kind": kind, "facts": [f["id"] for f in g],
                              **({"resolvedTo": winner["id"]} if winner else {})})
            if winner:
                kept[kind].append(winner)
            else:
                unresolved.add(kind)
    cutoff = c["evaluation"].get("cutoff")
    complete = {en["kind"] for en in e["complete"]
                if en["source"] in sources.get(en["kind"], [])
                and (cutoff is None or int(en["asOf"]) >= int(e["inputs"][cutoff]))} - unresolved

    def value(o, scope):
        if "input" in o:
            return int(e["inputs"][o["input"]])
        if "lit" in o:
            return o["lit"] if o["of"]["type"] == "text" else int(o["lit"])
        v = scope[o["var"]]["fields"].get(o["field"])
        return v if v is None or o["field"] == "t" else int(v)

    def ev(p, scope):
        if "cmp" in p:
            a, b = value(p["left"], scope), value(p["right"], scope)
            if a is None or b is None:
                return 1
            ops = {"eq": a == b, "ne": a != b, "lt": a < b, "le": a <= b, "gt": a > b, "ge": a >= b}
            return 2 if ops[p["cmp"]] else 0
        if "not" in p:
            return 2 - ev(p["not"], scope)
        if "and" in p:
            return min(ev(q, scope) for q in p["and"])
        if "or" in p:
            return max(ev(q, scope) for q in p["or"])
        var = p.get("exists") or p.get("forall")
        body = p.get("where") or p.get("holds")
        results = [ev(body, {**scope, var: f}) for f in kept[p["in"]]]
        if "exists" in p:
            return max(results + [0 if p["in"] in complete else 1])
        return min(results + [2 if p["in"] in complete else 1])

    names = ["FALSE", "UNKNOWN", "TRUE"]
    values = [ev(r["predicate"], {}) for r in c["requires"]]
    decision = "CONTRADICTED" if 0 in values else "UNDETERMINED" if 1 in values else "SUPPORTED"
    return {
        "decision": decision,
        "requirements": [{"id": r["id"], "value": names[v]} for r, v in zip(c["requires"], values)],
        "ignored": [f["id"] for f in ignored],
        "conflicts": conflicts,
    }


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases())
def test_agrees_with_the_reference_evaluator(case):
    c, e = case
    out = run(c, e)
    assume(out.get("refused") != "CONTRACT_ILL_FORMED")  # a rare and(P, not P)
    assert out == json.loads(json.dumps(reference(c, e)))
