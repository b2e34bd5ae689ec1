"""Timing shared by the benchmarks."""

from __future__ import annotations

import subprocess
import sys
import time
from typing import Callable


# The start of a probe script run in a fresh process: measure(call) gives the
# peak resident memory of one call beyond what the process held before it
# (the input included; the high-water mark is reset just before the call),
# the call's time and its result.
PEAK_PRELUDE = r"""
import sys, time
def _status(name):
    for line in open("/proc/self/status"):
        if line.startswith(name + ":"):
            return int(line.split()[1]) * 1024
def measure(call):
    before = _status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    t = time.perf_counter()
    out = call()
    t = time.perf_counter() - t
    return _status("VmHWM") - before, t, out
"""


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


# A fixed loop in one process, then in two processes at once: the machine's
# own two-process speed-up, beside which a two-worker figure is read.
_LOOPS = """
import time
from concurrent.futures import ProcessPoolExecutor
def spin(n):
    x = 0
    for i in range(n):
        x += i
    return x
with ProcessPoolExecutor(2) as pool:
    list(pool.map(spin, [1, 1]))
    t = time.perf_counter()
    spin(3_000_000)
    one = time.perf_counter() - t
    t = time.perf_counter()
    list(pool.map(spin, [3_000_000] * 2))
    print(one, time.perf_counter() - t)
"""


def machine_loops() -> tuple[float, float]:
    """Seconds for the loop in one process, then for two loops in two processes
    (in a fresh interpreter); 2 * one / two is the machine's speed-up."""
    out = subprocess.run([sys.executable, "-c", _LOOPS], capture_output=True, check=True).stdout.split()
    return float(out[0]), float(out[1])
