"""Contract well-formedness: shape rules ("CONTRACT_MALFORMED") and static
rules ("CONTRACT_ILL_FORMED"), each shown by the smallest change to a
contract that is otherwise accepted."""

import copy

import pytest

from contract_builders import check_code as refused
from contract_builders import (
    BOOL, F, INT, ORDER, T, T2, TEXT, TIME, and_, cmp, contract, decimal, exists, fld, forall, inp, lit, money,
    not_, optional, or_, param, pparam, req,
)


def base():
    return contract(
        exists("o", "order", cmp("ge", fld("o", "amount"), inp("minimum"))),
        inputs={"minimum": INT, "deadline": TIME},
        policy={"limit": pparam(INT, "5")},
        cutoff="deadline",
    )


def changed(edit):
    c = base()
    edit(c)
    return c


def pred(c):
    return c["requires"][0]["predicate"]


def with_pred(p, **kw):
    return contract(p, inputs={"n": INT, "s": TEXT, "b": BOOL, "t": TIME}, **kw)


def test_base_is_accepted():
    assert refused(base()) is None


def chain(depth):
    p = T
    for _ in range(depth):
        p = not_(p)
    return p


def setitem(path, value):
    def edit(c):
        target = c
        for k in path[:-1]:
            target = target[k]
        target[path[-1]] = value
    return edit


def delitem(path):
    def edit(c):
        target = c
        for k in path[:-1]:
            target = target[k]
        del target[path[-1]]
    return edit


MALFORMED = {
    "not an object": lambda c: c.clear() or c.update({"x": [1]}),
    "member missing": delitem(["policy"]),
    "extra member": setitem(["extra"], 1),
    "identity extra member": setitem(["identity", "name"], "x"),
    "identity id not a string": setitem(["identity", "id"], 7),
    "version missing": delitem(["identity", "version"]),
    "language not a string": setitem(["language"], 1),
    "conflicts unknown word": setitem(["evidence", "conflicts"], "newest"),
    "evidence extra member": setitem(["evidence", "x"], 1),
    "evaluation extra member": setitem(["evaluation", "x"], 1),
    "semantics missing": delitem(["evaluation", "semantics"]),
    "cutoff not a string": setitem(["evaluation", "cutoff"], 1),
    "inputs not an object": setitem(["inputs"], []),
    "type name unknown": setitem(["inputs", "minimum"], {"type": "float"}),
    "type member missing": setitem(["inputs", "minimum"], {}),
    "type takes no scale": setitem(["inputs", "minimum"], {"type": "int", "scale": 2}),
    "decimal without scale": setitem(["inputs", "minimum"], {"type": "decimal"}),
    "scale as a string": setitem(["inputs", "minimum"], decimal("2")),
    "scale beyond 32 bits": setitem(["inputs", "minimum"], decimal(2**31)),
    "money without currency": setitem(["inputs", "minimum"], {"type": "money", "scale": 2}),
    "currency not a string": setitem(["inputs", "minimum"], money(2, 840)),
    "optional outside a field": setitem(["inputs", "minimum"], optional(INT)),
    "optional false": setitem(["kinds", "order", "fields", "note"], {"type": "text", "optional": False}),
    "optional not a boolean": setitem(["kinds", "order", "fields", "note"], {"type": "text", "optional": "true"}),
    "kind without key": delitem(["kinds", "order", "key"]),
    "key element not a string": setitem(["kinds", "order", "key"], [1]),
    "fields not an object": setitem(["kinds", "order", "fields"], []),
    "sources not an array": setitem(["evidence", "sources", "order"], "erp"),
    "source not a string": setitem(["evidence", "sources", "order"], ["erp", 1]),
    "parameter without policy": delitem(["policy", "limit", "policy"]),
    "parameter value misspelt": setitem(["policy", "limit", "value"], "05"),
    "policy id not a string": setitem(["policy", "limit", "policy", "id"], 1),
    "requires not an array": setitem(["requires"], {}),
    "requirement extra member": setitem(["requires", 0, "x"], 1),
    "requirement id not a string": setitem(["requires", 0, "id"], 1),
    "unknown one-member predicate": setitem(["requires", 0, "predicate"], {"nand": []}),
    "two-member predicate": setitem(["requires", 0, "predicate"], {"not": T, "and": []}),
    "unknown three-member predicate": setitem(["requires", 0, "predicate"], {"cmp": "eq", "left": lit("1"), "x": 1}),
    "and of an object": setitem(["requires", 0, "predicate"], {"and": T}),
    "predicate not an object": setitem(["requires", 0, "predicate"], [T]),
    "operator unknown": setitem(["requires", 0, "predicate"], cmp("lte", lit("1"), lit("1"))),
    "operator not a string": setitem(["requires", 0, "predicate"], cmp(1, lit("1"), lit("1"))),
    "quantifier variable not a string": setitem(["requires", 0, "predicate", "exists"], 1),
    "exists with holds": setitem(["requires", 0, "predicate"], {"exists": "o", "in": "order", "holds": T}),
    "forall with where": setitem(["requires", 0, "predicate"], {"forall": "o", "in": "order", "where": T}),
    "operand of three members": setitem(["requires", 0, "predicate", "where", "left", "x"], 1),
    "operand lit without of": setitem(["requires", 0, "predicate", "where", "right"], {"lit": "1"}),
    "operand input not a string": setitem(["requires", 0, "predicate", "where", "right"], {"input": 1}),
    "operand of unknown form": setitem(["requires", 0, "predicate", "where", "right"], {"value": "1"}),
    "field operand with other member": setitem(["requires", 0, "predicate", "where", "left"], {"var": "o", "x": "y"}),
    "predicate 65 levels deep": setitem(["requires", 0, "predicate"], chain(65)),
}


@pytest.mark.parametrize("edit", MALFORMED.values(), ids=MALFORMED.keys())
def test_shape_rules(edit):
    assert refused(changed(edit)) == "CONTRACT_MALFORMED"


@pytest.mark.parametrize(
    "spelling, of",
    [
        ("007", INT), ("-0", INT), ("+7", INT), ("7.0", INT), (" 7", INT), ("", INT), (7, INT),
        ("-9223372036854775808", INT), ("9223372036854775808", INT), ("12345678901234567890", INT),
        ("-1", TIME), ("1e3", INT), ("12.50", decimal(2)),
        ("x" * 1025, TEXT), ("true", BOOL), (1, BOOL), (True, TEXT),
    ],
)
def test_literal_spellings_refused(spelling, of):
    c = with_pred(cmp("eq", lit(spelling, of), lit(spelling, of)))
    assert refused(c) == "CONTRACT_MALFORMED"


@pytest.mark.parametrize(
    "spelling, of",
    [
        ("0", INT), ("-7", INT), ("-9223372036854775807", INT), ("9223372036854775807", INT),
        ("0", TIME), ("1250", decimal(2)), ("-1250", money(2, "EUR")), ("x" * 1024, TEXT), ("", TEXT),
        (False, BOOL),
    ],
)
def test_literal_spellings_accepted(spelling, of):
    assert refused(with_pred(cmp("eq", lit(spelling, of), lit(spelling, of)))) is None


def test_a_document_breaking_both_kinds_is_malformed():
    c = changed(setitem(["language"], "work-contract-9"))
    assert refused(c) == "CONTRACT_ILL_FORMED"
    c["requires"][0]["x"] = 1
    assert refused(c) == "CONTRACT_MALFORMED"
    # A static fault early, a shape fault deep in the last requirement.
    c = changed(setitem(["identity", "id"], "9bad"))
    c["requires"].append(req("r99", chain(65)))
    assert refused(c) == "CONTRACT_MALFORMED"


def test_predicate_depth_64_is_the_deepest():
    assert refused(with_pred(chain(64))) is None
    assert refused(with_pred(chain(65))) == "CONTRACT_MALFORMED"
    # Quantifier bodies and and-elements count as levels; operands do not.
    assert refused(with_pred(and_(chain(63)))) is None
    assert refused(with_pred(and_(chain(64)))) == "CONTRACT_MALFORMED"


def nested_quantifiers(n):
    p = T
    for i in range(n):
        p = exists(f"v{i}", "order", p)
    return p


def requirements(n, p=T):
    return [req(f"r{i:03d}", p) for i in range(n)]


def nodes(n):
    """One requirement of exactly n predicate nodes (n >= 2)."""
    return and_(*[T] * (n - 1))


ILL_FORMED = {
    "language": lambda: contract(language="work-contract-2"),
    "semantics": lambda: contract(semantics="kleene-2"),
    "id breaks the name rule": lambda: contract(id="1st"),
    "id too long": lambda: contract(id="a" * 65),
    "version breaks the version rule": lambda: contract(version="-1"),
    "version empty": lambda: contract(version=""),
    "input name": lambda: contract(inputs={"9x": INT}),
    "input decimal scale 19": lambda: contract(inputs={"x": decimal(19)}),
    "input decimal scale -1": lambda: contract(inputs={"x": decimal(-1)}),
    "input money lower-case currency": lambda: contract(inputs={"x": money(2, "usd")}),
    "input money currency of four letters": lambda: contract(inputs={"x": money(2, "EURO")}),
    "kind name": lambda: contract(kinds={"_k": ORDER}),
    "field name": lambda: contract(kinds={"k": {"key": ["id"], "fields": {"id": TEXT, "a b": INT}}}),
    "field type rule": lambda: contract(kinds={"k": {"key": ["id"], "fields": {"id": TEXT, "m": money(2, "eu")}}}),
    "kind without fields": lambda: contract(kinds={"k": {"key": [], "fields": {}}}),
    "empty key": lambda: contract(kinds={"k": {"key": [], "fields": {"id": TEXT}}}),
    "repeated key": lambda: contract(kinds={"k": {"key": ["id", "id"], "fields": {"id": TEXT}}}),
    "key names an optional field": lambda: contract(kinds={"k": {"key": ["id"], "fields": {"id": optional(TEXT)}}}),
    "key names an undeclared field": lambda: contract(kinds={"k": {"key": ["no"], "fields": {"id": TEXT}}}),
    "sources lack a kind": lambda: contract(sources={}),
    "sources for an undeclared kind": lambda: contract(sources={"order": ["erp"], "other": ["erp"]}),
    "empty source list": lambda: contract(sources={"order": []}),
    "repeated source": lambda: contract(sources={"order": ["erp", "crm", "erp"]}),
    "source name": lambda: contract(sources={"order": ["e rp"]}),
    "cutoff names an int input": lambda: contract(inputs={"n": INT}, cutoff="n"),
    "cutoff names no input": lambda: contract(cutoff="deadline"),
    "parameter name": lambda: contract(policy={"1p": pparam(INT, "1")}),
    "parameter type rule": lambda: contract(policy={"p": pparam(decimal(19), "1")}),
    "policy id": lambda: contract(policy={"p": pparam(INT, "1", id="9")}),
    "policy version": lambda: contract(policy={"p": pparam(INT, "1", version="v_1")}),
    "no requirement": lambda: contract(requires=[]),
    "65 requirements": lambda: contract(requires=requirements(65)),
    "requirement id": lambda: contract(requires=[req("r-1", T), req("1r", T2)]),
    "ids descending": lambda: contract(requires=[req("b", T), req("a", T2)]),
    "ids repeated": lambda: contract(requires=[req("a", T), req("a", T2)]),
    "513 nodes": lambda: contract(nodes(256), nodes(257)),
    "four nested quantifiers": lambda: contract(nested_quantifiers(4)),
    "empty and": lambda: contract(and_()),
    "empty or": lambda: contract(or_()),
    "variable name": lambda: contract(exists("_o", "order", T)),
    "shadowing, same kind": lambda: contract(exists("o", "order", exists("o", "order", T))),
    "shadowing, other kind": lambda: contract(
        exists("o", "order", forall("o", "item", T)), kinds={"order": ORDER, "item": ORDER}
    ),
    "undeclared kind": lambda: contract(exists("o", "item", T)),
    "int against text": lambda: with_pred(cmp("eq", inp("n"), inp("s"))),
    "int against time": lambda: with_pred(cmp("eq", inp("n"), inp("t"))),
    "decimal scales differ": lambda: with_pred(cmp("eq", lit("1", decimal(2)), lit("1", decimal(3)))),
    "money currencies differ": lambda: with_pred(cmp("eq", lit("1", money(2, "EUR")), lit("1", money(2, "USD")))),
    "money scales differ": lambda: with_pred(cmp("eq", lit("1", money(2, "EUR")), lit("1", money(3, "EUR")))),
    "lt on text": lambda: with_pred(cmp("lt", inp("s"), lit("a", TEXT))),
    "ge on bool": lambda: with_pred(cmp("ge", inp("b"), lit(True, BOOL))),
    "undeclared input": lambda: with_pred(cmp("eq", inp("m"), inp("n"))),
    "undeclared parameter": lambda: with_pred(cmp("eq", param("p"), inp("n"))),
    "literal of scale 19": lambda: contract(cmp("eq", lit("1", decimal(19)), lit("1", decimal(19)))),
    "literal of lower-case currency": lambda: contract(cmp("eq", lit("1", money(2, "eur")), lit("1", money(2, "eur")))),
    "field of an unbound variable": lambda: contract(exists("o", "order", cmp("eq", fld("p", "amount"), lit("1")))),
    "field outside any quantifier": lambda: contract(cmp("eq", fld("o", "amount"), lit("1"))),
    "undeclared field": lambda: contract(exists("o", "order", cmp("eq", fld("o", "price"), lit("1")))),
    "field of the wrong type": lambda: contract(exists("o", "order", cmp("eq", fld("o", "note"), lit("1")))),
    "and of P and not P": lambda: contract(and_(T, F, not_(T))),
    "and of not P and P": lambda: contract(and_(not_(exists("o", "order", T)), exists("o", "order", T))),
    "requirements P and not P": lambda: contract(T2, not_(T2)),
    "requirements not P and P": lambda: contract(not_(or_(T, F)), or_(T, F)),
}


@pytest.mark.parametrize("make", ILL_FORMED.values(), ids=ILL_FORMED.keys())
def test_static_rules(make):
    assert refused(make()) == "CONTRACT_ILL_FORMED"


ACCEPTED = {
    "upper-case id before lower-case": lambda: contract(requires=[req("A", T), req("a", T2)]),
    "64 requirements": lambda: contract(requires=requirements(64)),
    "512 nodes": lambda: contract(nodes(256), nodes(256)),
    "three nested quantifiers": lambda: contract(nested_quantifiers(3)),
    "eq on text": lambda: with_pred(cmp("eq", inp("s"), lit("a", TEXT))),
    "ne on bool": lambda: with_pred(cmp("ne", inp("b"), lit(True, BOOL))),
    "optional field keeps its type": lambda: contract(exists("o", "order", cmp("eq", fld("o", "note"), lit("a", TEXT)))),
    "or of P and not P": lambda: contract(or_(T, not_(T))),
    "and of P and not Q": lambda: contract(and_(T, not_(F))),
    "not P nested, not an element": lambda: contract(and_(T, or_(not_(T), F))),
    "P and not P in separate ands": lambda: contract(and_(T, T2), and_(not_(T), F)),
    "same variable in sibling quantifiers": lambda: contract(and_(exists("o", "order", T), forall("o", "order", T2))),
    "decimal against parameter": lambda: contract(
        cmp("le", param("cap"), lit("100", decimal(2))), policy={"cap": pparam(decimal(2), "250", "caps", "2024.1")}
    ),
    "unused names, all orders": lambda: contract(inputs={"b": INT, "a": TIME, "Z": TEXT}, cutoff="a"),
    "empty inputs, policy and kinds": lambda: contract(kinds={}),
}


@pytest.mark.parametrize("make", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted(make):
    assert refused(make()) is None


def test_structural_equality_looks_at_every_part():
    q = exists("o", "order", cmp("eq", fld("o", "amount"), lit("1")))
    same = copy.deepcopy(q)
    assert refused(contract(and_(q, not_(same)))) == "CONTRACT_ILL_FORMED"
    for variant in (
        exists("p", "order", cmp("eq", fld("p", "amount"), lit("1"))),  # variable name
        exists("o", "order", cmp("ne", fld("o", "amount"), lit("1"))),  # operator
        exists("o", "order", cmp("eq", fld("o", "amount"), lit("2"))),  # literal
        forall("o", "order", cmp("eq", fld("o", "amount"), lit("1"))),  # form
        exists("o", "order", cmp("eq", lit("1"), fld("o", "amount"))),  # operand order
    ):
        assert refused(contract(and_(q, not_(variant)))) is None
    # The literal's type is part of it: decimal 1 at scale 0 is not int 1.
    a = cmp("eq", lit("1", decimal(0)), lit("1", decimal(0)))
    b = cmp("eq", lit("1", INT), lit("1", INT))
    assert refused(contract(and_(a, not_(b)))) is None
    assert refused(contract(and_(a, not_(copy.deepcopy(a))))) == "CONTRACT_ILL_FORMED"


def test_wide_and_deep_documents_are_refused_without_trouble():
    # Far beyond the node limit, and well shaped: ill-formed.
    wide = contract(and_(*[T] * 100000))
    assert refused(wide) == "CONTRACT_ILL_FORMED"
    # The same with a shape fault at the very end: malformed.
    wide["requires"][0]["predicate"]["and"].append({"bad": 1})
    assert refused(wide) == "CONTRACT_MALFORMED"
