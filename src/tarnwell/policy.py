"""What a relying party requires of a verified package before it accepts it.

Verification says what was established; acceptance is the relying party's
own decision on top of it. A `Policy` holds the requirements (the decision
the package must carry, the number of distinct issuer keys that must stand
behind it), `Policy.judge` reads them against a report of `tarnwell.verify`
and returns a `Verdict`, and `add_policy_arguments` gives any command the same
flags as `tarnwell verify`. Nothing here verifies anything: every fact judged
is the report's own.
"""

from __future__ import annotations

import argparse
import json
from dataclasses import dataclass
from typing import Any, Mapping

DECISIONS = ("SUPPORTED", "CONTRADICTED", "UNDETERMINED")


@dataclass(frozen=True)
class Verdict:
    """The judgement of one report: accepted, or the requirements that failed.

    `str(verdict)` is the one line to show: "accepted", or "not accepted: "
    followed by the failed requirements, separated by "; ".
    """

    accepted: bool
    failed: tuple[str, ...] = ()

    def __str__(self) -> str:
        return "accepted" if self.accepted else "not accepted: " + "; ".join(self.failed)


@dataclass(frozen=True)
class Policy:
    """Requirements for accepting a package; `None` means no requirement.

    decision: the recomputed decision the package must carry ("SUPPORTED",
        "CONTRADICTED" or "UNDETERMINED"). A decision the package only
        states (verified without a trust registry) never meets it.
    signers: the least number of distinct issuer keys whose signatures over
        the decision counted under the trust registry. Copies of one key's
        signature count once; a registry never gives one key two identifiers,
        so distinct identifiers are distinct keys.

    Raises ValueError for a decision outside the three or a negative count.
    """

    decision: str | None = None
    signers: int | None = None

    def __post_init__(self) -> None:
        if self.decision is not None and self.decision not in DECISIONS:
            raise ValueError(f"the decision required is one of {', '.join(DECISIONS)}, not {self.decision!r}")
        if self.signers is not None and (isinstance(self.signers, bool) or not isinstance(self.signers, int) or self.signers < 0):
            raise ValueError(f"the number of signers required is a whole number, 0 or more, not {self.signers!r}")

    @classmethod
    def from_arguments(cls, args: argparse.Namespace) -> Policy:
        """The policy of the flags that `add_policy_arguments` declared."""
        return cls(decision=args.require_decision, signers=args.require_signers)

    @property
    def given(self) -> bool:
        """Whether the policy requires anything at all."""
        return self.decision is not None or self.signers is not None

    def describe(self) -> str:
        """The requirements in words, for a summary: "decision SUPPORTED, 2 distinct signers"."""
        parts = []
        if self.decision is not None:
            parts.append(f"decision {self.decision}")
        if self.signers is not None:
            parts.append(f"{self.signers} distinct {'signer' if self.signers == 1 else 'signers'}")
        return ", ".join(parts) or "nothing"

    def judge(self, report: str | Mapping[str, Any]) -> Verdict:
        """Judges one answer of `tarnwell.verify`: its text, or that text parsed.

        A refused package is never accepted. Raises ValueError when the text
        is not JSON or not an object.
        """
        if isinstance(report, str):
            report = json.loads(report)
        if not isinstance(report, Mapping):
            raise ValueError("a report is a JSON object")
        if report.get("outcome") == "refused":
            code = (report.get("refusal") or {}).get("code")
            return Verdict(False, (f"the package was refused ({code})",))
        failed = []
        properties = report.get("properties") or {}
        unchecked = (properties.get("evidenceSignatures") or {}).get("status") == "not_checked"
        why = " (verified without a trust registry)" if unchecked else ""
        if self.decision is not None:
            decided = properties.get("decisionReproduced") or {}
            if decided.get("status") != "established":
                failed.append(f"decision not recomputed, {self.decision} required{why}")
            elif decided.get("decision") != self.decision:
                failed.append(f"decision {decided.get('decision')}, {self.decision} required")
        if self.signers is not None:
            distinct = len(distinct_signers(report))
            if distinct < self.signers:
                failed.append(f"{distinct} distinct issuer {'key' if distinct == 1 else 'keys'} counted, {self.signers} required{why}")
        return Verdict(not failed, tuple(failed))


def distinct_signers(report: Mapping[str, Any]) -> list[str]:
    """The identifiers of the issuer keys whose signatures counted, each once, in the report's order."""
    return list(dict.fromkeys(str(k) for k in report.get("verifiedIssuerKeys") or []))


def decision(text: str) -> str:
    if text not in DECISIONS:
        raise argparse.ArgumentTypeError(f"not one of {', '.join(DECISIONS)}")
    return text


def count(text: str) -> int:
    if not text.isascii() or not text.isdigit():
        raise argparse.ArgumentTypeError(f"not a whole number, 0 or more: {text!r}")
    return int(text)


VERIFY_POLICY_TITLE = "acceptance policy (without one, status 0 means verified, not supported; verified but not accepted gives status 4)"


def add_policy_arguments(parser: argparse.ArgumentParser, title: str = VERIFY_POLICY_TITLE) -> None:
    """Adds --require-decision and --require-signers (read back with `Policy.from_arguments`) under `title`."""
    group = parser.add_argument_group(title)
    group.add_argument("--require-decision", metavar="DECISION", type=decision,
                       help=f"accept only a package whose recomputed decision is DECISION ({', '.join(DECISIONS)})")
    group.add_argument("--require-signers", metavar="N", type=count,
                       help="accept only a package whose decision is signed by at least N distinct issuer keys that count under --trust")
