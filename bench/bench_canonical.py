"""Canonical JSON: canonicalize and canonical_digest against their peers, shape by shape.

Every peer does its job on the same bytes, in the same run, taking turns:
- stdlib: json.loads, then json.dumps with sort_keys, compact separators and
  ensure_ascii=False, encoded to UTF-8 (a round trip, as canonicalize is);
- orjson: loads, then dumps with OPT_SORT_KEYS (a round trip);
- sha256: hashlib.sha256 of the input bytes (no reading at all: the floor
  of any digest of a text this long);
- simdjson: pysimdjson's parse of the input (reading only, no Python
  objects built: the floor of reading), when it is installed.

Each named shape is about 1 MB of one kind of text (plain ASCII, escape-heavy,
JSON held inside strings, control characters, non-ASCII, big integers); the
mixed documents (1 KB, 1 MB, 30 MB) hold records of every kind at once. Each
peer's own throughput is printed beside our ratio against it, so a reader can
see how fast the machine was. Integers stay within 64 bits except in the big
integer shape, which orjson cannot read (its column is left empty there).

Peak memory of canonicalize and canonical_digest on the 30 MB document is
measured in fresh processes against the installed package: the resident
high-water mark during the call, beyond what the process held with the
input already read.

    python3 bench/bench_canonical.py [--quick]
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

import tarnwell  # noqa: E402
from timing import PEAK_PRELUDE  # noqa: E402

try:
    import orjson
except ImportError:  # the comparison is skipped, not faked
    orjson = None
try:
    import simdjson
except ImportError:
    simdjson = None

WORDS = ["alpha", "beta", "gamma", "delta", "verifier", "claim", "evidence", "contract", "package", "stream"]
NON_ASCII = ["café", "naïve", "Zürich", "東京", "данные", "λόγος", "😀", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "\u00a0", "\u2028"]
ESCAPES = ['"', "\\", "\n", "\t", "\r", "\u0001", "\u001f", "\u007f", "\u0085", "/"]
SCRIPTS = ["Ελληνικά κείμενα", "Русский текст", "日本語のテキスト", "中文文本内容", "한국어 텍스트", "עברית", "العربية",
           "हिन्दी पाठ", "ไทย", "emoji 😀🎉🚀", "Ünïcödé àccénts", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢"]
CONTROLS = ["\n", "\t", "\r", "\b", "\f", "\u0000", "\u0001", "\u001b", "\u001f", "\u007f", "\u0085"]


def words(rng: random.Random, n: int, pool: list[str] = WORDS) -> str:
    return " ".join(rng.choice(pool) for _ in range(n))


def escaped(rng: random.Random, n: int) -> str:
    return "".join(rng.choice(ESCAPES) if rng.random() < 0.3 else rng.choice("abcdefgh") for _ in range(n))


def mixed_record(rng: random.Random, i: int) -> dict:
    fields = {
        "id": i,
        "digest": "%064x" % rng.getrandbits(256),
        "name": words(rng, 4, WORDS * 3 + NON_ASCII),
        "amount": rng.randrange(10**17, 2**63),
        "balance": -rng.randrange(10**15, 2**63),
        "count": rng.randrange(0, 1000),
        "description": words(rng, rng.randrange(10, 60), WORDS * 3 + NON_ASCII),
        "escaped": escaped(rng, rng.randrange(10, 80)),
        "flags": [True, False, None, rng.random() < 0.5],
        "nested": {"level": {"deeper": {"deepest": [rng.randrange(-(2**63), 2**63) for _ in range(3)],
                                        "note": words(rng, 3, WORDS * 3 + NON_ASCII)}}},
        "attributes": {f"attr_{rng.getrandbits(24):06x}_{k}": rng.choice([words(rng, 2), rng.randrange(2**40), None])
                       for k in range(12)},
    }
    return fields


def plain_record(rng: random.Random, i: int) -> dict:
    return {
        "id": i,
        "name": words(rng, 3),
        "summary": words(rng, rng.randrange(20, 80)),
        "tags": [rng.choice(WORDS) for _ in range(5)],
        "owner": {"login": rng.choice(WORDS) + str(rng.randrange(1000)), "active": rng.random() < 0.5},
        "count": rng.randrange(0, 10**6),
    }


def escape_record(rng: random.Random, i: int) -> dict:
    def path() -> str:
        return "C:\\" + "\\".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 8))) + "\\file.txt"

    def speech() -> str:
        return " ".join(f'"{words(rng, rng.randrange(1, 4))}"' for _ in range(rng.randrange(4, 12)))

    return {"id": i, "path": path(), "quote": speech(), "regex": "\\d+\\s*\\\\\\\"" * rng.randrange(2, 10),
            "both": "".join(rng.choice(['"', "\\", "ab", "c"]) for _ in range(rng.randrange(40, 160)))}


def embedded_record(rng: random.Random, i: int) -> dict:
    inner = plain_record(rng, i)
    return {"id": i, "payload": json.dumps(inner), "compact": json.dumps(inner, separators=(",", ":")),
            "nested": json.dumps({"payload": json.dumps(inner)})}


def control_record(rng: random.Random, i: int) -> dict:
    def log() -> str:
        return "".join(rng.choice(CONTROLS) if rng.random() < 0.15 else rng.choice("abcdefgh ") for _ in
                       range(rng.randrange(40, 200)))

    return {"id": i, "log": log(), "lines": [log() for _ in range(3)], "table": "a\tb\tc\n1\t2\t3\r\n" * 4}


def non_ascii_record(rng: random.Random, i: int) -> dict:
    return {"id": i, "title": words(rng, 3, SCRIPTS), "body": words(rng, rng.randrange(10, 40), SCRIPTS),
            "ключ": words(rng, 2, SCRIPTS), "名前": rng.choice(SCRIPTS), "tags": [rng.choice(SCRIPTS) for _ in range(4)]}


def big_int_record(rng: random.Random, i: int) -> dict:
    return {"id": i, "values": [rng.randrange(-(10**60), 10**60) for _ in range(12)],
            "wide": rng.randrange(10**300), "small": rng.randrange(100)}


def build(record: Callable[[random.Random, int], dict], size: int, seed: int) -> bytes:
    """A JSON text of about size bytes: records with shuffled keys (every
    object needs sorting), spaces after separators as most writers emit."""
    rng = random.Random(seed)
    records, total = [], 0
    while total < size:
        r = record(rng, len(records))
        keys = list(r)
        rng.shuffle(keys)
        r = {k: r[k] for k in keys}
        total += len(json.dumps(r, ensure_ascii=False).encode()) + 2
        records.append(r)
    if size <= 2048:  # one record
        return json.dumps(records[0], ensure_ascii=False).encode()
    return json.dumps({"meta": {"generator": "bench_canonical", "count": len(records)}, "records": records},
                      ensure_ascii=False).encode()


def run_stdlib(data: bytes) -> bytes:
    return json.dumps(json.loads(data), sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def run_orjson(data: bytes) -> bytes:
    return orjson.dumps(orjson.loads(data), option=orjson.OPT_SORT_KEYS)


def run_sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


SIMDJSON_PARSER = simdjson.Parser() if simdjson else None


def run_simdjson(data: bytes) -> object:
    return SIMDJSON_PARSER.parse(data)


def median_times(peers: dict[str, Callable[[bytes], object]], data: bytes, budget: float, rounds: int) -> dict:
    """Seconds per call for each peer: the median over rounds. Peers take
    turns within each round, so load from elsewhere hits them alike."""
    batches = {}
    for name, fn in peers.items():
        fn(data)
        start = time.perf_counter()
        fn(data)
        once = max(time.perf_counter() - start, 1e-7)
        batches[name] = max(1, int(budget / rounds / len(peers) / once))
    times: dict[str, list[float]] = {name: [] for name in peers}
    for _ in range(rounds):
        for name, fn in peers.items():
            gc.collect()
            start = time.perf_counter()
            for _ in range(batches[name]):
                fn(data)
            times[name].append((time.perf_counter() - start) / batches[name])
    return {name: statistics.median(t) for name, t in times.items()}


MEMORY_PROBE = PEAK_PRELUDE + r"""
import tarnwell
data = open(sys.argv[1], "rb").read()
fn = getattr(tarnwell, sys.argv[2])
grown, _, out = measure(lambda: fn(data))
print(grown, len(out), tarnwell.__file__)
"""


def peak_memory(data: bytes, function: str) -> tuple[int, int, str]:
    """Peak memory of one call beyond the process with its input, in a fresh
    process that imports the installed package (not a build tree)."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(data)
        path = f.name
    try:
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, path, function], check=True, capture_output=True,
                             text=True, env=env, cwd=tempfile.gettempdir())
        grown, out_len, where = out.stdout.split()
        return int(grown), int(out_len), where
    finally:
        os.unlink(path)


SHAPES = [
    ("plain ASCII", plain_record, 1 << 20),
    ("escape-heavy", escape_record, 1 << 20),
    ("embedded JSON", embedded_record, 1 << 20),
    ("control chars", control_record, 1 << 20),
    ("non-ASCII", non_ascii_record, 1 << 20),
    ("big integers", big_int_record, 1 << 20),
    ("mixed 1 KB", mixed_record, 1024),
    ("mixed 1 MB", mixed_record, 1 << 20),
    ("mixed 30 MB", mixed_record, 30 << 20),
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, shorter batches")
    parser.add_argument("--shapes", help="comma-separated shape names to run (default: all)")
    args = parser.parse_args()
    budget, rounds = (0.6, 5) if args.quick else (2.0, 9)
    chosen = [s for s in SHAPES if not args.shapes or s[0] in args.shapes.split(",")]

    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    print("canonical JSON, shape by shape (median of %d rounds, peers taking turns)" % rounds)
    if orjson is None:
        print("orjson is not installed: pip install orjson (its columns are left empty)")
    if simdjson is None:
        print("pysimdjson is not installed: pip install pysimdjson (the parse floor is left out)")
    head = (f"{'shape':<15}{'size':>11}{'canonicalize':>14}{'digest':>11}"
            f"{'stdlib':>10}{'x':>7}{'orjson':>10}{'x':>7}{'sha256':>10}{'x':>7}{'simdjson':>10}")
    print(head)
    for name, record, size in chosen:
        data = build(record, size, zlib.crc32(name.encode()))
        peers: dict[str, Callable[[bytes], object]] = {
            "ours": tarnwell.canonicalize, "digest": tarnwell.canonical_digest, "stdlib": run_stdlib}
        big_ints = record is big_int_record
        if orjson and not big_ints:
            peers["orjson"] = run_orjson
        peers["sha256"] = run_sha256
        if simdjson and not big_ints:
            peers["simdjson"] = run_simdjson
        assert json.loads(tarnwell.canonicalize(data)) == json.loads(data), name  # the same document
        t = median_times(peers, data, budget * (3 if size > 10 << 20 else 1), rounds)
        mbps = lambda k: f"{len(data) / t[k] / 1e6:.0f}" if k in t else "-"
        ratio = lambda k: f"{t[k] / t['ours']:.2f}" if k in t else "-"
        sha_ratio = f"{t['ours'] / t['sha256']:.2f}"  # how many SHA-256 passes canonicalize costs
        print(f"{name:<15}{len(data):>11,}{mbps('ours'):>14}{mbps('digest'):>11}"
              f"{mbps('stdlib'):>10}{ratio('stdlib'):>7}{mbps('orjson'):>10}{ratio('orjson'):>7}"
              f"{mbps('sha256'):>10}{sha_ratio:>7}{mbps('simdjson'):>10}", flush=True)
    print("(MB/s of each; x: our speed over the peer's, except under sha256: canonicalize's time over"
          " hashing the same bytes)")

    if any(s[0] == "mixed 30 MB" for s in chosen):
        largest = build(mixed_record, 30 << 20, zlib.crc32(b"mixed 30 MB"))
        for function in ("canonicalize", "canonical_digest"):
            grown, out_len, where = peak_memory(largest, function)
            print(f"peak memory of {function} on the {len(largest) / 1e6:.1f} MB document, beyond the input: "
                  f"{grown / 1e6:.1f} MB = {grown / len(largest):.2f}x the input (result {out_len:,} bytes)")
        print(f"(measured in fresh processes against {where})")
    with open("/proc/loadavg") as f:
        print(f"load average before {' '.join(load_before)}, after {' '.join(f.read().split()[:3])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
