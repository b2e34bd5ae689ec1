"""Timing shared by the benchmarks."""

from __future__ import annotations

import time
from typing import Callable


def best(fn: Callable[[], object], rounds: int) -> float:
    """Best seconds per call over rounds, after one warm-up call (the machine
    is shared: the least disturbed round is the closest to the cost itself)."""
    fn()
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)
