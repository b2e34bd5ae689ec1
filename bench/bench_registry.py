"""A registry loaded once (`tarnwell.TrustRegistry`) against the functions that
load it on every call, and against the peers.

1. check_statement of a ~1 KB signed statement under a 10,000-key registry,
   loaded once: at most 1.15x one bare PyNaCl verify of the same signature
   (libsodium in both). Beside it, the same under a one-key registry, and
   the module function, which loads the registry on every call.
2. verify of a 10-statement wvp-0.2 package under a 10,002-key registry,
   loaded once: at most 1.2x the same under a 2-key registry.
3. Loading a 10,000-key registry: microseconds per key, against the floor of
   one Ed25519 point decoding per key (timed through the very libsodium the
   module uses), and what the rest of the loading costs; memory held by the
   loaded registry and the peak while loading, against the JSON text's size.
4. `tarnwell verify` of 20 packages with that registry (--jobs 1 and 2).

Each group's calls take turns in every round, so load from elsewhere on the
machine hits them alike; the median round of each is kept.

Run: .venv/bin/python bench/bench_registry.py [--quick]
"""

from __future__ import annotations

import base64
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import nacl.signing  # noqa: E402

import tarnwell  # noqa: E402
import package_builder as pb  # noqa: E402
from builders import Key, public_key_raw, signed, signing_input, statement, text, wrapped  # noqa: E402
from timing import PEAK_PRELUDE  # noqa: E402

QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 9


def interleaved(fns: dict[str, tuple[Callable[[], object], int]], rounds: int = ROUNDS) -> dict[str, float]:
    """Median seconds per call of each function (run n times a round), taking turns in every round."""
    samples: dict[str, list[float]] = {name: [] for name in fns}
    for fn, _ in fns.values():
        fn()
    for _ in range(rounds):
        for name, (fn, n) in fns.items():
            t = time.perf_counter()
            for _ in range(n):
                fn()
            samples[name].append((time.perf_counter() - t) / n)
    return {name: statistics.median(v) for name, v in samples.items()}


def filler_keys(count: int, tenant: str = "filler") -> list[dict[str, object]]:
    """Registry entries of distinct real keys (public keys from the module's own seed derivation)."""
    out = []
    for i in range(count):
        seed = i.to_bytes(8, "little") * 4
        out.append({"keyId": f"filler-{i:05d}", "algorithm": "Ed25519",
                    "publicKey": tarnwell.ed25519_public_key(seed), "issuer": wrapped(pb.ISSUER_KEY.issuer),
                    "tenant": wrapped(tenant), "sources": ["erp"], "validFrom": wrapped("2024-01-01T00:00:00Z")})
    return out


def registry_text(keys: list[Key], filler: list[dict[str, object]]) -> bytes:
    entries = filler[: len(filler) // 2] + [k.entry() for k in keys] + filler[len(filler) // 2:]
    return json.dumps({"keys": entries}, indent=1).encode()


def statement_1kb() -> dict:  # type: ignore[type-arg]
    value = statement()
    pad = 1024 - len(signing_input(value)) + len("tarnwell:evidence-statement:v1\n")
    value["subject"]["key"] = "order-" + "x" * max(0, pad)
    return value


def bench_check_statement(filler: list[dict[str, object]]) -> None:
    key = Key()
    value = statement_1kb()
    doc = text(signed(value, key))
    small, large = registry_text([key], []), registry_text([key], filler)
    one, loaded = tarnwell.TrustRegistry(small), tarnwell.TrustRegistry(large)
    message = signing_input(value)
    sig = base64.b64decode(signed(value, key)["signature"]["encoded"])
    verify_key = nacl.signing.VerifyKey(public_key_raw(key.seed))
    assert loaded.check_statement(doc) == tarnwell.check_statement(doc, trust=large)
    assert '"authenticated"' in loaded.check_statement(doc)

    n = 200 if QUICK else 1000
    t = interleaved({
        "nacl": (lambda: verify_key.verify(message, sig), n),
        "loaded": (lambda: loaded.check_statement(doc), n),
        "one": (lambda: one.check_statement(doc), n),
        "function 1": (lambda: tarnwell.check_statement(doc, trust=small), n),
        "function 10k": (lambda: tarnwell.check_statement(doc, trust=large), 1),
    })
    peer = t["nacl"]
    print(f"1. check_statement of a {len(doc):,}-byte signed statement (canonical statement {len(message) - 31} bytes)")
    print(f"   PyNaCl VerifyKey.verify of the signing input       {peer * 1e6:9.1f} us  ({1 / peer:,.0f} verifies/s)")
    print(f"   TrustRegistry(10,001 keys).check_statement          {t['loaded'] * 1e6:9.1f} us  "
          f"ratio {t['loaded'] / peer:.3f} (target at most 1.15)")
    print(f"   TrustRegistry(1 key).check_statement                {t['one'] * 1e6:9.1f} us  ratio {t['one'] / peer:.3f}")
    print(f"   check_statement(signed, trust=1 key), loads per call {t['function 1'] * 1e6:8.1f} us  "
          f"ratio {t['function 1'] / peer:.3f}")
    print(f"   check_statement(signed, trust=10,001 keys)          {t['function 10k'] * 1e6:9.1f} us  "
          f"ratio {t['function 10k'] / peer:,.0f}")


def bench_verify(filler: list[dict[str, object]]) -> None:
    package = pb.enc(pb.signed_package(pb.Draft(evidence=[pb.order(i + 1) for i in range(10)])))
    two, large = pb.trust(), registry_text([pb.EVIDENCE_KEY, pb.ISSUER_KEY], filler)
    loaded_two, loaded_large = tarnwell.TrustRegistry(two), tarnwell.TrustRegistry(large)
    assert json.loads(loaded_large.verify(package))["outcome"] == "complete"
    assert loaded_large.verify(package) == tarnwell.verify(package, trust=large)

    n = 20 if QUICK else 100
    t = interleaved({
        "two": (lambda: loaded_two.verify(package), n),
        "large": (lambda: loaded_large.verify(package), n),
        "function two": (lambda: tarnwell.verify(package, trust=two), n),
        "function large": (lambda: tarnwell.verify(package, trust=large), 1),
    })
    print(f"\n2. verify of a 10-statement wvp-0.2 package ({len(package):,} bytes)")
    print(f"   TrustRegistry(2 keys).verify                        {t['two'] * 1e3:9.3f} ms")
    print(f"   TrustRegistry(10,002 keys).verify                   {t['large'] * 1e3:9.3f} ms  "
          f"ratio {t['large'] / t['two']:.3f} (target at most 1.2)")
    print(f"   verify(package, trust=2 keys), loads per call       {t['function two'] * 1e3:9.3f} ms")
    print(f"   verify(package, trust=10,002 keys)                  {t['function large'] * 1e3:9.3f} ms  "
          f"ratio {t['function large'] / t['two']:.1f}")


def module_libsodium() -> ctypes.CDLL:
    """The libsodium the module itself loaded (the wheel's own copy, or the system's)."""
    import tarnwell._native  # noqa: F401

    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "libsodium" in line}
    assert len(paths) == 1, paths
    return ctypes.CDLL(paths.pop())


def curve_floor(keys: list[bytes]) -> dict[str, float]:
    """Seconds per key of the curve work alone, through ctypes, less ctypes' own cost per call:
    one decoding (an addition whose first operand does not decode stops right after decoding it),
    two keys per addition (what loading does) and one key per addition with the identity (as before)."""
    sodium = module_libsodium()
    add, memcmp = sodium.crypto_core_ed25519_add, sodium.sodium_memcmp
    add.argtypes = [ctypes.c_char_p] * 3
    memcmp.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    out = ctypes.create_string_buffer(32)
    identity = bytes([1]) + bytes(31)
    no_x = next(y.to_bytes(32, "little") for y in range(2, 100)
                if add(out, y.to_bytes(32, "little"), identity) != 0)
    buffers = [ctypes.create_string_buffer(k, 32) for k in keys]
    half = len(buffers) // 2

    def decode_each() -> None:
        for b in buffers:
            add(out, no_x, b)

    def pairs() -> None:
        for i in range(half):
            add(out, buffers[2 * i], buffers[2 * i + 1])

    def one_by_one() -> None:
        for b in buffers:
            add(out, b, identity)

    def ctypes_call() -> None:
        for b in buffers:
            memcmp(out, b, 32)  # a three-argument call, no curve work

    assert add(out, no_x, buffers[0]) != 0 and add(out, buffers[0], buffers[1]) == 0
    t = interleaved({"decode": (decode_each, 1), "pairs": (pairs, 1), "one by one": (one_by_one, 1),
                     "ctypes": (ctypes_call, 1)}, rounds=3 if QUICK else 5)
    n = len(keys)
    return {"decode": (t["decode"] - t["ctypes"]) / n, "pairs": (t["pairs"] - t["ctypes"] / 2) / n,
            "one by one": (t["one by one"] - t["ctypes"]) / n}


MEMORY_PROBE = PEAK_PRELUDE + r"""
import ctypes, gc
import tarnwell
data = open(sys.argv[1], "rb").read()
tarnwell.TrustRegistry(b'{"keys":[]}')
libc = ctypes.CDLL("libc.so.6")
class Info(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                               "fsmblks", "uordblks", "fordblks", "keepcost")]
libc.mallinfo2.restype = Info
def heap():
    gc.collect()
    i = libc.mallinfo2()
    return i.uordblks + i.hblkhd
before = heap()
peak, seconds, loaded = measure(lambda: tarnwell.TrustRegistry(data))
print(heap() - before, peak)
"""


def bench_loading(filler: list[dict[str, object]]) -> None:
    data = registry_text([], filler)
    compact = json.dumps(json.loads(data), separators=(",", ":")).encode()
    undecoded = data.replace(b'"Ed25519"', b'"ed25519"')  # the same registry, no key decoded
    keys = [base64.b64decode(e["publicKey"])[12:] for e in filler]  # type: ignore[arg-type]
    count = len(filler)
    t = interleaved({
        "load": (lambda: tarnwell.TrustRegistry(data), 1),
        "load compact": (lambda: tarnwell.TrustRegistry(compact), 1),
        "undecoded": (lambda: tarnwell.TrustRegistry(undecoded), 1),
        "trust_registry": (lambda: tarnwell.trust_registry(data), 1),
    }, rounds=3 if QUICK else 7)
    floor = curve_floor(keys)
    load, rest = t["load"] / count, t["undecoded"] / count
    print(f"\n3. loading {count:,} keys ({len(data) / 1e6:.2f} MB indented, {len(compact) / 1e6:.2f} MB compact)")
    print(f"   TrustRegistry(text)                       {t['load'] * 1e3:8.1f} ms  {load * 1e6:6.2f} us per key "
          f"({t['load compact'] / count * 1e6:.2f} us compact)")
    print(f"   of which all but the curve work           {t['undecoded'] * 1e3:8.1f} ms  {rest * 1e6:6.2f} us per key "
          "(reading, fields, duplicates, digest)")
    print(f"   and so the curve work                               {load * 1e6 - rest * 1e6:6.2f} us per key")
    print(f"   floor: one point decoding (libsodium)               {floor['decode'] * 1e6:6.2f} us per key  "
          f"loading is {load / floor['decode']:.2f}x it")
    print(f"   two keys per addition, as loading does              {floor['pairs'] * 1e6:6.2f} us per key")
    print(f"   one key per addition (the check before)             {floor['one by one'] * 1e6:6.2f} us per key")
    print(f"   trust_registry(text) (loads and writes the keys)    {t['trust_registry'] / count * 1e6:6.2f} us per key")

    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        for label, text_ in (("indented", data), ("compact", compact)):
            f.seek(0)
            f.truncate()
            f.write(text_)
            f.flush()
            out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, f.name], capture_output=True, text=True,
                                 check=True)
            held, peak = map(int, out.stdout.split())
            print(f"   memory, {label:<8} text: held {held / 1e6:5.2f} MB = {held / len(text_):.2f}x the text; "
                  f"peak while loading {peak / 1e6:5.2f} MB = {peak / len(text_):.2f}x")


def bench_command(filler: list[dict[str, object]]) -> None:
    count = 5 if QUICK else 20
    packages = [pb.enc(pb.signed_package(pb.Draft(claim_id=pb.uuid(0xF000 + i), evidence=[pb.order(i * 10 + j + 1)
                                                                                     for j in range(10)])))
                for i in range(count)]
    large = registry_text([pb.EVIDENCE_KEY, pb.ISSUER_KEY], filler)
    with tempfile.TemporaryDirectory() as folder:
        trust = Path(folder, "registry.json")
        trust.write_bytes(large)
        names = []
        for i, p in enumerate(packages):
            names.append(str(Path(folder, f"p{i}.json")))
            Path(names[-1]).write_bytes(p)

        def command(jobs: int) -> Callable[[], None]:
            argv = [sys.executable, "-m", "tarnwell", "verify", *names, "--trust", str(trust), "--quiet",
                    "--jobs", str(jobs), "--no-progress"]
            return lambda: subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

        def per_call_loading() -> None:  # what the command did before, in-process
            for p in packages:
                tarnwell.verify(p, trust=large)

        def loaded_once() -> None:
            r = tarnwell.TrustRegistry(large)
            for p in packages:
                r.verify(p)

        t = interleaved({"1 job": (command(1), 1), "2 jobs": (command(2), 1), "per call": (per_call_loading, 1),
                         "once": (loaded_once, 1)}, rounds=3 if QUICK else 5)
    print(f"\n4. tarnwell verify of {count} packages of 10 statements, {len(filler) + 2:,}-key registry")
    print(f"   command, --jobs 1                         {t['1 job'] * 1e3:8.1f} ms")
    print(f"   command, --jobs 2                         {t['2 jobs'] * 1e3:8.1f} ms")
    print(f"   in-process, registry loaded per package   {t['per call'] * 1e3:8.1f} ms")
    print(f"   in-process, loaded once                   {t['once'] * 1e3:8.1f} ms  "
          f"({t['per call'] / t['once']:.1f}x faster)")


if __name__ == "__main__":
    print(f"load average before: {os.getloadavg()[0]:.2f} (2-core machine shared with other builds)")
    filler = filler_keys(10000)
    bench_check_statement(filler)
    bench_verify(filler)
    bench_loading(filler)
    bench_command(filler)
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")
