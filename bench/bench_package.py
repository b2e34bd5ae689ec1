"""Package verification, side by side with its peers.

1. verify of wvp-0.2 packages with 10, 1,000 and 10,000 statements under a
   registry: the cost per statement must stay flat (at most 1.2x from 1,000
   to 10,000), and the whole call may cost at most 1.3x the bare signature
   checks it contains (PyNaCl verify of the same signing inputs: every
   statement and the issuer signature).
2. The frame check of a ~30 MB package (decision_signing_input: read,
   canonical check, frame, component digests) against canonicalize of the
   same text: at most 2x.
3. Peak memory of verify and of the frame check on that package, and of
   verify of the 10,000-statement package with and without a registry,
   measured in fresh processes that import the installed package: at most 5x
   the package size (2.5x for verify under a registry).

Run (with the package installed): python3 bench/bench_package.py
"""

from __future__ import annotations

import base64
import json
import os
import subprocess
import tempfile
import sys
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import nacl.signing  # noqa: E402

import tarnwell  # noqa: E402
from timing import PEAK_PRELUDE, best  # noqa: E402
from builders import STATEMENT_DOMAIN, canonical, public_key_raw  # noqa: E402
from package_builder import ISSUER_KEY, EVIDENCE_KEY, Draft, decision_input, enc, order, signed_package, trust  # noqa: E402



def package_of(n: int) -> dict:
    return signed_package(Draft(evidence=[order(i + 1) for i in range(n)]))


def bare_checks(pkg: dict) -> Callable[[], None]:
    """PyNaCl verify of every signing input the package carries."""
    keys = {k.key_id: nacl.signing.VerifyKey(public_key_raw(k.seed)) for k in (EVIDENCE_KEY, ISSUER_KEY)}
    items = []
    for s in pkg["files"][4]["content"]:
        items.append((keys[s["signature"]["keyId"]], STATEMENT_DOMAIN + canonical(s["statement"]),
                      base64.b64decode(s["signature"]["encoded"])))
    for s in pkg["signatures"]:
        items.append((keys[s["keyId"]], decision_input(pkg), base64.b64decode(s["encoded"])))

    def run() -> None:
        for key, message, sig in items:
            key.verify(message, sig)

    return run


def verify_scaling() -> None:
    registry = trust()
    cases = {}
    for n in (10, 1000, 10000):
        pkg = package_of(n)
        text = enc(pkg)
        out = json.loads(tarnwell.verify(text, trust=registry))
        assert out["outcome"] == "complete", out
        cases[n] = (text, bare_checks(pkg))
    # Every round runs every case, verify and bare alternating, so load from
    # elsewhere on the shared machine hits all of them alike; the best round
    # of each is kept.
    fastest = {n: [float("inf"), float("inf")] for n in cases}
    for r in range(12):
        for n, (text, bare) in cases.items():
            repeat = 40 if n == 10 else 1
            v = best(lambda: [tarnwell.verify(text, trust=registry) for _ in range(repeat)], 1) / repeat
            b = best(lambda: [bare() for _ in range(repeat)], 1) / repeat
            fastest[n] = [min(fastest[n][0], v), min(fastest[n][1], b)]
    print("verify under a registry, against the bare signature checks (PyNaCl)")
    print(f"{'statements':>10} {'verify':>12} {'per stmt':>10} {'bare':>12} {'ratio':>6}")
    for n, (v, b) in fastest.items():
        print(f"{n:>10} {v * 1e3:>10.2f}ms {v / n * 1e6:>8.2f}us {b * 1e3:>10.2f}ms {v / b:>6.3f}")
    per = {n: v / n for n, (v, _) in fastest.items()}
    print(f"per-statement cost 10,000 vs 1,000: {per[10000] / per[1000]:.3f}x (target at most 1.2x)")


def big_package(target: int = 30_000_000) -> bytes:
    """A wvp-0.2 package of about target bytes: many statements, each with a
    sizeable body (the frame does not authenticate, so they are copies)."""
    pkg = package_of(1)
    statement = pkg["files"][4]["content"][0]
    body = pkg["files"][3]["content"][0]
    note = "x" * 400
    n = target // 1200
    bodies, statements = [], []
    for i in range(n):
        uid = f"{i:08x}-0000-4000-8000-{i:012x}"
        b = json.loads(json.dumps(body))
        b["id"]["value"] = uid
        b["body"]["record"]["fields"]["note"] = note
        s = json.loads(json.dumps(statement))
        s["statement"]["id"]["value"] = uid
        bodies.append(b)
        statements.append(s)
    comps = {f["path"]: f["content"] for f in pkg["files"]}
    comps["evidence/bodies.json"] = bodies
    comps["evidence/statements.json"] = statements
    from package_builder import seal

    return enc(seal(comps))


# Peak resident memory of one call beyond what the process holds before it
# (the package text, and the registry text if any, included).
MEMORY_PROBE = PEAK_PRELUDE + r"""
import tarnwell
text = open(sys.argv[1], "rb").read()
which = sys.argv[2]
registry = open(sys.argv[3], "rb").read() if len(sys.argv) > 3 else None
fn = {"frame": tarnwell.decision_signing_input, "canonicalize": tarnwell.canonicalize,
      "canonical_digest": tarnwell.canonical_digest, "verify": tarnwell.verify,
      "verify+registry": lambda t: tarnwell.verify(t, trust=registry)}[which]
print(measure(lambda: fn(text))[0], tarnwell.__file__)
"""


def peak_of(path: Path, which: str, registry: Path | None = None) -> tuple[int, str]:
    """Peak memory of one call in a fresh process that imports the installed
    package: no PYTHONPATH, started outside the source tree."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    args = [sys.executable, "-c", MEMORY_PROBE, str(path), which] + ([str(registry)] if registry else [])
    out = subprocess.run(args, capture_output=True, text=True, cwd=tempfile.gettempdir(), env=env, check=True)
    peak, where = out.stdout.split()
    return int(peak), where


def registry_memory() -> None:
    text = enc(package_of(10000))
    path = Path(tempfile.gettempdir()) / "tarnwell_bench_package_10000.json"
    reg = Path(tempfile.gettempdir()) / "tarnwell_bench_registry.json"
    path.write_bytes(text)
    registry = trust()
    reg.write_bytes(registry if isinstance(registry, bytes) else registry.encode())
    print(f"\npeak memory of verify, 10,000-statement package ({len(text) / 1e6:.1f} MB), beyond the input")
    for which, r in (("canonical_digest", None), ("verify", None), ("verify+registry", reg)):
        peak, where = peak_of(path, which, r)
        print(f"{which:<17} {peak / 1e6:8.1f} MB  {peak / len(text):.2f}x the package")
    print(f"(target for verify under a registry: at most 2.5x; measured against {where})")
    path.unlink()
    reg.unlink()


def frame_and_memory() -> None:
    text = big_package()
    size = len(text)
    print(f"\nframe check of a {size / 1e6:.1f} MB package ({text.count(b'signature')} statements)")
    c = best(lambda: tarnwell.canonicalize(text), 5)
    f = best(lambda: tarnwell.decision_signing_input(text), 5)
    v = best(lambda: tarnwell.verify(text), 3)
    print(f"canonicalize            {c * 1e3:8.1f} ms")
    print(f"decision_signing_input  {f * 1e3:8.1f} ms  {f / c:.2f}x canonicalize (target at most 2x)")
    print(f"verify, no registry     {v * 1e3:8.1f} ms  {v / c:.2f}x canonicalize (frame, components, report)")

    path = Path(tempfile.gettempdir()) / "tarnwell_bench_package.json"
    path.write_bytes(text)
    for which in ("canonicalize", "canonical_digest", "frame", "verify"):
        peak, where = peak_of(path, which)
        print(f"peak memory, {which:<16} {peak / 1e6:8.1f} MB  {peak / size:.2f}x the package (target at most 5x)")
    print(f"(measured in fresh processes against {where})")
    path.unlink()


if __name__ == "__main__":
    verify_scaling()
    frame_and_memory()
    registry_memory()
