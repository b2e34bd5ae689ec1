"""Assembly and signature attachment, side by side with verify.

Both producers end by verifying what they built, so verify of the same
package is their floor:
1. assemble_package for 100, 1,000 and 10,000 statements against verify of
   the package it returns: at most 1.5x (building the components, digests
   and the decision on top of one verification).
2. attach_issuer_signature on the 10,000-statement package against verify
   of the signed package: at most 1.1x (the splice is one copy of the text).

Run: .venv/bin/python bench/bench_assembly.py [--quick]
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import tarnwell  # noqa: E402
from timing import best  # noqa: E402
from builders import canonical  # noqa: E402
from package_builder import PACKAGE_UUID, Draft, issuer_signature, order, trust  # noqa: E402



def parts(n: int) -> bytes:
    d = Draft(evidence=[order(i + 1) for i in range(n)])
    return canonical({
        "tenant": d.tenant,
        "claim": {"id": d.claim_id, "claimant": d.claimant, "submittedAt": d.submitted_at, "inputs": d.claim_inputs},
        "contract": d.contract,
        "evidence": [{"statement": e.signed(), "body": e.body} for e in reversed(d.evidence)],
        "evaluation": {"packageId": PACKAGE_UUID, "ingestedAt": d.ingested_at, "assembledAt": d.assembled_at,
                       "evaluatedAt": d.evaluated_at},
    })


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args()
    registry = trust()
    print("assemble_package against verify of the package it returns (entries given in descending order)")
    print(f"{'statements':>10} {'assemble':>12} {'verify':>12} {'ratio':>6}")
    package = b""
    for n in (100, 1000, 10000):
        text = parts(n)
        package, _ = tarnwell.assemble_package(text, registry)
        rounds = {100: 60, 1000: 12, 10000: 3}[n] // (3 if args.quick else 1) or 1
        a_s, v_s = [], []
        for _ in range(rounds):  # alternate, so load from elsewhere hits both alike
            a_s.append(best(lambda: tarnwell.assemble_package(text, registry), 1))
            v_s.append(best(lambda: tarnwell.verify(package, trust=registry), 1))
        a, v = min(a_s), min(v_s)
        print(f"{n:>10} {a * 1e3:>10.2f}ms {v * 1e3:>10.2f}ms {a / v:>6.2f}  (target at most 1.5)")

    entry = issuer_signature(json.loads(package))
    signed, _ = tarnwell.attach_issuer_signature(package, entry["keyId"], entry["encoded"], registry)
    rounds = 2 if args.quick else 5
    t_s, v_s = [], []
    for _ in range(rounds):
        t_s.append(best(lambda: tarnwell.attach_issuer_signature(package, entry["keyId"], entry["encoded"], registry), 1))
        v_s.append(best(lambda: tarnwell.verify(signed, trust=registry), 1))
    t, v = min(t_s), min(v_s)
    print(f"attach_issuer_signature, 10,000 statements: {t * 1e3:.2f}ms vs verify {v * 1e3:.2f}ms, "
          f"ratio {t / v:.2f} (target at most 1.1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
