"""wvp-0.1 verification, side by side with its peers.

verify of wvp-0.1 packages with 10, 1,000 and 10,000 StateTransition
statements under a registry, against the bare signature checks it contains
(PyNaCl verify of every statement's signing input and the issuer signature)
and against verify of a wvp-0.2 package with as many statements. The cost per
statement must stay flat (at most 1.2x from 1,000 to 10,000), and the call
may cost at most 1.3x the bare signature checks.

Run: .venv/bin/python bench/bench_package_wvp01.py
"""

from __future__ import annotations

import base64
import json
import sys
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import nacl.signing  # noqa: E402

import tarnwell  # noqa: E402
from builders import STATEMENT_DOMAIN, canonical, public_key_raw  # noqa: E402
from package_builder import (  # noqa: E402
    EVIDENCE_KEY, ISSUER_KEY, ORDER_TRUST_KEYS, SHOP_KEY, Draft, OrderDraft, decision_input, enc, order,
    signed_package, transition, trust,
)


def once(fn: Callable[[], object]) -> float:
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def bare_checks(pkg: dict) -> Callable[[], None]:
    keys = {k.key_id: nacl.signing.VerifyKey(public_key_raw(k.seed)) for k in (EVIDENCE_KEY, SHOP_KEY, ISSUER_KEY)}
    items = [(keys[s["signature"]["keyId"]], STATEMENT_DOMAIN + canonical(s["statement"]),
              base64.b64decode(s["signature"]["encoded"])) for s in pkg["files"][4]["content"]]
    items += [(keys[s["keyId"]], decision_input(pkg), base64.b64decode(s["encoded"])) for s in pkg["signatures"]]

    def run() -> None:
        for key, message, sig in items:
            key.verify(message, sig)

    return run


def main() -> None:
    order_trust, contract_trust = trust(*ORDER_TRUST_KEYS), trust()
    print("wvp-0.1 verify under a registry, against the bare signature checks (PyNaCl) and wvp-0.2 verify")
    print(f"{'statements':>10} {'wvp-0.1':>11} {'per stmt':>10} {'bare':>11} {'ratio':>6} {'wvp-0.2':>11} {'ratio':>6}")
    per = {}
    for n in (10, 1000, 10000):
        # Every other transition contradicts: both lists fill up.
        one = enc(signed_package(OrderDraft(evidence=[transition(i + 1, to="Shipped" if i % 2 else "Cancelled")
                                                      for i in range(n)])))
        two = enc(signed_package(Draft(evidence=[order(i + 1) for i in range(n)])))
        assert json.loads(tarnwell.verify(one, trust=order_trust))["outcome"] == "complete"
        assert json.loads(tarnwell.verify(two, trust=contract_trust))["outcome"] == "complete"
        bare = bare_checks(json.loads(one))
        rounds = {10: 400, 1000: 40, 10000: 7}[n]
        vs, bs, ws = [], [], []
        for _ in range(rounds):  # taking turns, so load from elsewhere hits all alike
            vs.append(once(lambda: tarnwell.verify(one, trust=order_trust)))
            bs.append(once(bare))
            ws.append(once(lambda: tarnwell.verify(two, trust=contract_trust)))
        v, b, w = min(vs), min(bs), min(ws)
        per[n] = v / n
        print(f"{n:>10} {v * 1e3:>9.2f}ms {v / n * 1e6:>8.2f}us {b * 1e3:>9.2f}ms {v / b:>6.3f} {w * 1e3:>9.2f}ms {v / w:>6.3f}")
    print(f"per-statement cost 10,000 vs 1,000: {per[10000] / per[1000]:.3f}x (target at most 1.2x)")

    # A policy whose allowedFrom repeats one state 200,000 times, none of them
    # the statements' own: each statement's test must not walk the list.
    n, repeats = 10000, 200000
    short = OrderDraft(evidence=[transition(i + 1, frm="Shipped") for i in range(n)])
    long = OrderDraft(evidence=short.evidence, allowed_from=["Created"] * repeats)
    a, b = enc(signed_package(short)), enc(signed_package(long))
    assert json.loads(tarnwell.verify(b, trust=order_trust))["outcome"] == "complete"
    ts, tl = [], []
    for _ in range(5):
        ts.append(once(lambda: tarnwell.verify(a, trust=order_trust)))
        tl.append(once(lambda: tarnwell.verify(b, trust=order_trust)))
    print(f"{n:,} statements, allowedFrom of 1 vs {repeats:,} entries: {min(ts) * 1e3:.0f}ms vs {min(tl) * 1e3:.0f}ms,"
          f" ratio {min(tl) / min(ts):.3f} (the extra is reading the list)")


if __name__ == "__main__":
    main()
