"""Contract language speed: evaluation at the work limit, checking a contract
of 512 nodes and reading an environment of 10,000 facts, each beside
`tarnwell.canonicalize` of the same documents in the same run; then
`tarnwell.explain_contract` beside `evaluate_contract` on the same cases
(target: at most 3x), and on cases where the explanation has the most to
keep (UNKNOWN leaves in every body, FALSE bodies without a witness).

    .venv/bin/python bench/bench_contract.py
"""

import json

import tarnwell
from timing import best

INT = {"type": "int"}
TEXT = {"type": "text"}
KINDS = {"order": {"key": ["id"], "fields": {"id": TEXT, "amount": INT, "region": TEXT}}}


def lit(v, of=INT):
    return {"lit": v, "of": of}


def fld(var, name):
    return {"var": var, "field": name}


def cmp(op, left, right):
    return {"cmp": op, "left": left, "right": right}


def contract(*predicates):
    return {
        "language": "work-contract-1",
        "identity": {"id": "bench", "version": "1"},
        "inputs": {"minimum": INT},
        "policy": {},
        "kinds": KINDS,
        "evidence": {"sources": {"order": ["erp", "crm"]}, "conflicts": "source-order"},
        "evaluation": {"semantics": "kleene-1"},
        "requires": [{"id": f"r{i:02d}", "predicate": p} for i, p in enumerate(predicates)],
    }


def environment(n):
    facts = [
        {"id": f"f{i:05d}", "kind": "order", "source": "erp" if i % 3 else "crm",
         "fields": {"id": f"order-{i:05d}", "amount": str(1000 + i), "region": "eu" if i % 2 else "us"}}
        for i in range(n)
    ]
    return {"inputs": {"minimum": "5"}, "facts": facts, "complete": [{"kind": "order", "source": "erp", "asOf": "1"}]}



def heavy_body():
    return {"and": [
        cmp("ge", fld("a", "amount"), {"input": "minimum"}),
        cmp("ge", fld("b", "amount"), {"input": "minimum"}),
        cmp("ne", fld("a", "region"), lit("mars", TEXT)),
        cmp("ne", fld("b", "region"), lit("mars", TEXT)),
        cmp("le", fld("a", "amount"), lit("999999")),
        cmp("ne", fld("b", "id"), lit("none", TEXT)),
        cmp("gt", fld("a", "amount"), lit("0")),
    ]}


def two_deep(body, outer="exists", inner="exists"):
    return {outer: "a", "in": "order", ("where" if outer == "exists" else "holds"):
            {inner: "b", "in": "order", ("where" if inner == "exists" else "holds"): body}}


def at_the_limit():
    # 10 nodes, two nested quantifiers, 1000 facts: 10 * 1000^2 = 10,000,000.
    heavy = contract(two_deep(heavy_body()))
    light = contract(cmp("eq", lit("1"), lit("1")))
    e = json.dumps(environment(1000)).encode()
    h, l = json.dumps(heavy).encode(), json.dumps(light).encode()
    out = json.loads(tarnwell.evaluate_contract(h, e))
    assert out["requirements"][0]["value"] == "TRUE", out
    # Every cmp is TRUE, so the and never stops early: 1 + F * (1 + F * 8) nodes.
    evaluations = 1 + 1000 * (1 + 1000 * 8)
    total = best(lambda: tarnwell.evaluate_contract(h, e), 5)
    base = best(lambda: tarnwell.evaluate_contract(l, e), 20)
    per = (total - base) / evaluations * 1e9
    print(f"evaluation at the work limit (10,000,000; {evaluations:,} node evaluations over 1000 facts)")
    print(f"  evaluate_contract {total * 1e3:8.2f} ms, of which reading {base * 1e3:.2f} ms")
    print(f"  per node evaluation {per:6.2f} ns   (per unit of work {(total - base) / 1e7 * 1e9:.2f} ns; target < 25 ns)")
    return per


def checking():
    # 512 nodes: 64 requirements of 8 nodes each (a quantifier over an and of 6 cmps).
    reqs = []
    for i in range(64):
        reqs.append({"exists": "o", "in": "order", "where": {"and": [
            cmp("ge", fld("o", "amount"), lit(str(i * 7 + j))) for j in range(6)]}})
    c = json.dumps(contract(*reqs)).encode()
    empty = json.dumps({"inputs": {"minimum": "1"}, "facts": [], "complete": []}).encode()
    assert "refused" not in tarnwell.evaluate_contract(c, empty)
    canon = best(lambda: tarnwell.canonicalize(c), 200)
    summary = best(lambda: tarnwell.contract_summary(c), 200)
    evaluate = best(lambda: tarnwell.evaluate_contract(c, empty), 200)
    print(f"checking a contract of 512 nodes ({len(c):,} bytes)")
    print(f"  canonicalize       {canon * 1e6:8.1f} us")
    print(f"  contract_summary   {summary * 1e6:8.1f} us   x{summary / canon:.2f}  (read, check, canonical text, SHA-256)")
    print(f"  evaluate_contract  {evaluate * 1e6:8.1f} us   x{evaluate / canon:.2f}  (read, check, evaluate over no facts)")
    return evaluate / canon


def reading():
    e = json.dumps(environment(10000)).encode()
    c = json.dumps(contract(cmp("eq", lit("1"), lit("1")))).encode()
    out = json.loads(tarnwell.evaluate_contract(c, e))
    assert out["ignored"] == [] and out["conflicts"] == [], out
    canon = best(lambda: tarnwell.canonicalize(e), 20)
    evaluate = best(lambda: tarnwell.evaluate_contract(c, e), 20)
    print(f"reading an environment of 10,000 admitted facts ({len(e):,} bytes)")
    print(f"  canonicalize       {canon * 1e3:8.2f} ms")
    print(f"  evaluate_contract  {evaluate * 1e3:8.2f} ms   x{evaluate / canon:.2f}  (read, conform, type, group by key)")
    return evaluate / canon


def explained(name, c, e, rounds):
    """explain_contract against evaluate_contract on one case; their values must agree."""
    plain = json.loads(tarnwell.evaluate_contract(c, e))
    out = json.loads(tarnwell.explain_contract(c, e))
    assert [r["value"] for r in out["requirements"]] == [r["value"] for r in plain["requirements"]], name
    evaluate = best(lambda: tarnwell.evaluate_contract(c, e), rounds)
    explain = best(lambda: tarnwell.explain_contract(c, e), rounds)
    values = ",".join(sorted({r["value"] for r in plain["requirements"]}))
    print(f"  {name:<44} evaluate {evaluate * 1e3:8.2f} ms  explain {explain * 1e3:8.2f} ms  x{explain / evaluate:.2f}  ({values})")
    return explain / evaluate


def explaining():
    e1000 = json.dumps(environment(1000)).encode()
    e10000 = json.dumps(environment(10000)).encode()
    reqs = [{"exists": "o", "in": "order", "where": {"and": [
        cmp("ge", fld("o", "amount"), lit(str(i * 7 + j))) for j in range(6)]}} for i in range(64)]
    empty = json.dumps({"inputs": {"minimum": "1"}, "facts": [], "complete": []}).encode()
    # A field no fact carries: every comparison is UNKNOWN, every fact a leaf to name once.
    kinds = {"order": {"key": ["id"], "fields": {"id": TEXT, "amount": INT, "region": TEXT, "note": {**TEXT, "optional": True}}}}
    unknown = contract(two_deep({"and": [cmp("ge", fld("a", "amount"), {"input": "minimum"}),
                                         cmp("ne", fld("b", "note"), fld("a", "region"))]}))
    unknown["kinds"] = kinds
    # No witness anywhere: nothing stops early and every body is FALSE.
    false = contract(two_deep({"and": [cmp("lt", fld("a", "amount"), lit("0")), cmp("ne", fld("b", "id"), lit("x", TEXT))]}))
    print("explain_contract beside evaluate_contract (target: at most x3.00 on the first three)")
    ratios = [
        explained("at the work limit (the case above)", json.dumps(contract(two_deep(heavy_body()))).encode(), e1000, 5),
        explained("512 nodes over no facts", json.dumps(contract(*reqs)).encode(), empty, 200),
        explained("one comparison over 10,000 facts", json.dumps(contract(cmp("eq", lit("1"), lit("1")))).encode(), e10000, 20),
    ]
    explained("every comparison UNKNOWN, 3,000,000 units of work", json.dumps(unknown).encode(), e1000, 5)
    explained("no witness, 3,000,000 units of work", json.dumps(false).encode(), e1000, 5)
    return max(ratios)


if __name__ == "__main__":
    per = at_the_limit()
    check = checking()
    read = reading()
    worst = explaining()
    print(f"summary: {per:.2f} ns per node evaluation; check x{check:.2f}, environment x{read:.2f} of canonicalize; "
          f"explaining at most x{worst:.2f} of evaluating")
