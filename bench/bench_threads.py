"""Threads: the module releases the interpreter lock while it works, so a
fixed batch of calls split across threads finishes sooner than in one thread
on a machine with several cores. Reported as the speed-up of 2 and 4 threads
over one thread (the ideal is min(threads, cores)), for verify of a
100-statement package, check_statement, and canonicalize of a 1 MB text.
The same batch in worker processes is shown for comparison.

Run: .venv/bin/python bench/bench_threads.py [--quick]
"""

from __future__ import annotations

import json
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import tarnwell  # noqa: E402
from builders import Key, registry, signed, statement, text  # noqa: E402
from package_builder import Draft, enc, order, signed_package, trust  # noqa: E402

QUICK = "--quick" in sys.argv
PACKAGE = enc(signed_package(Draft(evidence=[order(i + 1) for i in range(100)])))
TRUST = trust()
STATEMENT = text(signed(statement()))
STATEMENT_TRUST = registry(Key())
LARGE = json.dumps([{"id": i, "name": f"item {i}", "tags": ["a", "b"], "price": i * 7} for i in range(16000)]).encode()

CASES: dict[str, tuple[Callable[[], object], int]] = {
    "verify, 100 statements": (lambda: tarnwell.verify(PACKAGE, trust=TRUST), 16 if QUICK else 64),
    "check_statement": (lambda: tarnwell.check_statement(STATEMENT, trust=STATEMENT_TRUST), 400 if QUICK else 2000),
    "canonicalize, 1 MB": (lambda: tarnwell.canonicalize(LARGE), 40 if QUICK else 200),
}


def batch(case: str, calls: int) -> None:
    fn = CASES[case][0]
    for _ in range(calls):
        fn()


def seconds(case: str, workers: int, pool: type) -> float:
    calls = CASES[case][1]
    with pool(max_workers=workers) as ex:
        list(ex.map(batch, [case] * workers, [1] * workers))  # warm the workers
        best = float("inf")
        for _ in range(3):
            t = time.perf_counter()
            list(ex.map(batch, [case] * workers, [calls // workers] * workers))
            best = min(best, time.perf_counter() - t)
    return best


def main() -> None:
    print(f"cores: {os.cpu_count()}")
    for case in CASES:
        one = seconds(case, 1, ThreadPoolExecutor)
        row = [f"{case:24s} 1 thread {one * 1e3:8.1f} ms"]
        for n in (2, 4):
            row.append(f"{n} threads {one / seconds(case, n, ThreadPoolExecutor):4.2f}x")
        row.append(f"2 processes {one / seconds(case, 2, ProcessPoolExecutor):4.2f}x")
        print("  ".join(row), flush=True)


if __name__ == "__main__":
    main()
