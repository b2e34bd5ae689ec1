"""What `tarnwell verify` shows for one package, as text: no I/O here.

Every value shown comes from the module's report (or refusal object), or,
for what would decide an UNDETERMINED decision, from `explain_contract`
(explanation.py); the words around them are the command line's. `summary`
is the default view, `quiet_line` the one-line view, `jsonl_line` the batch
view a program reads, `tally_line` the closing count. `Style` adds colour to
outcomes on a terminal.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Mapping, Sequence

from tarnwell.explanation import undetermined_lines
from tarnwell.policy import Verdict, distinct_signers

# From the package itself out to what no check reaches.
PROPERTY_ORDER = [
    "packageIntegrity",
    "evidenceSignatures",
    "signerAuthority",
    "decisionReproduced",
    "issuerSignature",
    "sourceTruthfulness",
]

STATUS_WORDS = {
    "established": "established",
    "not_checked": "not checked",
    "not_established": "not established",
    "absent": "absent",
}

# The tally's words, in the order shown; "not verified" is a package that could not be examined.
TALLY = ("complete", "incomplete", "refused", "not verified")
NOT_VERIFIED = "not verified"

_COLOURS = {"complete": "32", "incomplete": "33", "refused": "31", NOT_VERIFIED: "31", "accepted": "32", "not accepted": "31"}


@dataclass(frozen=True)
class Style:
    """Colour for outcome words (ANSI), or none."""

    colour: bool = False

    def word(self, text: str, kind: str | None = None) -> str:
        code = _COLOURS.get(kind or text)
        if not self.colour or code is None:
            return text
        return f"\x1b[{code}m{text}\x1b[0m"


PLAIN = Style()


def property_line(name: str, prop: Mapping[str, Any]) -> str:
    words = STATUS_WORDS.get(prop.get("status", ""), str(prop.get("status")))
    if name == "issuerSignature" and "count" in prop:
        words += f", {prop['count']} counted"
    if "reason" in prop:
        words += ": " + str(prop["reason"]).replace("_", " ")
    if "carried" in prop:
        words += f" ({prop['carried']} carried)"
    return f"    {name:<20}{words}"


def signers_line(report: Mapping[str, Any]) -> str:
    """The issuer keys that stand behind the decision, each once, and how many signatures counted."""
    keys = report.get("verifiedIssuerKeys") or []
    distinct = distinct_signers(report)
    prop = (report.get("properties") or {}).get("issuerSignature") or {}
    if prop.get("status") == "not_checked":
        carried = prop.get("carried", 0)
        return f"  signers     none counted: no trust registry ({carried} {'signature' if carried == 1 else 'signatures'} carried, not checked)"
    if not distinct:
        return "  signers     none: the package carries no issuer signature"
    line = f"  signers     {len(distinct)} distinct issuer {'key' if len(distinct) == 1 else 'keys'} ({', '.join(distinct)})"
    if len(keys) != len(distinct):
        line += f"; {len(keys)} signatures counted, copies by one key count once"
    return line


def summary(name: str, report: Mapping[str, Any], verdict: Verdict | None = None, hints: Sequence[str] = (),
            style: Style = PLAIN, package: bytes | None = None) -> list[str]:
    """A report (or refusal) in lines a person reads, then the policy's verdict and any hints.

    Given the package text, an UNDETERMINED decision also says what would decide each UNKNOWN requirement."""
    outcome = str(report.get("outcome", ""))
    lines = [f"{name}: {style.word(outcome)}"]
    if outcome == "refused":
        refusal = report.get("refusal") or {}
        lines.append(f"  {refusal.get('code')}: {refusal.get('detail')}")
    else:
        lines.extend(report_lines(report, package))
    if verdict is not None:
        lines.append(f"  policy      {style.word(str(verdict), 'accepted' if verdict.accepted else 'not accepted')}")
    lines.extend(f"  hint: {h}" for h in hints)
    return lines


def report_lines(report: Mapping[str, Any], package: bytes | None = None) -> list[str]:
    stated = report.get("stated") or {}
    lines = [
        f"  package     {report.get('packageId')}",
        f"  protocol    {report.get('protocol')} ({report.get('protocolStatus')})",
        f"  tenant      {report.get('tenant')}",
        f"  claim       {report.get('claim')}",
    ]
    contract = report.get("contract")
    if isinstance(contract, dict):
        digest = contract.get("digest") or {}
        lines.append(f"  contract    {contract.get('id')} {contract.get('version')} ({digest.get('algorithm')}:{digest.get('hex')})")
    else:
        lines.append(f"  contract    {stated.get('contractReference')} (as stated)")
    props = report.get("properties") or {}
    decided = props.get("decisionReproduced") or {}
    if decided.get("status") == "established":
        lines.append(f"  decision    {decided.get('decision')}, recomputed from the evidence")
        deciders = undetermined_lines(report, package) if package is not None else {}
        for r in decided.get("requirements", []):
            lines.append(f"    {r.get('id')}: {r.get('value')}")
            lines.extend(f"      would be decided by {d}" for d in deciders.get(r.get("id"), []))
        for c in decided.get("conditions", []):
            lines.append(f"    {c.get('id')}: {'holds' if c.get('holds') else 'does not hold'}")
        for member in ("ignored", "conflicts"):
            if decided.get(member):
                lines.append(f"    {member}: {len(decided[member])}")
    else:
        lines.append(f"  decision    not recomputed; the package records {stated.get('recordedDecision') or 'none'} (only stated)")
    lines.append(signers_line(report))
    lines.append("  properties")
    for prop_name in sorted(props, key=lambda n: PROPERTY_ORDER.index(n) if n in PROPERTY_ORDER else len(PROPERTY_ORDER)):
        lines.append(property_line(prop_name, props[prop_name]))
    lines.append(f"  evidence statements: {report.get('statements')}")
    met = {k: v for k, v in (report.get("expectationsMet") or {}).items() if v is not None}
    if met:
        shown = ", ".join(f"{k} {v['algorithm'] + ':' + v['hex'] if isinstance(v, dict) else v}" for k, v in met.items())
        lines.append(f"  expectations met: {shown}")
    if report.get("recordMatched"):
        lines.append("  work record: matched")
    return lines


def decision_word(report: Mapping[str, Any]) -> str:
    """The recomputed decision, the refusal's code, or "-" when no decision was recomputed."""
    if report.get("outcome") == "refused":
        return str((report.get("refusal") or {}).get("code"))
    decided = (report.get("properties") or {}).get("decisionReproduced") or {}
    return str(decided.get("decision")) if decided.get("status") == "established" else "-"


def quiet_line(name: str, report: Mapping[str, Any] | None, verdict: Verdict | None = None,
               error_code: str | None = None, style: Style = PLAIN) -> str:
    """`PATH: OUTCOME DECISION`, DECISION being the recomputed decision, "-" or the refusal's code;
    `PATH: not verified CODE` for a package that could not be examined; then `; not accepted: ...`
    when a policy is given and not met."""
    if report is None:
        return f"{name}: {style.word(NOT_VERIFIED)} {error_code}"
    line = f"{name}: {style.word(str(report.get('outcome')))} {decision_word(report)}"
    if verdict is not None and not verdict.accepted and report.get("outcome") != "refused":
        line += "; " + style.word(str(verdict), "not accepted")
    return line


def jsonl_line(name: str, report_text: str | None, error: tuple[str, str] | None = None, verdict: Verdict | None = None) -> str:
    """One JSON object: `path`, then `report` (the module's text, as a JSON value) or `error` `{code, message}`,
    and `policy` `{accepted, failed}` when a policy was given."""
    def dumps(value: Any) -> str:
        return json.dumps(value, separators=(",", ":"))

    parts = []
    if error is not None:
        parts.append('"error":' + dumps({"code": error[0], "message": error[1]}))
    parts.append('"path":' + dumps(name))
    if verdict is not None:
        parts.append('"policy":' + dumps({"accepted": verdict.accepted, "failed": list(verdict.failed)}))
    if report_text is not None:
        parts.append('"report":' + report_text)
    return "{" + ",".join(parts) + "}"


def tally_line(total: int, tally: Mapping[str, int], not_accepted: int | None = None) -> str:
    """`3 packages: 2 complete, 0 incomplete, 1 refused, 0 not verified`, and the policy's count when one was given."""
    line = f"{total} packages: " + ", ".join(f"{tally.get(word, 0)} {word}" for word in TALLY)
    if not_accepted is not None:
        line += f"; {not_accepted} not accepted by the policy"
    return line
