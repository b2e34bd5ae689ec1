"""Several threads calling every function at once get exactly what one thread
gets: results, NativeError and TypeError alike."""

from __future__ import annotations

import random
import threading
from typing import Any

import tarnwell

from call_table import CALLS, outcome

THREADS = 8
ROUNDS = 4


def test_threads_agree_with_one_thread(frequent_switches: None) -> None:
    expected = {name: outcome(thunk) for name, thunk in CALLS.items()}
    start = threading.Barrier(THREADS)
    differences: list[tuple[str, Any]] = []
    failures: list[BaseException] = []

    def worker(seed: int) -> None:
        try:
            order = list(CALLS) * ROUNDS
            random.Random(seed).shuffle(order)
            start.wait()
            for name in order:
                got = outcome(CALLS[name])
                if got != expected[name]:
                    differences.append((name, got))
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert not failures
    assert not differences, differences[:3]


def test_the_same_large_input_read_by_many_threads(frequent_switches: None) -> None:
    # One input object shared by every thread, large enough that the calls overlap.
    rows = b",".join(b'{"id":%d,"v":"%s"}' % (i, b"y" * (i % 40)) for i in range(60000))
    document = b'{"rows":[' + rows + b"]}"

    expected = tarnwell.canonicalize(document)
    results: list[bytes] = []

    def worker() -> None:
        for _ in range(3):
            results.append(tarnwell.canonicalize(document))

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert len(results) == 3 * THREADS
    assert all(r == expected for r in results)
