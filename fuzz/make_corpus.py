"""Writes the seed corpora under fuzz/corpus/<target>/ from the test builders.

Run from the repository root with the module importable:
    PYTHONPATH=src python3 fuzz/make_corpus.py
Statements are signed with the seeds and key identifiers of the fuzz targets'
fixed registry (fuzz/support.h): ev1 (seed 1), iss1 (seed 2), ev-shop (seed 6),
which are the test builders' own, so the seeds authenticate in the targets.
Seeds already in a folder are kept: crash inputs added by hand stay.
"""

from __future__ import annotations

import hashlib
import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import builders as b  # noqa: E402
import contract_builders as cb  # noqa: E402
import package_builder as pb  # noqa: E402

CORPUS = ROOT / "fuzz" / "corpus"
EV1 = b.Key(n=1, key_id="ev1", sources=["billing", "crm", "erp"])
REGISTRY_KEYS = (EV1, pb.ISSUER_KEY, pb.SHOP_KEY)


def write(target: str, name: str, data: bytes) -> None:
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def statements() -> None:
    write("statement", "signed.json", b.text(b.signed(key=EV1)))
    chained = b.statement(chain=b.chain("orders", 1, "ab" * 32), kind={"SignedAttestation": {}})
    write("statement", "chained.json", b.text(b.signed(chained, EV1)))
    write("statement", "unknown_key.json", b.text(b.signed(key=b.Key(n=4, key_id="k4"))))
    write("statement", "bad_scheme.json", b.text(b.signed(key=EV1, scheme="ed25519")))
    foreign = b.statement(tenant=b.wrapped("other"), observedAt=b.wrapped("2023-01-01T00:00:00.500Z"))
    write("statement", "foreign.json", b.text(b.signed(foreign, EV1)))


def evidence() -> None:
    steps = b.stream_steps(0, 3, key=EV1)
    write("evidence", "chain.json", b.canonical({"statements": steps, "relink": True}))
    later = b.stream_steps(3, 2, key=EV1, previous=b.statement_digest(steps[-1]["statement"]))
    anchor = {
        "tenant": b.wrapped(b.TENANT), "issuer": b.wrapped(b.ISSUER), "stream": "orders", "sequence": 2,
        "digest": {"algorithm": "sha-256", "hex": b.statement_digest(steps[-1]["statement"])},
    }
    write("evidence", "anchored.json", b.canonical({"statements": later, "anchor": anchor}))
    entries = [b.evidence(b.statement(id=b.wrapped(b.uuid(n))), key=EV1) for n in (2, 1)]
    write("evidence", "admit.json", b.canonical({
        "tenant": b.TENANT, "claimed": [b.uuid(1), b.uuid(2)], "evidence": entries,
        "manifest": {"packageId": "p1", "claimId": "c1", "ingestedAt": "2024-05-02T00:00:00Z"},
    }))
    write("evidence", "duplicate.json", b.canonical({
        "tenant": b.TENANT, "claimed": [b.uuid(1)], "evidence": [entries[1], entries[1]],
    }))


def registries() -> None:
    write("registry", "fixed.json", b.registry(*REGISTRY_KEYS))
    dated = b.Key(n=3, key_id="k3", valid_until="2025-01-01T00:00:00Z", revoked_at="2024-06-01T00:00:00.123Z")
    write("registry", "dated.json", b.registry(EV1, dated))
    write("registry", "other_algorithm.json", b.registry(b.Key(n=5, key_id="k5", algorithm="RSA", public_key="AAAA")))
    write("registry", "small_order.json", b.registry(b.Key(n=7, key_id="k7", public_key=b.spki_text(bytes(32)))))


def contracts() -> None:
    def pair(name: str, contract: object, environment: object) -> None:
        write("contract", name, cb.enc(contract) + b"\0" + cb.enc(environment))

    pair("exists.json", cb.contract(pb.BIG_ORDER), cb.env(facts=[cb.order("o1", amount="12"), cb.order("o2", source="crm")]))
    typed = cb.contract(
        cb.and_(cb.cmp("ge", cb.inp("due"), cb.param("limit")), cb.not_(cb.cmp("eq", cb.inp("paid"), cb.lit(True, cb.BOOL)))),
        inputs={"due": cb.money(2, "EUR"), "paid": cb.BOOL, "at": cb.TIME},
        policy={"limit": cb.pparam(cb.money(2, "EUR"), "1050")},
        cutoff="at",
    )
    pair("typed.json", typed, cb.env(inputs={"due": "2000", "paid": False, "at": "1714564800"}))
    forall = cb.contract(
        cb.forall("o", "order", cb.or_(cb.cmp("lt", cb.fld("o", "amount"), cb.lit("100")), cb.cmp("eq", cb.fld("o", "note"), cb.lit("ok", cb.TEXT)))),
        conflicts="source-order",
    )
    pair("forall.json", forall, cb.env(
        facts=[cb.order("a", key="k", amount="5"), cb.order("b", key="k", amount="500", source="crm", note="ok")],
        complete=[cb.done(as_of="1714564800")],
    ))
    nested = cb.contract(cb.exists("a", "order", cb.exists("b", "order", cb.cmp("ne", cb.fld("a", "id"), cb.fld("b", "id")))))
    pair("nested.json", nested, cb.env(facts=[cb.order("x"), cb.order("y")]))


def packages() -> list[bytes]:
    drafts = [
        pb.Draft(evidence=[pb.order(1), pb.order(2, amount="3", source="crm")]),
        pb.Draft(evidence=[pb.order(1), pb.Evidence(pb.uuid(2), pb.complete_body(as_of="1714564800"))]),
    ]
    out = [pb.enc(pb.signed_package(d)) for d in drafts]
    out.append(pb.enc(pb.signed_package(pb.OrderDraft(), keys=(pb.ISSUER_KEY,))))
    return out


def package_targets() -> None:
    for i, data in enumerate(packages()):
        write("package", f"package{i}.json", data)
        write("package_sealed", f"package{i}.json", data)


def assembly() -> None:
    def parts(draft: pb.Draft) -> dict:
        return {
            "tenant": draft.tenant,
            "claim": {"id": draft.claim_id, "claimant": draft.claimant, "submittedAt": draft.submitted_at,
                      "inputs": draft.claim_inputs},
            "contract": draft.contract,
            "evidence": [{"statement": e.signed(), "body": e.body} for e in draft.evidence],
            "evaluation": {"packageId": pb.PACKAGE_UUID, "ingestedAt": draft.ingested_at,
                           "assembledAt": draft.assembled_at, "evaluatedAt": draft.evaluated_at},
        }

    write("assembly", "orders.json", b.canonical(parts(pb.Draft(evidence=[pb.order(2), pb.order(1, amount="3", source="crm")]))))
    with_inputs = pb.Draft(
        contract=cb.contract(cb.cmp("eq", cb.inp("region"), cb.lit("eu", cb.TEXT)), inputs={"region": cb.TEXT}),
        claim_inputs={"region": "eu"},
        evidence=[pb.Evidence(pb.uuid(3), pb.complete_body(as_of="5"))],
    )
    write("assembly", "inputs.json", b.canonical(parts(with_inputs)))


def work_units() -> None:
    scope = b.canonical({"identity": ["id", "paid"], "operation": "ship", "scope": "orders"})
    key = hashlib.sha256(b"work unit key").digest()
    write("work_unit", "values.bin", b'"acme"\0' + scope + b'\0["A-7",true]\0' + key)
    write("work_unit", "inputs.bin", b'"acme"\0' + scope + b'\0' + json.dumps({"id": "A-7", "paid": False}).encode())
    write("work_unit", "empty.bin", b'"t1"\0{"identity":[],"operation":"ship","scope":"orders"}\0[]')


def main() -> None:
    statements()
    evidence()
    registries()
    contracts()
    package_targets()
    assembly()
    work_units()


if __name__ == "__main__":
    main()
