"""tarnwell, end to end: evidence is signed, a package is assembled and signed
by its issuer, and a relying party verifies it.

The story: Acme Facilities claims that fence-repair job J-1042 is done. The
contract says the job is done when every task of the job is done (and the
task list is known to be complete) and an inspection of the job passed. Two
systems sign evidence (the task tracker and the inspector's app), the
package is assembled from the claim, the contract and that evidence, the
issuer signs the decision, and `verify` reproduces it.

Run:  python examples/demo.py            (prints the summary and the report)
      python examples/demo.py --write    (also writes its inputs and outputs
                                          to examples/demo/, or --out DIR)

Only the standard library and tarnwell are used.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys
from pathlib import Path

import tarnwell

# DEMO KEYS. Every private key below comes from a fixed, published seed, so
# anyone can sign with it: they exist to make this demo repeatable and must
# never be trusted for anything real.
DEMO_SEED_LABEL = b"tarnwell demo key - never for real use - "


def demo_seed(name: str) -> bytes:
    return hashlib.sha256(DEMO_SEED_LABEL + name.encode()).digest()


def canonical(value) -> bytes:
    """The system's canonical text of a Python value."""
    return tarnwell.canonicalize(json.dumps(value).encode())


def wrapped(text: str) -> dict:
    return {"value": text}


TENANT = "acme-facilities"
ISSUER = "5d1c7f3e-2b4a-4c6d-8e9f-0a1b2c3d4e5f"  # the organisation standing behind the keys
VALID_FROM = "2024-01-01T00:00:00Z"

# name: (seed name, sources the key may sign for)
KEYS = {
    "demo-tasks-key": ["tasks"],
    "demo-inspector-key": ["inspections"],
    "demo-decision-key": ["wvp-decision"],
}


def registry() -> dict:
    return {
        "keys": [
            {
                "keyId": key_id,
                "algorithm": "Ed25519",
                "publicKey": tarnwell.ed25519_public_key(demo_seed(key_id)),
                "issuer": wrapped(ISSUER),
                "tenant": wrapped(TENANT),
                "sources": sources,
                "validFrom": wrapped(VALID_FROM),
            }
            for key_id, sources in KEYS.items()
        ]
    }


TEXT = {"type": "text"}
JOB = {"input": "job"}


def field(var: str, name: str) -> dict:
    return {"var": var, "field": name}


def text(value: str) -> dict:
    return {"lit": value, "of": TEXT}


def contract() -> dict:
    """Every task of the job is done, and an inspection of the job passed."""
    return {
        "language": "work-contract-1",
        "identity": {"id": "fence-repair", "version": "1.0"},
        "inputs": {"job": TEXT},
        "policy": {},
        "kinds": {
            "task": {"key": ["id"], "fields": {"id": TEXT, "job": TEXT, "status": TEXT}},
            "inspection": {"key": ["id"], "fields": {"id": TEXT, "job": TEXT, "passed": {"type": "bool"}}},
        },
        "evidence": {"sources": {"task": ["tasks"], "inspection": ["inspections"]}, "conflicts": "unknown"},
        "evaluation": {"semantics": "kleene-1"},
        "requires": [
            {
                "id": "r1-tasks-done",
                "predicate": {
                    "forall": "t",
                    "in": "task",
                    "holds": {
                        "or": [
                            {"cmp": "ne", "left": field("t", "job"), "right": JOB},
                            {"cmp": "eq", "left": field("t", "status"), "right": text("done")},
                        ]
                    },
                },
            },
            {
                "id": "r2-inspection-passed",
                "predicate": {
                    "exists": "i",
                    "in": "inspection",
                    "where": {
                        "and": [
                            {"cmp": "eq", "left": field("i", "job"), "right": JOB},
                            {"cmp": "eq", "left": field("i", "passed"), "right": {"lit": True, "of": {"type": "bool"}}},
                        ]
                    },
                },
            },
        ],
    }


OBSERVED_AT = "2024-05-01T16:30:00Z"
OBSERVED_SECONDS = "1714581000"


def evidence_entry(n: int, key_id: str, system: str, kind: str, subject: str, body: dict) -> dict:
    """One evidence statement, signed by the demo key, with its body."""
    statement = {
        "chain": None,
        "id": wrapped(f"7e57da7a-0000-4000-8000-{n:012d}"),
        "issuer": wrapped(ISSUER),
        "kind": {kind: {}},
        "observedAt": wrapped(OBSERVED_AT),
        "payload": {"algorithm": "sha-256", "hex": tarnwell.payload_digest(canonical(body))},
        "protocol": "tarnwell-evidence-statement-v1",
        "source": {"observationId": f"{system}-obs-{n}", "system": system},
        "subject": {"key": subject, "kind": "job", "system": "acme-jobs"},
        "tenant": wrapped(TENANT),
    }
    signing_input = tarnwell.statement_signing_input(canonical(statement))
    signature = {"encoded": tarnwell.ed25519_sign(demo_seed(key_id), signing_input), "keyId": key_id, "scheme": "Ed25519"}
    return {"statement": {"signature": signature, "statement": statement}, "body": body}


def record(kind: str, **fields) -> dict:
    return {"record": {"kind": kind, "fields": fields}}


def parts() -> dict:
    task = ("demo-tasks-key", "tasks", "StateTransition", "J-1042")
    evidence = [
        evidence_entry(1, *task, record("task", id="T-1", job="J-1042", status="done")),
        evidence_entry(2, *task, record("task", id="T-2", job="J-1042", status="done")),
        # The tracker vouches that its task list is complete as of the
        # observation, so "every task is done" can be TRUE, not only unknown.
        evidence_entry(3, *task, {"complete": {"kind": "task", "asOf": OBSERVED_SECONDS}}),
        evidence_entry(4, "demo-inspector-key", "inspections", "HumanWitness", "J-1042",
                       record("inspection", id="I-77", job="J-1042", passed=True)),
    ]
    return {
        "tenant": TENANT,
        "claim": {
            "id": "c1a1c1a1-1042-4000-8000-000000000001",
            "claimant": "c1a1c1a1-1042-4000-8000-000000000002",
            "submittedAt": "2024-05-02T09:00:00Z",
            "inputs": {"job": "J-1042"},
        },
        "contract": contract(),
        "evidence": evidence,
        "evaluation": {
            "packageId": "c1a1c1a1-1042-4000-8000-000000000003",
            "ingestedAt": "2024-05-01T17:00:00Z",
            "assembledAt": "2024-05-02T09:00:00Z",
            "evaluatedAt": "2024-05-02T09:05:00Z",
        },
    }


# What each property of the report means, in plain words.
MEANING = {
    "packageIntegrity": "the package is exactly what its manifest and identifier commit to",
    "evidenceSignatures": "every evidence statement is signed by its registry key",
    "signerAuthority": "each key may sign for its source, tenant and time",
    "decisionReproduced": "the contract, evaluated again on the evidence, gives the recorded decision",
    "issuerSignature": "the issuer's signature over the decision counts under the registry",
    "sourceTruthfulness": "that the sources told the truth",
}


def summary(report: dict) -> str:
    """The report in a few lines a person can read."""
    props = report["properties"]
    decided = props["decisionReproduced"]
    lines = [
        f"outcome: {report['outcome']}",
        f"decision: {decided.get('decision', 'not reproduced')}",
    ]
    for r in decided.get("requirements", []):
        lines.append(f"  {r['id']}: {r['value']}")
    lines.append("established (checked by the verifier):")
    for name, value in props.items():
        if value["status"] == "established":
            count = f" ({value['count']} counted)" if "count" in value else ""
            lines.append(f"  {name}{count}: {MEANING.get(name, '')}")
    lines.append("not established:")
    for name, value in props.items():
        if value["status"] != "established":
            why = value.get("reason", value["status"]).replace("_", " ")
            lines.append(f"  {name}: {MEANING.get(name, '')} ({why})")
    stated = report["stated"]
    lines.append("only stated by the package (not verified):")
    lines.append(f"  claim {stated['claim']['id']} by {stated['claim']['claimant']}, inputs {json.dumps(stated['claim']['inputs'])}")
    lines.append(f"  recorded decision: {stated['recordedDecision']}")
    for s in stated["statements"]:
        lines.append(f"  statement {s['id']}: {s['body']}, from {s['source']}, observed {s['observedAt']}")
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", action="store_true", help="write inputs and outputs as JSON files")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "demo",
                        help="folder for --write (default: examples/demo)")
    args = parser.parse_args(argv)

    print("tarnwell demo: a claim of completed work, assembled, signed and verified")
    print("NOTE: the keys are demo keys from fixed, published seeds; never use them for real.\n")

    trust = canonical(registry())
    the_parts = canonical(parts())
    print(f"registry: {len(KEYS)} keys for tenant {TENANT}: "
          + "; ".join(f"{k} signs for {', '.join(v)}" for k, v in KEYS.items()))
    print(f"contract: fence-repair 1.0, digest sha-256:{tarnwell.canonical_digest(canonical(contract()))}")

    # The producer: assemble (the package is verified before it is returned),
    # then the issuer signs the decision and the signature is attached.
    package, _ = tarnwell.assemble_package(the_parts, trust)
    signature = tarnwell.ed25519_sign(demo_seed("demo-decision-key"), tarnwell.decision_signing_input(package))
    package, _ = tarnwell.attach_issuer_signature(package, "demo-decision-key", signature, trust)
    print(f"package: {json.loads(package)['packageId']} ({len(package)} bytes), "
          f"{len(parts()['evidence'])} evidence statements, signed by demo-decision-key\n")

    # The relying party: verify with its own copy of the registry, expecting
    # the evaluation to be for this tenant.
    report_text = tarnwell.verify(package, trust=trust, expect_tenant=TENANT)
    report = json.loads(report_text)
    print(summary(report))

    # A package changed after signing is refused, not reported.
    tampered = package.replace(b'"status":"done"', b'"status":"open"', 1)
    refused = json.loads(tarnwell.verify(tampered, trust=trust))["refusal"]
    print(f"\na copy with one task reopened is refused: {refused['code']}: {refused['detail']}")

    print("\nreport (JSON):")
    print(json.dumps(report, indent=2, sort_keys=True, ensure_ascii=False))

    if args.write:
        args.out.mkdir(parents=True, exist_ok=True)
        # Exactly the bytes the system reads and returns (canonical text).
        files = {
            "registry.json": trust,
            "contract.json": canonical(contract()),
            "parts.json": the_parts,
            "package.json": package,
            "report.json": report_text.encode(),
        }
        for name, data in files.items():
            (args.out / name).write_bytes(data)
        print(f"\nwrote {', '.join(files)} to {args.out}")
    return 0 if report["outcome"] == "complete" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
