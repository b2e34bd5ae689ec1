"""Reading an environment against a contract: shape ("ENVIRONMENT_MALFORMED"),
conformance ("ENVIRONMENT_NONCONFORMING"), admission and ignored facts."""

import json
import os
import subprocess
import sys

import pytest

from contract_builders import (
    INT, TEXT, TIME, contract, decimal, done, enc, env, exists, fact, fld, inp, lit, money, optional, order,
    refused, run, cmp,
)

KINDS = {
    "order": {"key": ["id"], "fields": {"id": TEXT, "amount": INT, "note": optional(TEXT)}},
    "price": {"key": ["sku"], "fields": {"sku": TEXT, "net": money(2, "EUR"), "rate": decimal(3)}},
}


def the_contract():
    return contract(
        exists("o", "order", cmp("ge", fld("o", "amount"), inp("minimum"))),
        inputs={"minimum": INT, "deadline": TIME},
        kinds=KINDS,
        sources={"order": ["erp", "crm"], "price": ["pim"]},
        cutoff="deadline",
    )


def base():
    return env(
        inputs={"minimum": "5", "deadline": "100"},
        facts=[order("f1", amount="7"), fact("f2", "pim", "price", sku="a", net="-1250", rate="5")],
        complete=[done("order", "crm", "100"), done("order", "erp", "100")],
    )


def changed(edit):
    e = base()
    edit(e)
    return e


def test_base_is_accepted():
    assert run(the_contract(), base()) == {
        "conflicts": [],
        "decision": "SUPPORTED",
        "ignored": [],
        "requirements": [{"id": "r01", "value": "TRUE"}],
    }


def set_fact(i, **members):
    def edit(e):
        e["facts"][i].update(members)
    return edit


def set_input(name, value):
    def edit(e):
        e["inputs"][name] = value
    return edit


def set_entry(i, **members):
    def edit(e):
        e["complete"][i].update(members)
    return edit


MALFORMED = {
    "an array": lambda e: e.clear(),
    "a fourth member": lambda e: e.update(extra=[]),
    "without complete": lambda e: e.pop("complete"),
    "inputs not an object": lambda e: e.update(inputs=[]),
    "facts not an array": lambda e: e.update(facts={}),
    "complete not an array": lambda e: e.update(complete={}),
    "fact not an object": lambda e: e["facts"].append("f3"),
    "fact with an extra member": set_fact(0, at="1"),
    "fact without fields": lambda e: e["facts"][0].pop("fields"),
    "fact id breaks the name rule": set_fact(1, id="f 2"),
    "fact kind not a string": set_fact(0, kind=1),
    "fact source breaks the name rule": set_fact(0, source="9erp"),
    "fields not an object": set_fact(0, fields=[]),
    "field name breaks the name rule": set_fact(0, fields={"_x": "1"}),
    "ids f2 then f10": lambda e: (set_fact(0, id="f2")(e), set_fact(1, id="f10")(e)),
    "ids repeated": set_fact(1, id="f1"),
    "entry with an extra member": set_entry(0, at="1"),
    "entry without asOf": lambda e: e["complete"][0].pop("asOf"),
    "entry kind breaks the name rule": set_entry(0, kind="1order"),
    "asOf negative": set_entry(0, asOf="-1"),
    "asOf with a leading zero": set_entry(0, asOf="0100"),
    "asOf a number": set_entry(0, asOf=100),
    "asOf of 20 digits": set_entry(0, asOf="1" * 20),
    "sources descending within a kind": lambda e: e["complete"].reverse(),
    "entry repeated": lambda e: e["complete"].append(done("order", "erp", "100")),
    "input name breaks the name rule": set_input("1x", "1"),
    # Shape comes before conformance: an unknown input and an unsorted id.
    "malformed and nonconforming": lambda e: (e["inputs"].pop("minimum"), set_fact(1, id="a")(e)),
}


@pytest.mark.parametrize("edit", MALFORMED.values(), ids=MALFORMED.keys())
def test_shape_rules(edit):
    assert refused(the_contract(), changed(edit)) == "ENVIRONMENT_MALFORMED"


NONCONFORMING = {
    "int input as a JSON number": set_input("minimum", 5),
    "int input misspelt": set_input("minimum", "05"),
    "time input negative": set_input("deadline", "-1"),
    "missing input": lambda e: e["inputs"].pop("minimum"),
    "extra input": set_input("maximum", "1"),
    "undeclared field": set_fact(0, fields={"id": "f1", "amount": "1", "colour": "red"}),
    "field misspelt": set_fact(0, fields={"id": "f1", "amount": "1.5"}),
    "required field missing": set_fact(0, fields={"id": "f1"}),
    "text of 1025 bytes": set_fact(0, fields={"id": "f1", "amount": "1", "note": "x" * 1025}),
    "money as a number": set_fact(1, fields={"sku": "a", "net": -1250, "rate": "5"}),
    "bool for text": set_fact(0, fields={"id": True, "amount": "1"}),
    # Inputs are judged before facts, but both are this code.
    "both": lambda e: (set_input("minimum", 5)(e), set_fact(0, fields={})(e)),
}


@pytest.mark.parametrize("edit", NONCONFORMING.values(), ids=NONCONFORMING.keys())
def test_conformance(edit):
    assert refused(the_contract(), changed(edit)) == "ENVIRONMENT_NONCONFORMING"


def test_10000_facts_read_and_10001_are_malformed():
    facts = [fact(f"f{i:05d}", "nobody") for i in range(10001)]
    # One fact too many is refused before the inputs (here missing) are looked at.
    assert refused(the_contract(), env(facts=facts)) == "ENVIRONMENT_MALFORMED"
    out = run(the_contract(), env(inputs={"minimum": "1", "deadline": "1"}, facts=facts[:10000]))
    assert len(out["ignored"]) == 10000


def test_ignored_facts():
    e = base()
    e["facts"] = [
        fact("a1", "crm", "order", id="x", amount="not a number"),  # listed source, but misspelt: refused below
        fact("a2", "pim", "order", anything=[1, 2]),  # source not listed for its kind
        fact("a3", "erp", "invoice", total={"x": 1}),  # kind not declared
        order("a4", amount="9"),
        fact("a5", "erp", "price", sku="b"),  # erp does not report prices
    ]
    assert refused(the_contract(), e) == "ENVIRONMENT_NONCONFORMING"
    e["facts"].pop(0)
    out = run(the_contract(), e)
    assert out["ignored"] == ["a2", "a3", "a5"]
    assert out["requirements"] == [{"id": "r01", "value": "TRUE"}]


def test_no_kinds_ignores_every_fact():
    c = contract(kinds={}, sources={})
    out = run(c, env(facts=[order("f1"), fact("f2", "x", "y")]))
    assert out["ignored"] == ["f1", "f2"]


def test_entries_ordered_by_kind_then_source():
    e = base()
    e["complete"] = [done("a", "z"), done("b", "a"), done("order", "erp")]
    assert refused(the_contract(), e) is None


def test_missing_optional_field_is_absent_not_refused():
    e = base()
    e["facts"][0]["fields"].pop("note", None)
    assert refused(the_contract(), e) is None
    c = contract(exists("o", "order", cmp("eq", fld("o", "note"), lit("x", TEXT))), kinds=KINDS,
                 sources={"order": ["erp"], "price": ["pim"]})
    assert run(c, env(facts=[order("f1")], complete=[done()]))["requirements"][0]["value"] == "UNKNOWN"


WIDE = """
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import tarnwell
contract, environment = sys.stdin.buffer.read().split(b"\\n")
print(tarnwell.evaluate_contract(contract, environment))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit and the sanitizer's shadow memory do not mix")
def test_a_fact_costs_what_it_carries_not_what_its_kind_declares():
    # 20,000 optional fields and 10,000 facts: rows of the declared width
    # would need some 5 GB; within 1 GiB of address space the call must work.
    fields = {"id": TEXT, **{f"f{i:05d}": optional(INT) for i in range(20000)}}
    c = contract(exists("o", "k", cmp("eq", fld("o", "f19999"), lit("7"))),
                 kinds={"k": {"key": ["id"], "fields": fields}}, sources={"k": ["s"]})
    facts = [fact(f"x{i:05d}", "s", "k", id=str(i), f19999=str(i % 8)) for i in range(10000)]
    e = env(facts=facts, complete=[done("k", "s")])
    out = subprocess.run([sys.executable, "-c", WIDE], input=enc(c) + b"\n" + enc(e), capture_output=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    assert json.loads(out.stdout)["requirements"] == [{"id": "r01", "value": "TRUE"}]
