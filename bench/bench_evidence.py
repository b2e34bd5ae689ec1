"""verify_chain and admit over 1,000 and 100,000 statements, side by side with
bare Ed25519 checks (PyNaCl and cryptography) of the same signing inputs.

Targets: the cost per statement stays flat (at most 1.2x from 1,000 to
100,000 statements) and is dominated by the signature checks.

One JSON text may hold at most 32 MiB and 2,000,000 values, which fits about
40,000 signed statements (fewer with their bodies); 100,000 statements therefore go through in calls of
10,000: verify_chain handing each call's head on as the next call's anchor,
admit as ten claims of 10,000 statements each. A single call of 30,000 shows
that one call scales too.

Statements are generated and signed once per run (cryptography's Ed25519),
nothing is cached on disk.

Run: .venv/bin/python bench/bench_evidence.py
"""

from __future__ import annotations

import base64
import hashlib
import json
import random
import sys
import time
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import nacl.signing  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey  # noqa: E402

import tarnwell  # noqa: E402
from builders import (  # noqa: E402
    STATEMENT_DOMAIN,
    Key,
    canonical,
    chain,
    public_key_raw,
    registry,
    statement,
    uuid,
    wrapped,
)

BATCH = 10_000
KEY = Key()
TRUST = registry(KEY)


class Corpus:
    """n consecutive steps of one stream, each with its own body."""

    def __init__(self, n: int) -> None:
        signer = Ed25519PrivateKey.from_private_bytes(KEY.seed)
        self.signed: list[dict[str, Any]] = []
        self.bodies: list[Any] = []
        self.messages: list[bytes] = []
        self.signatures: list[bytes] = []
        previous = None
        for i in range(n):
            body = {"order": i, "state": "shipped"}
            value = statement(id=wrapped(uuid(0x10_0000 + i)), chain=chain("orders", i, previous), body=body)
            text = canonical(value)
            message = STATEMENT_DOMAIN + text
            sig = signer.sign(message)
            self.signed.append(
                {"signature": {"encoded": base64.b64encode(sig).decode(), "keyId": KEY.key_id, "scheme": "Ed25519"},
                 "statement": value})
            self.bodies.append(body)
            self.messages.append(message)
            self.signatures.append(sig)
            previous = hashlib.sha256(text).hexdigest()

    def chain_calls(self, size: int) -> list[bytes]:
        return [dumps(self.signed[i:i + size]) for i in range(0, len(self.signed), size)]

    def admit_calls(self, size: int) -> list[tuple[bytes, bytes]]:
        """Each claim names its statements in order; they are offered shuffled."""
        rng = random.Random(7)
        calls = []
        for start in range(0, len(self.signed), size):
            idx = list(range(start, min(start + size, len(self.signed))))
            claimed = [self.signed[i]["statement"]["id"]["value"] for i in idx]
            rng.shuffle(idx)
            entries = [{"statement": self.signed[i], "body": self.bodies[i]} for i in idx]
            calls.append((dumps(claimed), dumps(entries)))
        return calls


def dumps(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def chain_batches(calls: list[bytes]) -> Callable[[int], None]:
    """Verifies call i, starting from the head that call i-1 returned."""
    heads: dict[int, bytes | None] = {-1: None}

    def run(i: int) -> None:
        out = tarnwell.verify_chain(calls[i], TRUST, anchor=heads[i - 1])
        result = json.loads(out)
        assert result["outcome"] == "verified", out[:300]
        heads[i] = json.dumps(result["head"]).encode()

    return run


def admit_batches(calls: list[tuple[bytes, bytes]]) -> Callable[[int], None]:
    def run(i: int) -> None:
        claimed, evidence = calls[i]
        out = tarnwell.admit("acme", claimed, evidence, TRUST, manifest=MANIFEST)
        assert out.startswith('{"manifestDigest"') and '"admitted"' in out, out[:300]

    return run


def peer_batches(corpus: Corpus, size: int) -> dict[str, Callable[[int], None]]:
    """Bare Ed25519 checks of the same signing inputs, batch by batch."""
    nacl_key = nacl.signing.VerifyKey(public_key_raw(KEY.seed))
    crypto_key = Ed25519PublicKey.from_public_bytes(public_key_raw(KEY.seed))
    pairs = list(zip(corpus.messages, corpus.signatures))
    batches = [pairs[i:i + size] for i in range(0, len(pairs), size)]

    def nacl_run(i: int) -> None:
        for m, s in batches[i]:
            nacl_key.verify(m, s)

    def crypto_run(i: int) -> None:
        for m, s in batches[i]:
            crypto_key.verify(s, m)

    return {"PyNaCl verify": nacl_run, "cryptography verify": crypto_run}


def interleaved(fns: dict[str, Callable[[int], None]], batches: int, rounds: int) -> dict[str, float]:
    """Each function's total seconds over all batches, taking for each batch
    the fastest of the rounds (load from elsewhere on the shared machine only
    ever adds time). The functions take turns batch by batch, so that load
    hits them alike."""
    best: dict[str, list[float]] = {name: [float("inf")] * batches for name in fns}
    for _ in range(rounds):
        for i in range(batches):
            for name, fn in fns.items():
                t = time.perf_counter()
                fn(i)
                best[name][i] = min(best[name][i], time.perf_counter() - t)
    return {name: sum(v) for name, v in best.items()}


MANIFEST = dumps({"packageId": wrapped(uuid(1)), "claimId": wrapped(uuid(2)),
                  "ingestedAt": wrapped("2024-05-02T00:00:00Z"), "assembledAt": wrapped("2024-05-03T00:00:00Z")})


def measure(n: int, rounds: int, size: int = BATCH) -> dict[str, float]:
    t = time.perf_counter()
    corpus = Corpus(n)
    print(f"\n{n:,} statements (generated and signed in {time.perf_counter() - t:.1f} s)")
    size = min(n, size)
    chain_calls = corpus.chain_calls(size)
    admit_calls = corpus.admit_calls(size)
    print(f"  {len(chain_calls)} call(s) of {size:,} statements,"
          f" up to {max(len(e) for _, e in admit_calls) / 2**20:.1f} MiB of evidence text per call")
    fns: dict[str, Callable[[int], None]] = {
        "verify_chain": chain_batches(chain_calls),
        "admit (with manifest)": admit_batches(admit_calls),
        **peer_batches(corpus, size),
    }
    interleaved(fns, len(chain_calls), 1)  # warm up, and check every result
    times = interleaved(fns, len(chain_calls), rounds)
    base = times["PyNaCl verify"]
    per = {}
    for name, seconds in times.items():
        per[name] = seconds / n
        print(f"  {name:24s} {seconds * 1e3:9.1f} ms  {seconds / n * 1e6:6.2f} us/statement"
              f"  {seconds / base:5.2f}x PyNaCl")
    return per


def main() -> None:
    small = measure(1_000, rounds=25)
    large = measure(100_000, rounds=4)
    single = measure(30_000, rounds=4, size=30_000)
    print("\nper-statement cost, 100,000 against 1,000 (target at most 1.2x);")
    print("in brackets the same against PyNaCl's own change, which is the machine's load:")
    drift = large["PyNaCl verify"] / small["PyNaCl verify"]
    drift1 = single["PyNaCl verify"] / small["PyNaCl verify"]
    for name in ("verify_chain", "admit (with manifest)", "PyNaCl verify"):
        print(f"  {name:24s} {large[name] / small[name]:5.2f}x ({large[name] / small[name] / drift:5.2f}x)"
              f"   one call of 30,000: {single[name] / small[name]:5.2f}x ({single[name] / small[name] / drift1:5.2f}x)")
    print("share of the bare signature check (PyNaCl) in each call:")
    for name in ("verify_chain", "admit (with manifest)"):
        print(f"  {name:24s} 1,000: {small['PyNaCl verify'] / small[name]:5.1%}"
              f"   100,000: {large['PyNaCl verify'] / large[name]:5.1%}")


if __name__ == "__main__":
    main()
