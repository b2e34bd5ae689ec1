"""Canonical JSON: canonicalize against the standard library and orjson.

Each peer does the same job on the same bytes: read the JSON text and write
it back with sorted keys and no whitespace (stdlib: json.loads, then json.dumps
with sort_keys, compact separators and ensure_ascii=False, encoded to UTF-8;
orjson: loads, then dumps with OPT_SORT_KEYS). Integers stay within 64 bits so
that orjson can read every document. The peak memory of canonicalizing the
largest document is measured in a fresh process (peak resident size after
minus before), so native allocations count.

    python3 bench/bench_canonical.py [--quick]
"""

import argparse
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import tarnwell

try:
    import orjson
except ImportError:  # the comparison is skipped, not faked
    orjson = None

WORDS = ["alpha", "beta", "gamma", "delta", "verifier", "claim", "evidence", "contract", "package", "stream"]
NON_ASCII = ["café", "naïve", "Zürich", "東京", "данные", "λόγος", "😀", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "\u00a0", "\u2028"]
ESCAPES = ['"', "\\", "\n", "\t", "\r", "\u0001", "\u001f", "\u007f", "\u0085", "/"]


def text(rng: random.Random, n: int) -> str:
    pool = WORDS * 3 + NON_ASCII
    return " ".join(rng.choice(pool) for _ in range(n))


def escaped(rng: random.Random, n: int) -> str:
    return "".join(rng.choice(ESCAPES) if rng.random() < 0.3 else rng.choice("abcdefgh") for _ in range(n))


def record(rng: random.Random, i: int) -> dict:
    fields = {
        "id": i,
        "digest": "%064x" % rng.getrandbits(256),
        "name": text(rng, 4),
        "amount": rng.randrange(10**17, 2**63),
        "balance": -rng.randrange(10**15, 2**63),
        "count": rng.randrange(0, 1000),
        "description": text(rng, rng.randrange(10, 60)),
        "escaped": escaped(rng, rng.randrange(10, 80)),
        "flags": [True, False, None, rng.random() < 0.5],
        "nested": {"level": {"deeper": {"deepest": [rng.randrange(-(2**63), 2**63) for _ in range(3)], "note": text(rng, 3)}}},
        "attributes": {f"attr_{rng.getrandbits(24):06x}_{k}": rng.choice([text(rng, 2), rng.randrange(2**40), None]) for k in range(12)},
    }
    keys = list(fields)
    rng.shuffle(keys)  # unsorted input: the writer has to order every object
    return {k: fields[k] for k in keys}


def document(size: int, seed: int) -> bytes:
    """A JSON text of about size bytes, with spaces after separators as most writers emit."""
    rng = random.Random(seed)
    records, total = [], 0
    while total < size:
        r = record(rng, len(records))
        total += len(json.dumps(r, ensure_ascii=False).encode()) + 2
        records.append(r)
    doc = {"meta": {"generator": "bench_canonical", "count": len(records)}, "records": records}
    out = json.dumps(doc, ensure_ascii=False).encode()
    if size <= 2048:  # the record alone
        out = json.dumps(records[0], ensure_ascii=False).encode()
    return out


def run_stdlib(data: bytes) -> bytes:
    return json.dumps(json.loads(data), sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def run_orjson(data: bytes) -> bytes:
    return orjson.dumps(orjson.loads(data), option=orjson.OPT_SORT_KEYS)


def best_times(peers: dict, data: bytes, budget: float, rounds: int = 7) -> dict:
    """Seconds per call for each peer: the best batch of several rounds. Peers
    take turns within each round, so a busy machine slows them alike."""
    batches = {}
    for name, fn in peers.items():
        fn(data)
        start = time.perf_counter()
        fn(data)
        once = max(time.perf_counter() - start, 1e-7)
        batches[name] = max(1, int(budget / rounds / len(peers) / once))
    best = dict.fromkeys(peers, float("inf"))
    for _ in range(rounds):
        for name, fn in peers.items():
            gc.collect()
            start = time.perf_counter()
            for _ in range(batches[name]):
                fn(data)
            best[name] = min(best[name], (time.perf_counter() - start) / batches[name])
    return best


PEAK_CHILD = r"""
import gc, resource, sys
import tarnwell

def peak():
    # VmHWM is this process's own peak; ru_maxrss also keeps the parent's peak across exec.
    try:
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) * 1024
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

with open(sys.argv[1], "rb") as f:
    data = f.read()
gc.collect()
before = peak()
out = tarnwell.canonicalize(data)
print(peak() - before, len(out))
"""


def peak_memory(data: bytes) -> tuple[int, int]:
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(data)
        path = f.name
    try:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        out = subprocess.run([sys.executable, "-c", PEAK_CHILD, path], check=True, capture_output=True, text=True, env=env)
        grown, out_len = map(int, out.stdout.split())
        return grown, out_len
    finally:
        os.unlink(path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timing budget")
    args = parser.parse_args()
    budget = 0.5 if args.quick else 2.0

    docs = [("1 KB record", document(1024, 1)), ("1 MB document", document(1 << 20, 2)), ("30 MB document", document(30 << 20, 3))]
    print("canonical JSON: canonicalize vs stdlib json and orjson (read, then write sorted and compact)")
    if orjson is None:
        print("orjson is not installed: pip install orjson (its column is left empty)")
    print(f"{'document':<16}{'size':>12}{'tarnwell':>12}{'stdlib':>12}{'orjson':>12}{'vs stdlib':>11}{'vs orjson':>11}")
    peers = {"tarnwell": tarnwell.canonicalize, "stdlib": run_stdlib}
    if orjson:
        peers["orjson"] = run_orjson
    for name, data in docs:
        t = best_times(peers, data, budget * 3)
        ours, std, orj = t["tarnwell"], t["stdlib"], t.get("orjson")
        mbps = lambda t: f"{len(data) / t / 1e6:8.1f} MB/s"
        print(
            f"{name:<16}{len(data):>12,}{mbps(ours):>12}{mbps(std):>12}{mbps(orj) if orj else '-':>12}"
            f"{std / ours:>10.1f}x{(orj / ours if orj else float('nan')):>10.2f}x"
        )
    largest = docs[-1][1]
    grown, out_len = peak_memory(largest)
    print(
        f"peak memory of canonicalize on the {len(largest) / 1e6:.1f} MB document, beyond the input: "
        f"{grown / 1e6:.1f} MB = {grown / len(largest):.2f}x the input (output alone {out_len / 1e6:.1f} MB)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
