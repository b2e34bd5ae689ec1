"""Contract explanations as lines a person reads: no I/O here.

`tarnwell.explain_contract` gives JSON (docs/contract.md, "Explanations");
this turns it into the lines of `tarnwell contract check`, `tarnwell contract
evaluate --explain` and, for a wvp-0.2 package whose recomputed decision is
UNDETERMINED, the lines of `tarnwell verify`'s summary that say what evidence
would decide each UNKNOWN requirement. For those it rebuilds the environment
the verifier evaluated from the package's own components (the claim's
inputs, one fact per record, one completeness entry per kind and source
system), and shows nothing unless the explanation's values are exactly the
report's.
"""

from __future__ import annotations

import json
from typing import Any, Mapping, Sequence

import tarnwell
from tarnwell import NativeError

INDENT = "  "


def refusal_lines(explanation: Mapping[str, Any]) -> list[str]:
    """`CODE`, then `PATH: message [rule]` (the path left out for the document itself)."""
    where = f"{explanation['path']}: " if explanation.get("path") else ""
    return [str(explanation["refused"]), f"{INDENT}{where}{explanation['message']} [{explanation['rule']}]"]


def check_lines(name: str, explanation: Mapping[str, Any]) -> list[str]:
    """What `contract check` prints: the refusal, or a short summary of a well-formed contract."""
    if "refused" in explanation:
        code, *rest = refusal_lines(explanation)
        return [f"{name}: refused: {code}", *rest]
    e = explanation
    requirements = e["requirements"]
    depth = e["quantifierDepth"]
    return [
        f"{name}: well formed",
        f"{INDENT}contract      {e['id']} {e['version']}",
        f"{INDENT}requirements  {len(requirements)} ({', '.join(requirements)}); {e['nodes']} predicate nodes, "
        + (f"quantifiers nested {depth} deep" if depth else "no quantifier"),
        f"{INDENT}inputs        {', '.join(e['inputs']) or 'none'}",
        f"{INDENT}kinds         {', '.join(e['kinds']) or 'none'}",
        f"{INDENT}work limit    evaluated over at most {e['mostFacts']} facts",
    ]


def reason_lines(reason: Mapping[str, Any], depth: int) -> list[str]:
    """A reason's message, then each example fact with its own reasons, one level deeper."""
    lines = [INDENT * depth + str(reason["message"])]
    for example in reason.get("examples", []):
        lines.append(INDENT * (depth + 1) + f"fact {example['fact']}:")
        for inner in example["reasons"]:
            lines.extend(reason_lines(inner, depth + 2))
    return lines


def evaluation_lines(explanation: Mapping[str, Any]) -> list[str]:
    """What `contract evaluate --explain` prints: the decision, each requirement with its reasons, ignored facts and conflicts."""
    if "refused" in explanation:
        code, *rest = refusal_lines(explanation)
        return [f"refused: {code}", *rest]
    lines = [f"decision {explanation['decision']}"]
    for r in explanation["requirements"]:
        lines.append(f"{INDENT}{r['id']}: {r['value']}")
        if r["value"] == "UNKNOWN":
            lines.append(f"{INDENT * 2}to decide it:")
        for reason in r["reasons"]:
            lines.extend(reason_lines(reason, 3 if r["value"] == "UNKNOWN" else 2))
    if explanation["ignored"]:
        lines.append(f"ignored facts: {', '.join(explanation['ignored'])}")
    for c in explanation["conflicts"]:
        settled = f"resolved to {c['resolvedTo']}" if "resolvedTo" in c else "unresolved"
        lines.append(f"conflict in {c['kind']}: {', '.join(c['facts'])} ({settled})")
    return lines


# tarnwell verify: what would decide an UNDETERMINED package.

def _component(package: Mapping[str, Any], path: str) -> Any:
    return next(f["content"] for f in package["files"] if f["path"] == path)


def package_environment(package: Mapping[str, Any]) -> dict[str, Any]:
    """The environment a wvp-0.2 package's decision is evaluated against, built from its components
    as the verifier builds it: the claim's inputs; a fact `e-<evidence id>` per record body (its
    kind and fields, the statement's source system as source); per completeness kind and source
    system, the entry with the greatest asOf. Every entry counts: a package whose decision was
    recomputed under a registry had all its evidence admitted."""
    bodies = _component(package, "evidence/bodies.json")
    statements = _component(package, "evidence/statements.json")
    facts = []
    latest: dict[tuple[str, str], str] = {}
    for entry, signed in zip(bodies, statements):
        body = entry["body"]
        source = signed["statement"]["source"]["system"]
        if "record" in body:
            record = body["record"]
            facts.append({"id": "e-" + entry["id"]["value"], "kind": record["kind"], "source": source,
                          "fields": record["fields"]})
        else:
            kind, as_of = body["complete"]["kind"], body["complete"]["asOf"]
            if (kind, source) not in latest or int(as_of) > int(latest[(kind, source)]):
                latest[(kind, source)] = as_of
    complete = [{"kind": k, "source": s, "asOf": a}
                for (k, s), a in sorted(latest.items(), key=lambda item: (item[0][0].encode(), item[0][1].encode()))]
    return {"inputs": _component(package, "claim.json")["inputs"], "facts": facts, "complete": complete}


def _evidence(fact_id: str) -> str:
    return f"evidence {fact_id.removeprefix('e-')}"


def _sources(names: Sequence[str]) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " or " + names[-1]


def package_decider(reason: Mapping[str, Any]) -> str:
    """What evidence would settle one UNKNOWN reason, in the package's terms."""
    r = reason
    if r["reason"] in ("incomplete", "no-facts"):
        when = f", asOf {r['asOf']} or later" if "asOf" in r else ""
        held = "holds no record of" if r["reason"] == "no-facts" else "has no completeness statement for"
        return (f"a completeness statement for kind {r['kind']} from {_sources(r['sources'])}{when} "
                f"(the package {held} it)")
    if r["reason"] == "missing-field":
        return f"field {r['field']} in the {r['kind']} record of {_evidence(r['fact'])} (it is optional and absent)"
    if r["reason"] == "conflict":
        ids = ", ".join(f.removeprefix("e-") for f in r["facts"])
        return f"evidence that settles the conflict between the {r['kind']} records of evidence {ids}"
    return str(r["message"])


def undetermined_lines(report: Mapping[str, Any], package: bytes) -> dict[str, list[str]]:
    """Per UNKNOWN requirement of an UNDETERMINED wvp-0.2 report, what evidence would decide it;
    empty when the package cannot be explained exactly as the report has it."""
    decided = (report.get("properties") or {}).get("decisionReproduced") or {}
    if report.get("protocol") != "wvp-0.2" or decided.get("decision") != "UNDETERMINED":
        return {}
    try:
        doc = json.loads(package)
        contract = json.dumps(_component(doc, "contract.json")).encode()
        environment = json.dumps(package_environment(doc)).encode()
        explanation = json.loads(tarnwell.explain_contract(contract, environment))
    except (NativeError, ValueError, KeyError, TypeError, StopIteration, AttributeError):
        return {}
    values = [{"id": r["id"], "value": r["value"]} for r in explanation.get("requirements", [])]
    if values != decided.get("requirements"):
        return {}  # never explain another evaluation than the one verified
    return {r["id"]: [package_decider(x) for x in r["reasons"]]
            for r in explanation["requirements"] if r["value"] == "UNKNOWN"}
