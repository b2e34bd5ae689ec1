"""Statement checks and registry loading, side by side with their peers.

1. check_statement of a ~1 KB signed statement with a one-key registry,
   against PyNaCl's bare Ed25519 check of the same signing input (libsodium
   in both). Reading, canonical text and hashing may add at most 15%.
2. trust_registry of 1,000 and 10,000 keys: time must grow linearly
   (at most 12x for 10x the keys).

Run: .venv/bin/python bench/bench_statements.py
"""

from __future__ import annotations

import base64
import statistics
import sys
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import nacl.signing  # noqa: E402

import tarnwell  # noqa: E402
from builders import Key, public_key_raw, registry, signed, signing_input, statement, text  # noqa: E402


def per_call(fn: Callable[[], object], n: int, rounds: int = 7) -> float:
    """Median over rounds of the mean seconds per call."""
    fn()
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        times.append((time.perf_counter() - t) / n)
    return statistics.median(times)


def statement_1kb() -> dict:  # type: ignore[type-arg]
    value = statement(subject={"key": "order-42", "kind": "order", "system": "shop"})
    pad = 1024 - len(signing_input(value)) + len("tarnwell:evidence-statement:v1\n")
    value["subject"]["key"] = "order-" + "x" * max(0, pad)
    return value


def interleaved(fns: dict[str, Callable[[], object]], n: int, rounds: int = 9) -> dict[str, float]:
    """Median seconds per call of each function, the functions taking turns
    in every round so that load from elsewhere hits them alike."""
    samples: dict[str, list[float]] = {name: [] for name in fns}
    for fn in fns.values():
        fn()
    for _ in range(rounds):
        for name, fn in fns.items():
            t = time.perf_counter()
            for _ in range(n):
                fn()
            samples[name].append((time.perf_counter() - t) / n)
    return {name: statistics.median(v) for name, v in samples.items()}


def bench_check_statement() -> None:
    key = Key()
    value = statement_1kb()
    doc = text(signed(value, key))
    unverifiable = text(signed(value, key, encoded="x"))  # every step but the curve check
    trust = registry(key)
    message = signing_input(value)
    sig = base64.b64decode(signed(value, key)["signature"]["encoded"])
    verify_key = nacl.signing.VerifyKey(public_key_raw(key.seed))
    assert '"authenticated"' in tarnwell.check_statement(doc, trust=trust)
    assert "SIGNATURE_INVALID" in tarnwell.check_statement(unverifiable, trust=trust)
    verify_key.verify(message, sig)

    t = interleaved(
        {
            "nacl": lambda: verify_key.verify(message, sig),
            "check": lambda: tarnwell.check_statement(doc, trust=trust),
            "no_curve": lambda: tarnwell.check_statement(unverifiable, trust=trust),
            "read": lambda: tarnwell.check_statement(doc),
            "registry": lambda: tarnwell.trust_registry(trust),
        },
        1000,
    )
    nacl_t = t["nacl"]
    print(f"signed statement: {len(doc)} bytes, canonical statement {len(message) - 31} bytes")
    print(f"  PyNaCl verify of the signing input        {nacl_t * 1e6:7.1f} us")
    print(f"  check_statement(signed, trust=1 key)      {t['check'] * 1e6:7.1f} us  ratio {t['check'] / nacl_t:.2f}")
    print(f"    of which all but the signature check    {t['no_curve'] * 1e6:7.1f} us")
    print("  check_statement(signed): reading, canonical text, hashing, view")
    print(f"                                            {t['read'] * 1e6:7.1f} us  = {t['read'] / nacl_t:.1%} of verify (target at most 15%)")
    print("  trust_registry(1 key): load with point decoding")
    print(f"                                            {t['registry'] * 1e6:7.1f} us  = {t['registry'] / nacl_t:.1%} of verify")


def bench_registry_scaling() -> None:
    small = registry(*[Key(n=i, key_id=f"key-{i}") for i in range(1000)])
    large = registry(*[Key(n=i, key_id=f"key-{i}") for i in range(10000)])
    t1 = per_call(lambda: tarnwell.trust_registry(small), 5, rounds=5)
    t10 = per_call(lambda: tarnwell.trust_registry(large), 1, rounds=5)
    print(f"trust_registry: 1,000 keys {t1 * 1e3:7.1f} ms, 10,000 keys {t10 * 1e3:7.1f} ms,"
          f" ratio {t10 / t1:5.2f} (target at most 12)")
    print(f"  per key: {t1 / 1000 * 1e6:.1f} us and {t10 / 10000 * 1e6:.1f} us")


if __name__ == "__main__":
    bench_check_statement()
    bench_registry_scaling()
