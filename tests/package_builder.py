"""A small builder of work verification packages for the tests.

`Draft` holds the parts of a wvp-0.2 package (claim, contract, evidence,
evaluation times); `components()` writes the six components, computing the
decision document here: the environment is built in Python from the
evidence and evaluated with `evaluate_contract`, so the verifier's own
environment building and commitments are checked against a second
implementation. `seal()` wraps components in the frame (manifest, digests,
commitment, identifier) from hashlib, and `enc()` writes canonical text.
Tests edit components or the sealed package to reach each check.

`OrderDraft` does the same for wvp-0.1: a claim that an order reached a
state, the order policy, StateTransition statements (`transition()`), and a
decision computed by a small order-transition evaluator written here.
"""

from __future__ import annotations

import copy
import hashlib
import json
from dataclasses import dataclass, field
from typing import Any

import tarnwell
from builders import TENANT, Key, canonical, registry, sign, signed, statement, wrapped
import contract_builders as cb

PATHS = [
    "claim.json",
    "contract.json",
    "decision.json",
    "evidence/bodies.json",
    "evidence/statements.json",
    "inputs.json",
]
DECISION_DOMAIN = {"wvp-0.1": b"tarnwell:wvp-decision:v0.1\n", "wvp-0.2": b"tarnwell:wvp-decision:v0.2\n"}

CLAIM_ID = "c1a1c1a1-0000-4000-8000-000000000001"
CLAIMANT = "c1a1c1a1-0000-4000-8000-000000000002"
PACKAGE_UUID = "c1a1c1a1-0000-4000-8000-000000000003"
OBSERVED_AT = "2024-05-01T12:00:00Z"
OBSERVED_SECONDS = 1714564800
INGESTED_AT = "2024-05-02T00:00:00Z"
SUBMITTED_AT = "2024-05-03T00:00:00Z"
ASSEMBLED_AT = "2024-05-03T00:00:00Z"
EVALUATED_AT = "2024-05-04T00:00:00Z"

# Evidence keys sign for the contract's sources; the issuer key for decisions.
EVIDENCE_KEY = Key(n=1, key_id="ev1", sources=["erp", "crm"])
ISSUER_KEY = Key(n=2, key_id="iss1", sources=["wvp-decision"])

# SUPPORTED when some order of erp or crm has an amount above 10.
BIG_ORDER = cb.exists("o", "order", cb.cmp("gt", cb.fld("o", "amount"), cb.lit("10")))


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def digest(value: Any) -> dict[str, str]:
    return {"algorithm": "sha-256", "hex": sha(canonical(value))}


def uuid(n: int) -> str:
    return f"{n:08x}-0000-4000-8000-{n:012x}"


def record_body(kind: str = "order", **fields: Any) -> dict[str, Any]:
    return {"record": {"fields": fields, "kind": kind}}


def complete_body(kind: str = "order", as_of: str = "0") -> dict[str, Any]:
    return {"complete": {"asOf": as_of, "kind": kind}}


@dataclass
class Evidence:
    """One statement with its typed body."""

    id: str
    body: dict[str, Any]
    source: str = "erp"
    observed_at: str = OBSERVED_AT
    key: Key = field(default_factory=lambda: EVIDENCE_KEY)
    tenant: str = TENANT
    kind: str = "ApiResponse"
    subject: dict[str, Any] | None = None  # default: the statement builder's

    def signed(self) -> dict[str, Any]:
        extra = {} if self.subject is None else {"subject": self.subject}
        value = statement(
            body=self.body,
            id=wrapped(self.id),
            source={"observationId": "obs-" + self.id[:8], "system": self.source},
            observedAt=wrapped(self.observed_at),
            tenant=wrapped(self.tenant),
            kind={self.kind: {}},
            **extra,
        )
        return signed(value, self.key)


def order(n: int, amount: str = "12", source: str = "erp", **kw: Any) -> Evidence:
    return Evidence(uuid(n), record_body(id=f"o{n}", amount=amount), source=source, **kw)


@dataclass
class Draft:
    tenant: str = TENANT
    claim_id: str = CLAIM_ID
    claimant: str = CLAIMANT
    submitted_at: str = SUBMITTED_AT
    claim_inputs: Any = field(default_factory=dict)
    contract: Any = field(default_factory=lambda: cb.contract(BIG_ORDER))
    evidence: list[Evidence] = field(default_factory=lambda: [order(1)])
    claimed: list[str] | None = None  # default: the evidence identifiers
    eval_tenant: str | None = None  # default: tenant
    ingested_at: str = INGESTED_AT
    assembled_at: str = ASSEMBLED_AT
    evaluated_at: str = EVALUATED_AT

    def environment(self) -> dict[str, Any]:
        """The environment the verifier must build, written independently."""
        facts, complete = [], {}
        for e in sorted(self.evidence, key=lambda e: e.id.encode()):
            if "record" in e.body:
                r = e.body["record"]
                facts.append({"id": "e-" + e.id, "kind": r["kind"], "source": e.source, "fields": r["fields"]})
            else:
                c = e.body["complete"]
                k = (c["kind"].encode(), e.source.encode())
                if k not in complete or int(c["asOf"]) > int(complete[k]["asOf"]):
                    complete[k] = {"kind": c["kind"], "source": e.source, "asOf": c["asOf"]}
        return {"inputs": self.claim_inputs, "facts": facts, "complete": [complete[k] for k in sorted(complete)]}

    def components(self) -> dict[str, Any]:
        ordered = sorted(self.evidence, key=lambda e: e.id.encode())
        statements = [e.signed() for e in ordered]
        bodies = [{"body": e.body, "id": wrapped(e.id)} for e in ordered]
        claim = {
            "claimant": wrapped(self.claimant),
            "contract": digest(self.contract),
            "evidence": [e.id for e in ordered] if self.claimed is None else list(self.claimed),
            "id": wrapped(self.claim_id),
            "inputs": self.claim_inputs,
            "submittedAt": wrapped(self.submitted_at),
            "tenant": wrapped(self.tenant),
        }
        inputs = {
            "assembledAt": wrapped(self.assembled_at),
            "evaluatedAt": wrapped(self.evaluated_at),
            "ingestedAt": wrapped(self.ingested_at),
            "packageId": wrapped(PACKAGE_UUID),
            "tenant": wrapped(self.eval_tenant or self.tenant),
        }
        result = json.loads(tarnwell.evaluate_contract(canonical(self.contract), canonical(self.environment())))
        if "refused" in result:  # a package meant to fail later: any decision will do
            result = {"decision": "UNDETERMINED", "requirements": [], "ignored": [], "conflicts": []}
        evidence = [digest(s["statement"]) for s in statements]
        decision = dict(result)
        decision.update(
            protocol="wvp-0.2",
            evaluator={"name": "work-contract", "specification": "1"},
            commitments={
                "claim": digest(claim),
                "contract": digest(self.contract),
                "evidence": digest(evidence),
                "inputs": digest(inputs),
            },
        )
        return dict(zip(PATHS, [claim, self.contract, decision, bodies, statements, inputs]))


# wvp-0.1: order transitions.

SHOP = "shop"
SUBJECT = {"key": "order-42", "kind": "order", "system": SHOP}  # the statement builder's default subject
OCCURRED_AT = OBSERVED_AT
VALID_FROM = "2024-01-01T00:00:00Z"
CONTRACT_ID = "order-policy-7"
SHOP_KEY = Key(n=6, key_id="ev-shop", sources=[SHOP])
ORDER_TRUST_KEYS = (SHOP_KEY, ISSUER_KEY)


def target(state: str = "Shipped") -> dict[str, Any]:
    """The target form of an outcome."""
    return {"OrderReached": {"state": {state: {}}}}


def transition_body(frm: str = "Approved", to: str = "Shipped", at: str = OCCURRED_AT, subject: Any = SUBJECT) -> dict[str, Any]:
    return {"record": {"fields": {"subject": subject, "transition": {"at": at, "from": frm, "to": to}}, "kind": "transition"}}


def transition(n: int, frm: str = "Approved", to: str = "Shipped", at: str = OCCURRED_AT, **kw: Any) -> Evidence:
    """A StateTransition statement from the shop, observed when the transition happened."""
    body = transition_body(frm, to, at, kw.pop("body_subject", SUBJECT))
    kw.setdefault("observed_at", at)
    kw.setdefault("source", SHOP)
    kw.setdefault("key", SHOP_KEY)
    kw.setdefault("kind", "StateTransition")
    return Evidence(uuid(n), body, **kw)


def instant_key(text: str) -> tuple[int, int]:
    """(seconds, nanoseconds) of a canonical instant, for ordering."""
    import datetime

    whole, _, frac = text[:-1].partition(".")
    dt = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc)
    return int(dt.timestamp()), int((frac + "000000000")[:9]) if frac else 0


@dataclass
class OrderDraft:
    tenant: str = TENANT
    claim_id: str = CLAIM_ID
    claimant: str = CLAIMANT
    contract_id: str = CONTRACT_ID
    claim_contract_id: str | None = None  # default: contract_id
    subject: Any = field(default_factory=lambda: dict(SUBJECT))
    claim_subject: Any = None  # default: subject
    outcome: Any = field(default_factory=target)
    expected_outcome: Any = None  # default: outcome
    occurred_at: str = OCCURRED_AT
    submitted_at: str = SUBMITTED_AT
    snapshot: bool = False  # the eleven-member claim, with contractSnapshotHash
    to: str = "Shipped"
    allowed_from: list[str] = field(default_factory=lambda: ["Approved"])
    required: list[str] = field(default_factory=lambda: ["StateTransition"])
    valid_from: str = VALID_FROM
    valid_until: str | None = None
    evidence: list[Evidence] = field(default_factory=lambda: [transition(1)])
    claimed: list[str] | None = None  # default: the evidence identifiers
    ingested_at: str = INGESTED_AT
    assembled_at: str = ASSEMBLED_AT
    evaluated_at: str = EVALUATED_AT

    def claim(self, ordered: list[Evidence]) -> dict[str, Any]:
        claim = {
            "claimant": wrapped(self.claimant),
            "contractId": wrapped(self.claim_contract_id or self.contract_id),
            "evidence": [wrapped(i) for i in ([e.id for e in ordered] if self.claimed is None else self.claimed)],
            "id": wrapped(self.claim_id),
            "occurredAt": wrapped(self.occurred_at),
            "outcome": self.outcome,
            "provenance": {
                "causedBy": [],
                "ingestedAt": wrapped(self.ingested_at),
                "observedAt": wrapped(self.occurred_at),
                "source": {"observationId": "obs-claim", "system": SHOP},
                "transformations": [],
                "trust": {"Signed": {}},
                "witness": wrapped(CLAIMANT),
            },
            "subject": self.subject if self.claim_subject is None else self.claim_subject,
            "submittedAt": wrapped(self.submitted_at),
            "supersedes": None,
        }
        if self.snapshot:
            claim["contractSnapshotHash"] = digest(self.contract())
        return claim

    def contract(self) -> dict[str, Any]:
        return {
            "expectedOutcome": self.outcome if self.expected_outcome is None else self.expected_outcome,
            "id": wrapped(self.contract_id),
            "parties": [wrapped("buyer-1"), wrapped("seller-1")],
            "policy": {
                "id": wrapped("ship-after-approval"),
                "requiredEvidence": [{k: {}} for k in self.required],
                "rule": {"allowedFrom": [{s: {}} for s in self.allowed_from], "to": {self.to: {}}},
                "version": {"major": 1, "minor": 0, "patch": 0},
            },
            "subject": self.subject,
            "validity": {"from": wrapped(self.valid_from), "until": None if self.valid_until is None else wrapped(self.valid_until)},
            "version": {"major": 2, "minor": 1, "patch": 0},
            "workType": {"OrderFulfillment": {}},
        }

    def evaluate(self, ordered: list[Evidence]) -> tuple[str, list[dict[str, Any]]]:
        """The order-transition evaluation, written independently."""
        claim_subject = self.subject if self.claim_subject is None else self.claim_subject
        occurred = instant_key(self.occurred_at)
        in_time = (
            instant_key(self.valid_from) <= occurred
            and (self.valid_until is None or occurred < instant_key(self.valid_until))
            and occurred <= instant_key(self.ingested_at) <= instant_key(self.evaluated_at)
        )
        system = claim_subject.get("system") if isinstance(claim_subject, dict) else None
        supporting, contradicting = [], []
        for e in ordered:
            t = e.body.get("record", {}).get("fields", {}).get("transition")
            subject = e.subject if e.subject is not None else SUBJECT
            relevant = (
                in_time
                and e.kind == "StateTransition"
                and isinstance(t, dict)
                and sorted(t) == ["at", "from", "to"]
                and all(isinstance(x, str) for x in t.values())
                and e.body["record"]["fields"].get("subject") == subject == claim_subject
                and isinstance(system, str)
                and e.source == system
                and t["at"] == self.occurred_at == e.observed_at
            )
            if not relevant:
                continue
            if t["to"] != self.to:
                contradicting.append(e.id)
            elif t["from"] in self.allowed_from:
                supporting.append(e.id)
        expected = self.outcome if self.expected_outcome is None else self.expected_outcome
        outcome_is_target = expected == target(self.to)
        required = all(any(e.kind == k for e in ordered) for k in self.required)
        if contradicting:
            decision = "CONTRADICTED"
        elif outcome_is_target and required and supporting:
            decision = "SUPPORTED"
        else:
            decision = "UNDETERMINED"

        def cond(code: str, holds: bool, ids: list[str]) -> dict[str, Any]:
            return {"evidence": [wrapped(i) for i in sorted(ids, key=str.encode)], "holds": holds, "id": code}

        return decision, [
            cond("CONTRADICTING_TRANSITION", bool(contradicting), contradicting),
            cond("OUTCOME_IS_TARGET", outcome_is_target, []),
            cond("REQUIRED_EVIDENCE", required, []),
            cond("SUPPORTING_TRANSITION", bool(supporting), supporting),
        ]

    def components(self) -> dict[str, Any]:
        ordered = sorted(self.evidence, key=lambda e: e.id.encode())
        statements = [e.signed() for e in ordered]
        bodies = [{"body": e.body, "id": wrapped(e.id)} for e in ordered]
        claim, contract = self.claim(ordered), self.contract()
        inputs = {
            "assembledAt": wrapped(self.assembled_at),
            "evaluatedAt": wrapped(self.evaluated_at),
            "ingestedAt": wrapped(self.ingested_at),
            "packageId": wrapped(PACKAGE_UUID),
            "tenant": wrapped(self.tenant),
        }
        decision, conditions = self.evaluate(ordered)
        document = {
            "commitments": {
                "claim": digest(claim),
                "contract": digest(contract),
                "evidence": digest([digest(s["statement"]) for s in statements]),
                "inputs": digest(inputs),
            },
            "conditions": conditions,
            "decision": decision,
            "evaluator": {"name": "order-transition", "specification": "1"},
            "protocol": "wvp-0.1",
        }
        return dict(zip(PATHS, [claim, contract, document, bodies, statements, inputs]))


def seal(components: dict[str, Any], protocol: str = "wvp-0.2", signatures: list[Any] | None = None) -> dict[str, Any]:
    """The package around components (in the order given)."""
    manifest = {
        "canonicalVersion": "tarnwell-json-v1",
        "files": [{"hash": digest(c), "path": p} for p, c in components.items()],
        "packageVersion": 2,
        "protocol": protocol,
    }
    commitment = digest(manifest)
    return {
        "files": [{"content": c, "path": p} for p, c in components.items()],
        "manifest": manifest,
        "packageCommitment": commitment,
        "packageId": "wvp:sha-256:" + commitment["hex"],
        "signatures": list(signatures or []),
    }


def reseal(package: dict[str, Any], resign: bool = False) -> dict[str, Any]:
    """The frame recomputed around edited components; resign signs the decision again with the issuer key."""
    out = seal({f["path"]: f["content"] for f in package["files"]}, package["manifest"]["protocol"], package["signatures"])
    if resign:
        out["signatures"] = [issuer_signature(out)]
    return out


def decision_input(package: dict[str, Any]) -> bytes:
    decision = next(f["content"] for f in package["files"] if f["path"] == "decision.json")
    return DECISION_DOMAIN[package["manifest"]["protocol"]] + canonical(decision)


def issuer_signature(package: dict[str, Any], key: Key = ISSUER_KEY, **over: str) -> dict[str, str]:
    entry = {"encoded": sign(key.seed, decision_input(package)), "keyId": key.key_id, "scheme": "Ed25519"}
    entry.update(over)
    return entry


def signed_package(draft: Draft | OrderDraft | None = None, keys: tuple[Key, ...] = (ISSUER_KEY,)) -> dict[str, Any]:
    draft = draft or Draft()
    pkg = seal(draft.components(), "wvp-0.1" if isinstance(draft, OrderDraft) else "wvp-0.2")
    pkg["signatures"] = [issuer_signature(pkg, k) for k in keys]
    return pkg


def enc(value: Any) -> bytes:
    return canonical(value)


def trust(*keys: Key) -> bytes:
    return registry(*(keys or (EVIDENCE_KEY, ISSUER_KEY)))


def verify(package: Any, **kw: Any) -> dict[str, Any]:
    data = package if isinstance(package, bytes) else enc(package)
    return json.loads(tarnwell.verify(data, **kw))


def refusal(package: Any, **kw: Any) -> tuple[str, str] | None:
    out = verify(package, **kw)
    if out["outcome"] != "refused":
        return None
    return out["refusal"]["code"], out["refusal"]["detail"]


def edited(package: dict[str, Any]) -> dict[str, Any]:
    return copy.deepcopy(package)
