"""Calls of every module function and TrustRegistry method, with valid and invalid input (reports,
NativeError and TypeError alike), for the tests that repeat them: memory and
references staying flat, and threads agreeing with one thread.

`CALLS` maps a case name to a thunk; `outcome(thunk)` turns what it returns or
raises into a comparable value."""

from __future__ import annotations

import hashlib
import json
import pickle
from pathlib import Path
from typing import Any, Callable

import tarnwell
import contract_builders as cb
from builders import Key, registry, signed, statement, stream_steps, text, uuid, wrapped
from builders import evidence as evidence_entry

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo"
PACKAGE = (DEMO / "package.json").read_bytes()
PARTS = (DEMO / "parts.json").read_bytes()
DEMO_TRUST = (DEMO / "registry.json").read_bytes()
DEMO_CONTRACT = (DEMO / "contract.json").read_bytes()
# The demo's published decision key (see examples/demo.py): never for real use.
DECISION_SEED = hashlib.sha256(b"tarnwell demo key - never for real use - demo-decision-key").digest()

KEY = Key()
TRUST = registry(KEY)
SIGNED = signed(statement(id=wrapped(uuid(1))))
TAMPERED = {**SIGNED, "statement": {**SIGNED["statement"], "observedAt": wrapped("2024-05-01T00:00:00Z")}}
STEPS = stream_steps(0, 4)
ENTRIES = [evidence_entry(statement(id=wrapped(uuid(n)))) for n in (1, 2)]

CONTRACT = cb.enc(cb.contract(cb.forall("o", "order", cb.cmp("ge", cb.fld("o", "amount"), cb.inp("minimum"))),
                              inputs={"minimum": cb.INT}))
ENVIRONMENT = cb.enc(cb.env(inputs={"minimum": "5"}, facts=[cb.order("o1", amount="7"), cb.order("o2", amount="9")],
                            complete=[cb.done()]))

SCOPE = json.dumps({"identity": ["id", "paid"], "operation": "ship", "scope": "orders"}).encode()

UNSIGNED, _ = tarnwell.assemble_package(PARTS, DEMO_TRUST)
DECISION_SIGNATURE = tarnwell.ed25519_sign(DECISION_SEED, tarnwell.decision_signing_input(UNSIGNED))
LARGE = json.dumps({"rows": [{"id": i, "name": "x" * (i % 17), "ok": i % 3 == 0} for i in range(3000)]}).encode()

LOADED = tarnwell.TrustRegistry(DEMO_TRUST)


def rebuilt(reduction: tuple[Callable[..., Any], tuple[Any, ...]]) -> Any:
    make, args = reduction
    return make(*args)


LOADED_ONE = tarnwell.TrustRegistry(TRUST)

CALLS: dict[str, Callable[[], Any]] = {
    "verify complete": lambda: tarnwell.verify(PACKAGE, trust=DEMO_TRUST, expect_tenant="acme-facilities"),
    "verify without registry": lambda: tarnwell.verify(PACKAGE),
    "verify refused": lambda: tarnwell.verify(PACKAGE.replace(b"acme-facilities", b"acme-facilitiez", 1),
                                              trust=DEMO_TRUST),
    "verify over max_bytes": lambda: tarnwell.verify(PACKAGE, max_bytes=10),
    "verify not JSON": lambda: tarnwell.verify(b"{\"a\":"),
    "verify bad max_bytes": lambda: tarnwell.verify(PACKAGE, max_bytes=-1),
    "verify wrong type": lambda: tarnwell.verify("not bytes"),
    "verify unknown keyword": lambda: tarnwell.verify(PACKAGE, trusted=DEMO_TRUST),
    "canonicalize": lambda: tarnwell.canonicalize(LARGE),
    "canonicalize bad": lambda: tarnwell.canonicalize(b"[1,2,]"),
    "canonical_digest": lambda: tarnwell.canonical_digest(LARGE),
    "canonical_digest bad": lambda: tarnwell.canonical_digest(b"\"\\ud800\""),
    "trust_registry": lambda: tarnwell.trust_registry(DEMO_TRUST),
    "trust_registry bad": lambda: tarnwell.trust_registry(b'{"keys":[{"keyId":"k"}]}'),
    "contract_summary": lambda: tarnwell.contract_summary(DEMO_CONTRACT),
    "contract_summary bad": lambda: tarnwell.contract_summary(b'{"language":"x"}'),
    "evaluate_contract": lambda: tarnwell.evaluate_contract(CONTRACT, ENVIRONMENT),
    "evaluate_contract bad environment": lambda: tarnwell.evaluate_contract(CONTRACT, b"{}"),
    "work_unit": lambda: tarnwell.work_unit("t1", SCOPE, values=b'["A-7",true]', key=bytes(range(32))),
    "work_unit bad key": lambda: tarnwell.work_unit("t1", SCOPE, values=b'["A-7",true]', key=b"short"),
    "work_unit missing argument": lambda: tarnwell.work_unit("t1"),
    "ed25519_public_key": lambda: tarnwell.ed25519_public_key(DECISION_SEED),
    "ed25519_public_key bad": lambda: tarnwell.ed25519_public_key(b"\x00" * 31),
    "ed25519_sign": lambda: tarnwell.ed25519_sign(DECISION_SEED, LARGE),
    "ed25519_sign bad": lambda: tarnwell.ed25519_sign(b"", b"m"),
    "statement_signing_input": lambda: tarnwell.statement_signing_input(text(SIGNED["statement"])),
    "statement_signing_input bad": lambda: tarnwell.statement_signing_input(b"{}"),
    "payload_digest": lambda: tarnwell.payload_digest(LARGE),
    "payload_digest bad": lambda: tarnwell.payload_digest(b"nul"),
    "check_statement": lambda: tarnwell.check_statement(text(SIGNED), trust=TRUST),
    "check_statement unchecked": lambda: tarnwell.check_statement(text(SIGNED)),
    "check_statement tampered": lambda: tarnwell.check_statement(text(TAMPERED), trust=TRUST),
    "check_statement bad registry": lambda: tarnwell.check_statement(text(SIGNED), trust=b"[]"),
    "verify_chain": lambda: tarnwell.verify_chain(text(STEPS), TRUST),
    "verify_chain broken": lambda: tarnwell.verify_chain(text(STEPS[::-1]), TRUST),
    "verify_chain bad": lambda: tarnwell.verify_chain(b"{}", TRUST),
    "admit": lambda: tarnwell.admit("acme", text([uuid(1), uuid(2)]), text(ENTRIES), TRUST),
    "admit refused": lambda: tarnwell.admit("acme", text([uuid(3)]), text(ENTRIES), TRUST),
    "admit bad": lambda: tarnwell.admit("acme", b"[", b"[]", TRUST),
    "assemble_package": lambda: tarnwell.assemble_package(PARTS, DEMO_TRUST),
    "assemble_package bad": lambda: tarnwell.assemble_package(b'{"tenant":"t"}', DEMO_TRUST),
    "decision_signing_input": lambda: tarnwell.decision_signing_input(PACKAGE),
    "decision_signing_input bad": lambda: tarnwell.decision_signing_input(b"[]"),
    "attach_issuer_signature": lambda: tarnwell.attach_issuer_signature(
        UNSIGNED, "demo-decision-key", DECISION_SIGNATURE, DEMO_TRUST),
    "attach_issuer_signature bad": lambda: tarnwell.attach_issuer_signature(
        UNSIGNED, "demo-decision-key", "AAAA", DEMO_TRUST),
    "TrustRegistry": lambda: tarnwell.TrustRegistry(DEMO_TRUST).keys(),
    "TrustRegistry refused": lambda: tarnwell.TrustRegistry(b'{"keys":[{"keyId":"k"}]}'),
    "TrustRegistry wrong type": lambda: tarnwell.TrustRegistry("{}"),  # type: ignore[arg-type]
    # What unpickling does (pickle.loads itself keeps memory under the sanitizer's allocator).
    "TrustRegistry rebuilt from its reduction": lambda: rebuilt(LOADED._loaded.__reduce__()).digest,
    "TrustRegistry pickled": lambda: len(pickle.dumps(LOADED)),
    "TrustRegistry.verify": lambda: LOADED.verify(PACKAGE, expect_tenant="acme-facilities"),
    "TrustRegistry.verify bad max_bytes": lambda: LOADED.verify(PACKAGE, max_bytes=-1),
    "TrustRegistry.check_statement": lambda: LOADED_ONE.check_statement(text(SIGNED)),
    "TrustRegistry.check_statement tampered": lambda: LOADED_ONE.check_statement(text(TAMPERED)),
    "TrustRegistry.verify_chain": lambda: LOADED_ONE.verify_chain(text(STEPS)),
    "TrustRegistry.admit bad": lambda: LOADED_ONE.admit("acme", b"[", b"[]"),
    "TrustRegistry.assemble_package": lambda: LOADED.assemble_package(PARTS),
    "TrustRegistry.attach_issuer_signature bad": lambda: LOADED.attach_issuer_signature(
        UNSIGNED, "demo-decision-key", "AAAA"),
    "build_info": lambda: tarnwell.build_info(),
    "build_info with argument": lambda: tarnwell.build_info(1),  # type: ignore[call-arg]
}


def outcome(thunk: Callable[[], Any]) -> tuple[Any, ...]:
    try:
        return ("returned", thunk())
    except Exception as e:  # noqa: BLE001 - every raised error is part of the outcome
        return ("raised", type(e).__name__, e.args)
