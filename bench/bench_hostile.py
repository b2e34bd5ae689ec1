"""Crafted input against ordinary input of the same size.

1. Hash flooding: identifiers that all share one value of libstdc++'s
   std::hash (tests/hash_collisions.py), against ordinary identifiers of the
   same length and number, so the documents have the same size:
   - verify without a registry, on a package whose claim names n evidence
     identifiers (none carried: the report lists them as claimed but absent);
   - trust_registry of n keys with such keyIds.
   And a key of many sources: verify_chain of statements whose source the
   key lists last, against first (a scan per statement would cost the list).
   Tables over input text hash with a per-process keyed hash, so the ratio
   should stay near 1.
2. Expansion: verify(max_bytes=2**64-1) of a package made of `1e4095`
   numbers, which a canonical text never holds; and canonicalize, which must
   expand them, of the largest such input the exponent budget allows. Peak
   memory of the call, in a fresh process, against the input's size.

Run: python3 bench/bench_hostile.py [--quick] (with the package installed)
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import tarnwell  # noqa: E402
from builders import b64, canonical, wrapped, ISSUER, SOURCE, TENANT, VALID_FROM, Key, registry, stream_steps, text  # noqa: E402
from hash_collisions import colliding, ordinary  # noqa: E402
from package_builder import Draft, enc, order, signed_package  # noqa: E402
from timing import PEAK_PRELUDE, best  # noqa: E402

QUICK = "--quick" in sys.argv


def claim_package(ids: list[str]) -> bytes:
    return enc(signed_package(Draft(evidence=[order(1)], claimed=ids)))


def key_registry(ids: list[str], public_keys: list[str]) -> bytes:
    keys = [
        {"algorithm": "Ed448", "issuer": wrapped(ISSUER), "keyId": k, "publicKey": p, "sources": ["billing"],
         "tenant": wrapped(TENANT), "validFrom": wrapped(VALID_FROM)}
        for k, p in zip(ids, public_keys)
    ]
    return canonical({"keys": keys})


def public_keys(n: int) -> list[str]:
    """Distinct key texts of one length (the algorithm is not Ed25519, so
    they are not decoded: loading is the reading and the tables)."""
    return [b64(i.to_bytes(44, "little")) for i in range(n)]


def compare(title: str, call, crafted: bytes, plain: bytes, rounds: int = 7) -> None:
    """Best time of each over rounds in which the two take turns, so load
    from elsewhere on the shared machine hits both alike."""
    assert len(crafted) == len(plain), (len(crafted), len(plain))
    c = o = float("inf")
    for _ in range(rounds):
        c = min(c, best(lambda: call(crafted), 1))
        o = min(o, best(lambda: call(plain), 1))
    mb = len(plain) / 1e6
    print(f"{title:<44} {mb:6.2f} MB  ordinary {o * 1e3:8.1f} ms ({mb / o:6.1f} MB/s)  "
          f"crafted {c * 1e3:8.1f} ms  ratio {c / o:5.2f}")


def flooding() -> None:
    print("hash flooding: crafted identifiers (one std::hash value) against ordinary ones, same size")
    sizes = (4096, 16384) if QUICK else (4096, 16384, 65536)
    for n in sizes:
        crafted, plain = colliding(n), ordinary(n, 48)
        a, b = claim_package(crafted), claim_package(plain)
        # Same meaning: every identifier is reported as claimed but absent, in claim order.
        for text, ids in ((a, crafted), (b, plain)):
            stated = json.loads(tarnwell.verify(text))["stated"]
            assert stated["claimedButAbsent"] == ids, "unexpected report"
        compare(f"verify, no registry, claim of {n:,} ids", lambda t: tarnwell.verify(t), a, b)
    keys = public_keys(max(sizes))
    for n in sizes:
        crafted, plain = colliding(n), ordinary(n, 48)
        a, b = key_registry(crafted, keys[:n]), key_registry(plain, keys[:n])
        assert len(json.loads(tarnwell.trust_registry(a))["keys"]) == n
        compare(f"trust_registry, {n:,} keys", lambda t: tarnwell.trust_registry(t), a, b)


def long_source_list() -> None:
    """Every statement a key signs asks whether the key lists its source."""
    n, width = (2000, 100_000) if QUICK else (5000, 200_000)
    others = [f"{i:0{len(SOURCE)}d}" for i in range(width)]  # as long as the source: compared, not sized
    listed_first, listed_last = Key(sources=[SOURCE, *others]), Key(sources=[*others, SOURCE])
    steps = text(stream_steps(0, n, key=listed_first))  # the same seed signs for both
    assert json.loads(tarnwell.verify_chain(steps, registry(listed_last)))["outcome"] == "verified"
    compare(f"verify_chain, {n:,} steps, key of {width + 1:,} sources", lambda r: tarnwell.verify_chain(steps, r),
            registry(listed_last), registry(listed_first))
    print("  (crafted: the statements' source listed last; ordinary: listed first)")


MEMORY_PROBE = PEAK_PRELUDE + r"""
import json, tarnwell
text = open(sys.argv[1], "rb").read()
if sys.argv[2] == "verify":
    grown, t, out = measure(lambda: tarnwell.verify(text, max_bytes=2**64 - 1))
    print(grown, t, json.loads(out)["refusal"]["detail"])
else:
    grown, t, out = measure(lambda: tarnwell.canonicalize(text))
    print(grown, t, len(out))
"""


def peak(text: bytes, which: str) -> tuple[int, float, str]:
    """Peak memory beyond the process before the call, the call's time, and
    the refusal's detail (verify) or the output's length (canonicalize)."""
    path = Path("/tmp/tarnwell_bench_hostile.json")
    path.write_bytes(text)
    try:
        out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(path), which], capture_output=True, text=True,
                             check=True)
    finally:
        path.unlink()
    grown, elapsed, result = out.stdout.strip().split(" ", 2)
    return int(grown), float(elapsed), result


def expansion() -> None:
    print("\nexpansion: numbers spelled 1e4095 (4,096 digits each once expanded)")
    counts = (100_000, 1_000_000) if QUICK else (100_000, 1_000_000, 1_999_999)
    for n in counts:
        text = b"[" + b",".join([b"1e4095"] * n) + b"]"
        grown, elapsed, result = peak(text, "verify")
        print(f"verify, max_bytes=2**64-1, {n:>9,} numbers, {len(text) / 1e6:5.1f} MB: peak +{grown / 1e6:7.1f} MB "
              f"({grown / len(text):5.1f}x the input), {elapsed:6.2f} s; {result}")
    # The exponent budget (the 32 MiB byte limit) allows 8,194 of them.
    text = b"[" + b",".join([b"1e4095"] * 8194) + b"]"
    grown, elapsed, result = peak(text, "canonicalize")
    print(f"canonicalize, 8,194 numbers, {len(text) / 1e3:.0f} KB: {int(result) / 1e6:.1f} MB of canonical text, "
          f"peak +{grown / 1e6:.1f} MB, {elapsed:.2f} s")


if __name__ == "__main__":
    flooding()
    long_source_list()
    expansion()
