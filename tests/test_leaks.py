"""Every function, called many times with valid and invalid input (results,
NativeError and TypeError alike), leaves memory and live objects where they
were: Python allocations (traced), the C heap (malloc's own count, where
the allocator reports it) and resident memory."""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import os
import sys
import tracemalloc
from typing import Any, Callable

import pytest

import call_table
from call_table import CALLS, outcome

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
WARM_UP = 30
CALLS_MEASURED = 400


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _mallinfo2() -> Callable[[], int] | None:
    """Bytes the C heap has handed out and not taken back (glibc), else None."""
    if SANITIZED:  # the sanitizer's allocator does not keep these counts
        return None
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        f = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    f.restype = _Mallinfo2

    def in_use() -> int:
        info = f()
        return int(info.uordblks + info.hblkhd)

    return in_use


HEAP_IN_USE = _mallinfo2()


def resident() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# The objects the calls are given: a reference taken and never given back
# shows in their counts even when it costs no memory.
ARGUMENTS = {name: value for name, value in vars(call_table).items()
             if name.isupper() and isinstance(value, (bytes, str))}


def references() -> dict[str, int]:
    return {name: sys.getrefcount(value) for name, value in ARGUMENTS.items()}


def repeat(thunk: Callable[[], Any], n: int) -> None:
    for _ in range(n):
        outcome(thunk)


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("name", list(CALLS))
def test_repeated_calls_leave_nothing_behind(name: str) -> None:
    thunk = CALLS[name]
    repeat(thunk, WARM_UP)
    gc.collect()
    objects = len(gc.get_objects())
    heap = HEAP_IN_USE() if HEAP_IN_USE else 0
    rss = resident()
    refs = references()
    tracemalloc.start()
    try:
        # Whatever a call first allocates while tracing is on settles here.
        repeat(thunk, WARM_UP)
        gc.collect()
        traced_before = tracemalloc.get_traced_memory()[0]
        repeat(thunk, CALLS_MEASURED)
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0] - traced_before
    finally:
        tracemalloc.stop()
    # A result, an exception or an argument kept per call would grow these
    # by CALLS_MEASURED times its size; a cache settles during the warm-up.
    assert references() == refs
    assert len(gc.get_objects()) - objects < 20
    assert traced < 16 * 1024, f"{traced} bytes of Python objects kept over {CALLS_MEASURED} calls"
    if HEAP_IN_USE:
        grown = HEAP_IN_USE() - heap
        assert grown < 64 * 1024, f"C heap grew by {grown} bytes over {CALLS_MEASURED} calls"
    if not SANITIZED:  # the sanitizer holds freed memory in quarantine
        grown = resident() - rss
        assert grown < 4 * 1024 * 1024, f"resident memory grew by {grown} bytes over {CALLS_MEASURED} calls"


def test_a_leak_would_be_seen() -> None:
    # The measures above catch a kept result of the size the calls return.
    kept: list[bytes] = []
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        repeat(lambda: kept.append(bytes(200)), CALLS_MEASURED)
        traced = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert traced >= 16 * 1024
