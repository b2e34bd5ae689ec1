"""Small builders for contract and environment documents.

Every builder returns plain Python data; `enc` turns it into the bytes the
module takes. The default contract has one kind, "order", keyed by "id",
reported by the sources "erp" (first in precedence) and "crm".
"""

import copy
import json

import tarnwell

TEXT = {"type": "text"}
BOOL = {"type": "bool"}
INT = {"type": "int"}
TIME = {"type": "time"}


def decimal(scale):
    return {"type": "decimal", "scale": scale}


def money(scale, currency):
    return {"type": "money", "scale": scale, "currency": currency}


def optional(t):
    return {**t, "optional": True}


# Operands.
def inp(name):
    return {"input": name}


def param(name):
    return {"param": name}


def lit(value, of=INT):
    return {"lit": value, "of": of}


def fld(var, name):
    return {"var": var, "field": name}


# Predicates.
def cmp(op, left, right):
    return {"cmp": op, "left": left, "right": right}


def and_(*ps):
    return {"and": list(ps)}


def or_(*ps):
    return {"or": list(ps)}


def not_(p):
    return {"not": p}


def exists(var, kind, where):
    return {"exists": var, "in": kind, "where": where}


def forall(var, kind, holds):
    return {"forall": var, "in": kind, "holds": holds}


# Constant truths, each a distinct structure.
T = cmp("eq", lit("1"), lit("1"))
F = cmp("eq", lit("1"), lit("2"))
T2 = cmp("lt", lit("1"), lit("2"))
F2 = cmp("gt", lit("1"), lit("2"))


def req(id, predicate):
    return {"id": id, "predicate": predicate}


ORDER = {"key": ["id"], "fields": {"id": TEXT, "amount": INT, "note": optional(TEXT)}}


def contract(
    *predicates,
    requires=None,
    inputs=None,
    policy=None,
    kinds=None,
    sources=None,
    conflicts="unknown",
    cutoff=None,
    language="work-contract-1",
    semantics="kleene-1",
    id="c1",
    version="1.0",
):
    """A contract; positional predicates become requirements r01, r02, ..."""
    kinds = {"order": ORDER} if kinds is None else kinds
    if sources is None:
        sources = {k: ["erp", "crm"] for k in kinds}
    if requires is None:
        requires = [req(f"r{i + 1:02d}", p) for i, p in enumerate(predicates or [T])]
    evaluation = {"semantics": semantics}
    if cutoff is not None:
        evaluation["cutoff"] = cutoff
    # A fresh copy, so that tests may edit it without touching shared parts.
    return copy.deepcopy({
        "language": language,
        "identity": {"id": id, "version": version},
        "inputs": {} if inputs is None else inputs,
        "policy": {} if policy is None else policy,
        "kinds": kinds,
        "evidence": {"sources": sources, "conflicts": conflicts},
        "evaluation": evaluation,
        "requires": requires,
    })


def pparam(type_, value, id="p", version="1"):
    return {"type": type_, "value": value, "policy": {"id": id, "version": version}}


def fact(fact_id, source="erp", kind="order", /, **fields):
    return {"id": fact_id, "kind": kind, "source": source, "fields": fields}


def order(fact_id, key=None, amount="1", source="erp", **more):
    """An order fact with the key `key` (default: the fact's id)."""
    return fact(fact_id, source, "order", id=key or fact_id, amount=amount, **more)


def done(kind="order", source="erp", as_of="0"):
    return {"kind": kind, "source": source, "asOf": as_of}


def env(inputs=None, facts=(), complete=()):
    return {"inputs": {} if inputs is None else inputs, "facts": list(facts), "complete": list(complete)}


def enc(value):
    return value if isinstance(value, bytes) else json.dumps(value).encode()


def run(c, e=None):
    """evaluate_contract as a dict."""
    return json.loads(tarnwell.evaluate_contract(enc(c), enc(env() if e is None else e)))


def refused(c, e=None):
    """The refusal code, or None when a result came back."""
    return run(c, e).get("refused")


def truths(c, e=None):
    out = run(c, e)
    assert "refused" not in out, out
    return [r["value"] for r in out["requirements"]]


def truth(p, e=None, **kw):
    """The truth of one predicate as the only requirement."""
    return truths(contract(p, **kw), e)[0]


def check_code(c):
    """None when contract_summary accepts the contract, else the raised code."""
    try:
        tarnwell.contract_summary(enc(c))
    except tarnwell.NativeError as e:
        assert e.args[1] == "the contract was refused"
        return e.args[0]
    return None
