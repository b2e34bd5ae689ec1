"""Writes docs/formats.md: the documents a user writes, each with a small example made and checked by the system;
and the examples of docs/contract.md's "Explanations", made by explain_contract.

Run:  PYTHONPATH=src python3 scripts/doc-examples.py      (rewrites docs/formats.md and contract.md's examples)
      PYTHONPATH=src python3 scripts/doc-examples.py --check   (exit 1 when a file is out of date)

The keys come from fixed, published seeds: anyone can sign with them, so they
exist for these examples only and must never be trusted for anything real.
Each example is marked `<!-- example: NAME -->`; tests/test_doc_examples.py
checks that the module still accepts every one.
"""

from __future__ import annotations

import hashlib
import json
import sys
from pathlib import Path
from typing import Any

import tarnwell
from tarnwell.explanation import evaluation_lines

OUT = Path(__file__).resolve().parent.parent / "docs" / "formats.md"
CONTRACT_DOC = OUT.parent / "contract.md"
# contract.md is written by hand but for the examples between these lines.
BEGIN, END = "<!-- examples of explanations: written by scripts/doc-examples.py -->\n", "<!-- end of examples -->\n"


def seed(name: str) -> bytes:
    return hashlib.sha256(b"tarnwell docs example key - never for real use - " + name.encode()).digest()


def canonical(value: Any) -> bytes:
    return tarnwell.canonicalize(json.dumps(value).encode())


def w(text: str) -> dict[str, str]:
    return {"value": text}


TENANT = "acme"
ISSUER = "5d1c7f3e-2b4a-4c6d-8e9f-0a1b2c3d4e5f"

registry = {
    "keys": [
        {
            "keyId": "erp-1",
            "algorithm": "Ed25519",
            "publicKey": tarnwell.ed25519_public_key(seed("erp-1")),
            "issuer": w(ISSUER),
            "tenant": w(TENANT),
            "sources": ["erp"],
            "validFrom": w("2024-01-01T00:00:00Z"),
        },
        {
            "keyId": "decisions-1",
            "algorithm": "Ed25519",
            "publicKey": tarnwell.ed25519_public_key(seed("decisions-1")),
            "issuer": w(ISSUER),
            "tenant": w(TENANT),
            "sources": ["wvp-decision"],
            "validFrom": w("2024-01-01T00:00:00Z"),
            "validUntil": w("2030-01-01T00:00:00Z"),
        },
    ]
}

body = {"record": {"kind": "order", "fields": {"id": "o-1001", "amount": "250"}}}
completeness = {"complete": {"kind": "order", "asOf": "1714564800"}}

statement = {
    "protocol": "tarnwell-evidence-statement-v1",
    "id": w("1e7a9c40-5b2d-4c8e-9f10-2a3b4c5d6e7f"),
    "tenant": w(TENANT),
    "issuer": w(ISSUER),
    "kind": {"ApiResponse": {}},
    "source": {"system": "erp", "observationId": "erp-obs-1001"},
    "subject": {"system": "erp", "kind": "order", "key": "o-1001"},
    "observedAt": w("2024-05-01T12:00:00Z"),
    "payload": {"algorithm": "sha-256", "hex": tarnwell.payload_digest(canonical(body))},
    "chain": None,
}


def sign(statement_value: dict[str, Any], key_id: str) -> dict[str, Any]:
    message = tarnwell.statement_signing_input(canonical(statement_value))
    return {
        "signature": {"scheme": "Ed25519", "keyId": key_id, "encoded": tarnwell.ed25519_sign(seed(key_id), message)},
        "statement": statement_value,
    }


signed = sign(statement, "erp-1")
entry = {"statement": signed, "body": body}

complete_statement = dict(
    statement,
    id=w("1e7a9c40-5b2d-4c8e-9f10-2a3b4c5d6e80"),
    source={"system": "erp", "observationId": "erp-obs-complete"},
    payload={"algorithm": "sha-256", "hex": tarnwell.payload_digest(canonical(completeness))},
)
complete_entry = {"statement": sign(complete_statement, "erp-1"), "body": completeness}

contract = {
    "language": "work-contract-1",
    "identity": {"id": "order-paid", "version": "1.0"},
    "inputs": {"order": {"type": "text"}},
    "policy": {},
    "kinds": {"order": {"key": ["id"], "fields": {"id": {"type": "text"}, "amount": {"type": "int"}}}},
    "evidence": {"sources": {"order": ["erp"]}, "conflicts": "unknown"},
    "evaluation": {"semantics": "kleene-1"},
    "requires": [
        {
            "id": "r1-order-over-100",
            "predicate": {
                "exists": "o",
                "in": "order",
                "where": {
                    "and": [
                        {"cmp": "eq", "left": {"var": "o", "field": "id"}, "right": {"input": "order"}},
                        {"cmp": "gt", "left": {"var": "o", "field": "amount"}, "right": {"lit": "100", "of": {"type": "int"}}},
                    ]
                },
            },
        }
    ],
}

environment = {
    "inputs": {"order": "o-1001"},
    "facts": [{"id": "e-1", "kind": "order", "source": "erp", "fields": {"id": "o-1001", "amount": "250"}}],
    "complete": [{"kind": "order", "source": "erp", "asOf": "1714564800"}],
}

parts = {
    "tenant": TENANT,
    "claim": {
        "id": "c1a1c1a1-0000-4000-8000-000000000001",
        "claimant": "c1a1c1a1-0000-4000-8000-000000000002",
        "submittedAt": "2024-05-03T00:00:00Z",
        "inputs": {"order": "o-1001"},
    },
    "contract": contract,
    "evidence": [entry, complete_entry],
    "evaluation": {
        "packageId": "c1a1c1a1-0000-4000-8000-000000000003",
        "ingestedAt": "2024-05-02T00:00:00Z",
        "assembledAt": "2024-05-03T00:00:00Z",
        "evaluatedAt": "2024-05-04T00:00:00Z",
    },
}

scope = {"scope": "orders", "operation": "ship", "identity": ["order", "express"]}
values = ["o-1001", True]
claimed = [statement["id"]["value"]]
manifest = {
    "packageId": "c1a1c1a1-0000-4000-8000-000000000003",
    "claimId": "c1a1c1a1-0000-4000-8000-000000000001",
    "assembledAt": "2024-05-03T00:00:00Z",
    "ingestedAt": "2024-05-02T00:00:00Z",
}


def pretty(value: Any) -> str:
    return json.dumps(value, indent=2, ensure_ascii=False)


def block(name: str, value: Any) -> str:
    return f"<!-- example: {name} -->\n```json\n{pretty(value)}\n```\n"


def checks() -> dict[str, str]:
    """Run every example through the module; the results shown beside them."""
    trust = canonical(registry)
    out = {}
    out["registry"] = tarnwell.trust_registry(trust)
    check = json.loads(tarnwell.check_statement(canonical(signed), trust=trust))
    assert check["outcome"] == "authenticated", check
    out["signed"] = check["outcome"]
    admitted = json.loads(tarnwell.admit(TENANT, canonical(claimed), canonical([entry]), trust, manifest=canonical(manifest)))
    assert admitted["outcome"] == "admitted", admitted
    out["admit"] = json.dumps(admitted)
    summary = json.loads(tarnwell.contract_summary(canonical(contract)))
    out["summary"] = f"`{summary['id']}` {summary['version']}, digest sha-256:{summary['digest']['hex'][:12]}..."
    result = json.loads(tarnwell.evaluate_contract(canonical(contract), canonical(environment)))
    assert result.get("decision") == "SUPPORTED", result
    out["evaluate"] = json.dumps(result)
    _, report = tarnwell.assemble_package(canonical(parts), trust)
    assert json.loads(report)["outcome"] == "complete"
    out["assembled"] = json.loads(report)["packageId"]
    out["work_unit"] = tarnwell.work_unit(TENANT, canonical(scope), values=canonical(values))
    return out


def render() -> str:
    c = checks()
    return f"""# Document formats

The JSON documents a user writes, each with a small example that the system
made and checked (`scripts/doc-examples.py` writes this file; a test checks
that the module still accepts every example). Members may come in any order
and with any spacing: the system reads JSON text and works on its canonical
form. Texts that name things (`id`, `tenant`, `issuer`, instants) are mostly
written in *field form*, an object `{{"value": "..."}}`.

The example keys come from fixed, published seeds: they are for these examples
only and must never be trusted for anything real. Make real keys with
`tarnwell key new` (docs/cli.md).

Common spellings:
- an **instant** is `YYYY-MM-DDTHH:MM:SSZ`, or with a fraction of 3, 6 or 9
  digits in its shortest form (`2024-05-01T12:00:00.500Z`, never `.500000`
  or `.000`): each instant has exactly one spelling;
- a **digest** is `{{"algorithm": "sha-256", "hex": "<64 lowercase hex digits>"}}`;
- identifiers of claims, statements and packages are lowercase UUIDs.

## Trust registry

The keys a relying party trusts: who may sign evidence for which tenant and
which sources, and when. `tarnwell registry registry.json` checks one.

<!-- example: registry -->
```json
{pretty(registry)}
```

- `keyId`: the name signatures use; unique in the registry.
- `algorithm`: `"Ed25519"`. `publicKey`: base64 of the DER SubjectPublicKeyInfo,
  as `tarnwell key new` / `key public` print it; unique in the registry.
- `issuer`, `tenant`: whose key it is and for whom it may sign (field form).
- `sources`: the source systems the key may sign for; an empty list
  authorizes nothing. An issuer's decisions are signed by a key that lists
  `"wvp-decision"`.
- `validFrom` (required), `validUntil`, `revokedAt` (optional): a statement
  counts when observed at or after `validFrom` and before the other two.

## Evidence statement

What a source system states; `tarnwell statement sign` signs it.

<!-- example: statement -->
```json
{pretty(statement)}
```

- `protocol`: always `"tarnwell-evidence-statement-v1"`.
- `id`: a lowercase UUID (field form), the evidence identifier claims name.
- `kind`: one case object, such as `{{"ApiResponse": {{}}}}`, `{{"StateTransition": {{}}}}`
  or `{{"HumanWitness": {{}}}}`.
- `source`: the system that observed it and its own observation id.
- `subject`: what it is about (`system`, `kind`, `key`).
- `payload`: the digest of the body (`tarnwell digest body.json` prints its hex).
- `chain`: `null`, or `{{"stream", "sequence", "previous"}}` for a statement that
  is a step of an issuer's stream (`tarnwell chain`).

## Signed statement

The statement with its signature, as `tarnwell statement sign` makes it
(the command writes canonical text; spaced out here for reading).
`tarnwell statement check signed.json --trust registry.json` gives outcome
`{c["signed"]}`:

<!-- example: signed-statement -->
```json
{pretty(signed)}
```

## Evidence entry and body

A signed statement with the body its `payload` commits to. A body is a
record (`kind` and `fields`, every field a JSON value the contract types) or
a completeness statement (every fact of `kind` from this source up to `asOf`,
seconds since 1970, is present):

<!-- example: evidence-entry -->
```json
{pretty(entry)}
```

<!-- example: completeness-body -->
```json
{pretty(completeness)}
```

`tarnwell admit` takes a list of entries, the claimed identifiers

<!-- example: claimed -->
```json
{pretty(claimed)}
```

and, optionally, manifest facts (`--manifest`), to which it answers with the
evidence manifest's digest:

<!-- example: manifest -->
```json
{pretty(manifest)}
```

## Contract

A work-contract-1 contract: typed inputs and kinds of facts, which sources
report each kind, and the requirements, each a predicate in three-valued
logic (docs/contract.md). `tarnwell contract summary` gives its identity
({c["summary"]}) and its canonical text.

<!-- example: contract -->
```json
{pretty(contract)}
```

## Environment

What a contract is evaluated against with `tarnwell contract evaluate`: the
claim's inputs, facts (typed by the contract's kinds) and completeness
entries. A package builds it from its evidence; write one to try a contract.

<!-- example: environment -->
```json
{pretty(environment)}
```

Evaluated against the contract above: `{c["evaluate"]}`.

## Assembly parts

What `tarnwell package assemble` builds a wvp-0.2 package from (docs/packages.md,
Assembly): the tenant, the claim (its `inputs` feed the contract), the
contract, the evidence entries (any order) and the evaluation facts. This one
assembles into package `{c["assembled"]}`, complete under the registry above.

<!-- example: parts -->
```json
{pretty(parts)}
```

## Work-unit scope and values

A scope names a kind of work and its identifying inputs, in order; the values
are given in that order (`--values`) or picked from a claim's inputs by name
(`--inputs`). Each value is text or a boolean.

<!-- example: scope -->
```json
{pretty(scope)}
```

<!-- example: values -->
```json
{pretty(values)}
```

`tarnwell work-unit scope.json --tenant acme --values values.json` gives
`{c["work_unit"]}`; with `--key-file` also the nullifier and the key's
commitment.
"""


# docs/contract.md: explanations.

TEXT, INT = {"type": "text"}, {"type": "int"}


def field(var: str, name: str) -> dict[str, str]:
    return {"var": var, "field": name}


explained_contract = {
    "language": "work-contract-1",
    "identity": {"id": "delivery", "version": "1.0"},
    "inputs": {"order": TEXT, "minimum": INT},
    "policy": {},
    "kinds": {
        "order": {"key": ["id"], "fields": {"id": TEXT, "amount": INT, "note": {"type": "text", "optional": True}}},
        "shipment": {"key": ["id"], "fields": {"id": TEXT, "order": TEXT}},
    },
    "evidence": {"sources": {"order": ["erp"], "shipment": ["carrier"]}, "conflicts": "unknown"},
    "evaluation": {"semantics": "kleene-1"},
    "requires": [
        {"id": "r1-paid", "predicate": {"exists": "o", "in": "order", "where": {"and": [
            {"cmp": "eq", "left": field("o", "id"), "right": {"input": "order"}},
            {"cmp": "ge", "left": field("o", "amount"), "right": {"input": "minimum"}},
        ]}}},
        {"id": "r2-within-limit", "predicate": {"forall": "o", "in": "order", "holds":
            {"cmp": "le", "left": field("o", "amount"), "right": {"lit": "1000", "of": INT}}}},
        {"id": "r3-not-disputed", "predicate": {"forall": "o", "in": "order", "holds":
            {"cmp": "ne", "left": field("o", "note"), "right": {"lit": "disputed", "of": TEXT}}}},
        {"id": "r4-shipped", "predicate": {"exists": "s", "in": "shipment", "where":
            {"cmp": "eq", "left": field("s", "order"), "right": {"input": "order"}}}},
    ],
}

explained_environment = {
    "inputs": {"order": "o-1001", "minimum": "100"},
    "facts": [
        {"id": "e-1", "kind": "order", "source": "erp", "fields": {"id": "o-1001", "amount": "250"}},
        {"id": "e-2", "kind": "order", "source": "erp", "fields": {"id": "o-1002", "amount": "1500", "note": "rush"}},
    ],
    "complete": [{"kind": "order", "source": "erp", "asOf": "1714564800"}],
}


def compact(text: str) -> str:
    return json.dumps(json.loads(text), ensure_ascii=False)


def tidy(value: Any, indent: int = 0, column: int = 0, width: int = 100) -> str:
    """JSON spaced out only where a value does not fit on its line (it starts at `column`)."""
    flat = json.dumps(value, ensure_ascii=False)
    if column + len(flat) <= width or not isinstance(value, (dict, list)) or not value:
        return flat
    inner = " " * (indent + 2)
    if isinstance(value, dict):
        items = []
        for k, v in value.items():
            key = f"{inner}{json.dumps(k, ensure_ascii=False)}: "
            items.append(key + tidy(v, indent + 2, len(key), width))
        return "{\n" + ",\n".join(items) + "\n" + " " * indent + "}"
    items = [inner + tidy(v, indent + 2, len(inner), width) for v in value]
    return "[\n" + ",\n".join(items) + "\n" + " " * indent + "]"


def explanation_examples() -> str:
    c, e = canonical(explained_contract), canonical(explained_environment)
    summary = tarnwell.explain_contract(c)
    explained = json.loads(tarnwell.explain_contract(c, e))
    assert [r["value"] for r in explained["requirements"]] == ["TRUE", "FALSE", "UNKNOWN", "UNKNOWN"], explained
    plain = json.loads(tarnwell.evaluate_contract(c, e))
    assert plain["decision"] == explained["decision"] == "CONTRADICTED"
    wrong_kind = json.loads(json.dumps(explained_contract))
    wrong_kind["requires"][3]["predicate"]["in"] = "shipments"
    wrong_value = json.loads(json.dumps(explained_environment))
    wrong_value["facts"][1]["fields"]["amount"] = "1,500"
    refusals = [compact(tarnwell.explain_contract(canonical(wrong_kind))),
                compact(tarnwell.explain_contract(c, canonical(wrong_value)))]
    lines = "\n".join(evaluation_lines(explained))
    return f"""The contract of these examples, `delivery` 1.0:

```json
{tidy(explained_contract)}
```

`explain_contract(contract)` (`tarnwell contract check contract.json --json`):

```json
{compact(summary)}
```

The same contract with `"in": "shipments"` in `r4-shipped`, and then the
contract as it is with an environment whose second fact has the amount
`"1,500"`:

```json
{refusals[0]}
{refusals[1]}
```

The environment:

```json
{tidy(explained_environment)}
```

`explain_contract(contract, environment)`:

```json
{tidy(explained)}
```

`tarnwell contract evaluate contract.json environment.json --explain` shows it as:

```
{lines}
```
"""


def with_examples(text: str, examples: str) -> str:
    head, rest = text.split(BEGIN)
    _, tail = rest.split(END)
    return head + BEGIN + examples + END + tail


def main(argv: list[str]) -> int:
    outputs = {OUT: render(), CONTRACT_DOC: with_examples(CONTRACT_DOC.read_text(), explanation_examples())}
    if "--check" in argv:
        stale = [str(path) for path, text in outputs.items() if (path.read_text() if path.exists() else "") != text]
        for path in stale:
            print(f"{path} is out of date: run scripts/doc-examples.py", file=sys.stderr)
        return 1 if stale else 0
    for path, text in outputs.items():
        path.write_text(text)
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
