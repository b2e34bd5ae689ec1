"""`tarnwell audit run`: its engines against each other and against `TrustRegistry.verify` alone.

2,000 wvp-0.2 packages of 100 statements each (one issuer signature, a
two-key registry), written once to build/bench-audit/ and kept there (the
100 statements are signed once and shared; each package has its own claim,
decision, commitments and signature). Each round runs every case once, in
turn (every other round in the opposite order), so load from elsewhere hits
them alike; the best round of each is kept. Cases:

- verify alone, 1 process: `TrustRegistry.verify` over the 2,000 texts
  already in memory, in this process: the peer, with no reading, hashing,
  judging or store;
- verify alone, 2 processes: the same split over a two-process pool
  (texts sent to the workers): the most two workers can do;
- audit, 1 worker (in process), 2 local workers, and a 2-worker Dask
  LocalCluster (started once, before the rounds; its start is reported
  apart): `tarnwell.audit.run(..., force=True)` into a new store each time,
  the files read from disk (warm in the page cache).

The store's cost is measured apart, in the same rounds: the rows of one
audit written again into a new store exactly as the driver writes them (a
lookup of earlier results, then one transaction per batch of 64), against
the verification time of 1 process.

The machine's own speed-up (a fixed loop in one process, then in two at
once) is measured at the start and at the end of each round: on a machine
whose second core is busy with other work, no two-worker case can beat it.
Ratios are given for the round whose machine was freest (its cases ran
next to each other) and for the best time of each case over all rounds.

The overhead per package is measured apart, taking turns package by
package: `TrustRegistry.verify` on the text in memory, then the audit's
worker (`Examiner.examine`) on the file, which reads, hashes, verifies,
parses the report, judges it and makes the row.

Targets: 2 local workers at least 1.7x one; the Dask LocalCluster within
15% of the local pool; the store at most 5% of verification time.

Run: .venv/bin/python bench/bench_audit.py [--quick | --rounds N]
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import package_builder as pb  # noqa: E402
import tarnwell  # noqa: E402
from tarnwell import audit  # noqa: E402
from tarnwell.audit.engines import import_dask  # noqa: E402
from tarnwell.audit.examine import Examiner, Settings  # noqa: E402
from tarnwell.audit.store import Store  # noqa: E402
from timing import machine_loops  # noqa: E402

QUICK = "--quick" in sys.argv
PACKAGES = 2000
STATEMENTS = 100
ROUNDS = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 1 if QUICK else 3
CACHE = ROOT / "build" / "bench-audit" / f"{PACKAGES}x{STATEMENTS}"

class Shared(pb.Evidence):
    """A statement signed once, however many packages carry it."""

    def signed(self) -> dict[str, Any]:
        if not hasattr(self, "_signed"):
            self._signed = super().signed()
        return self._signed


def packages() -> list[Path]:
    """The packages' files, written on first use."""
    done = CACHE / "complete"
    names = [CACHE / f"p{i:04d}.json" for i in range(PACKAGES)]
    if done.exists():
        return names
    CACHE.mkdir(parents=True, exist_ok=True)
    t = time.perf_counter()
    evidence = [Shared(pb.uuid(k + 1), pb.record_body(id=f"o{k}", amount=str(k % 30))) for k in range(STATEMENTS)]
    for i, path in enumerate(names):
        draft = pb.Draft(evidence=evidence, claim_id=pb.uuid(200000 + i))
        path.write_bytes(pb.enc(pb.signed_package(draft)))
    (CACHE / "registry.json").write_bytes(pb.trust())
    done.write_text("")
    print(f"wrote {PACKAGES} packages to {CACHE} in {time.perf_counter() - t:.0f} s (kept for the next run)")
    return names


_registry: tarnwell.TrustRegistry | None = None


def verify_many(texts: list[bytes]) -> int:
    global _registry
    if _registry is None:
        _registry = tarnwell.TrustRegistry((CACHE / "registry.json").read_bytes())
    return sum(1 for t in texts if '"outcome":"complete"' in _registry.verify(t))


def store_cost(db: str, rows: list[tuple[Any, ...]], trust: bytes) -> float:
    """Seconds to write `rows` into a new store as the driver does: per batch of 64, a lookup of earlier
    results for its paths, then one transaction."""
    with Store(db) as store:
        run = store.start(tarnwell.TrustRegistry(trust).digest, audit.revision(), {}, "x", [], "bench")
        t = time.perf_counter()
        for i in range(0, len(rows), 64):
            batch = rows[i:i + 64]
            store.known(run, [r[0] for r in batch])
            store.record(run.id, batch, [])
        store.finish(run.id, len(rows))
        return time.perf_counter() - t


def overhead(names: list[Path], texts: list[bytes], trust: bytes) -> tuple[float, float]:
    """Seconds per package of `TrustRegistry.verify` and of the audit's worker (`Examiner.examine`: read,
    hash, verify, parse, judge, make the row) on the same packages, taking turns package by package so
    that load from elsewhere hits both alike."""
    registry = tarnwell.TrustRegistry(trust)
    examiner = Examiner(Settings(trust, {}, audit.Policy(decision="SUPPORTED")))
    alone = worker = 0.0
    for path, text in zip(names, texts):
        t = time.perf_counter()
        registry.verify(text)
        t2 = time.perf_counter()
        examiner.examine(str(path))
        t3 = time.perf_counter()
        alone += t2 - t
        worker += t3 - t2
    return alone / len(names), worker / len(names)


def spin() -> float:
    one, two = machine_loops()
    return 2 * one / two


def main() -> None:
    print(f"cores: {os.cpu_count()}, load average before: {', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    names = packages()
    trust = (CACHE / "registry.json").read_bytes()
    texts = [n.read_bytes() for n in names]
    size = sum(map(len, texts)) / len(texts)
    print(f"{PACKAGES} packages of {STATEMENTS} statements, {size / 1024:.1f} KiB each")
    assert verify_many(texts[:5]) == 5

    distributed = import_dask()
    t = time.perf_counter()
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None)
    print(f"Dask LocalCluster of 2 worker processes started in {time.perf_counter() - t:.1f} s (not in the figures)")
    rounds: list[dict[str, float]] = []
    rows: list[tuple[Any, ...]] = []
    pool = concurrent.futures.ProcessPoolExecutor(2)
    list(pool.map(verify_many, [texts[:1], texts[1:2]]))
    source = [str(CACHE / "p*.json")]
    try:
        with tempfile.TemporaryDirectory() as tmp:
            for r in range(ROUNDS):
                cases = {
                    "machine": spin,
                    "verify alone, 1 process": lambda: verify_many(texts),
                    "audit, 1 worker": lambda: audit.run(source, db=f"{tmp}/a{r}-1.db", trust=trust, workers=1, force=True),
                    "audit, 2 local workers": lambda: audit.run(source, db=f"{tmp}/a{r}-2.db", trust=trust, workers=2,
                                                                force=True),
                    "audit, Dask LocalCluster 2": lambda: audit.run(source, db=f"{tmp}/a{r}-d.db", trust=trust,
                                                                    scheduler=cluster.scheduler_address, force=True),
                    "verify alone, 2 processes": lambda: sum(pool.map(verify_many, [texts[i::16] for i in range(16)])),
                    "machine again": spin,
                }
                # Every other round runs the cases between the machine's figures in the opposite order,
                # so that no case always follows the same one (load from elsewhere comes and goes).
                order = list(cases)
                if r % 2:
                    order = order[:1] + order[1:-1][::-1] + order[-1:]
                seconds: dict[str, float] = {}
                for case in order:
                    fn = cases[case]
                    t = time.perf_counter()
                    out = fn()
                    seconds[case] = time.perf_counter() - t
                    if case.startswith("machine"):
                        seconds[case] = out
                    elif isinstance(out, audit.Outcome):
                        assert out.totals.verified == PACKAGES and out.totals.errors == 0, out.totals
                    else:
                        assert out == PACKAGES
                if not rows:
                    with Store(f"{tmp}/a{r}-1.db", create=False) as s:
                        rows = list(s.results(1))
                seconds["store"] = store_cost(f"{tmp}/s{r}.db", rows, trust)
                rounds.append(seconds)
                print(f"round {r + 1}: load average {os.getloadavg()[0]:.2f}; the machine's 2 processes did "
                      f"{seconds['machine']:.2f}x, then {seconds['machine again']:.2f}x the work of one; "
                      f"2 local workers {seconds['audit, 1 worker'] / seconds['audit, 2 local workers']:.2f}x one; "
                      f"Dask {seconds['audit, Dask LocalCluster 2'] / seconds['audit, 2 local workers']:.2f}x "
                      "the local pool's time", flush=True)
    finally:
        pool.shutdown()
        cluster.close()
    alone_each, worker_each = overhead(names, texts, trust)

    # The round whose machine was freest (both spins highest) is the one whose ratios say most.
    quiet = max(rounds, key=lambda x: min(x["machine"], x["machine again"]))
    best = {k: min(x[k] for x in rounds) for k in rounds[0] if not k.startswith("machine")}
    print(f"the machine, freest round: 2 processes do {quiet['machine']:.2f}x then {quiet['machine again']:.2f}x "
          "the work of one (2.0x on two free cores)")
    print(f"{'case (best round)':30s} {'seconds':>8s} {'packages/s':>11s}")
    for case in ("verify alone, 1 process", "verify alone, 2 processes", "audit, 1 worker", "audit, 2 local workers",
                 "audit, Dask LocalCluster 2"):
        print(f"{case:30s} {best[case]:8.2f} {PACKAGES / best[case]:11.0f}")
    for label, x in (("freest round", quiet), ("best times", best)):
        print(f"{label}: 2 local workers vs 1: {x['audit, 1 worker'] / x['audit, 2 local workers']:.2f}x (target 1.7x; "
              f"verify alone in 2 processes vs 1: {x['verify alone, 1 process'] / x['verify alone, 2 processes']:.2f}x, "
              f"{PACKAGES / x['verify alone, 2 processes']:.0f} packages/s)")
        print(f"{label}: Dask LocalCluster 2 vs local pool 2: "
              f"{x['audit, Dask LocalCluster 2'] / x['audit, 2 local workers']:.2f}x the time (target at most 1.15x; "
              f"local pool {PACKAGES / x['audit, 2 local workers']:.0f} packages/s, "
              f"Dask {PACKAGES / x['audit, Dask LocalCluster 2']:.0f} packages/s)")
    print(f"store: {best['store'] * 1e3:.0f} ms for {PACKAGES} rows in {-(-PACKAGES // 64)} transactions, "
          f"{best['store'] / best['verify alone, 1 process']:.2%} of verification time in 1 process "
          f"({best['verify alone, 1 process']:.2f} s, {PACKAGES / best['verify alone, 1 process']:.0f} packages/s; "
          "target at most 5%)")
    print(f"per package, taking turns: TrustRegistry.verify {alone_each * 1e3:.2f} ms, the audit's worker "
          f"{worker_each * 1e3:.2f} ms: {(worker_each - alone_each) * 1e6:.0f} us more ({worker_each / alone_each - 1:.1%}: "
          f"reading, hashing, the report parsed and judged, the row); the store {best['store'] / PACKAGES * 1e6:.0f} us more")
    print(f"load average after: {', '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
