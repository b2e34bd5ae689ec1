"""Distinct strings that all share one value of libstdc++'s std::hash.

std::hash of a byte string on 64-bit libstdc++ is _Hash_bytes with the fixed
seed 0xc70f6907: per 8-byte block h = (h ^ mix(block)) * M with
mix(x) = shift_mix(x * M) * M, where M is odd (so invertible modulo 2**64) and
shift_mix(x) = x ^ (x >> 47) is its own inverse. Every step can therefore be
run backwards: from a state s and a free first block a, the second block b
that leads to any chosen state t is mix^-1((t * M^-1) ^ step(s, a)). Tried
with random printable blocks a until b is printable too (one try in about
3,300), each stage gives `width` two-block pieces from s to t; strings made
of one piece per stage all collide, width**stages of them.
"""

from __future__ import annotations

import itertools
import random

MASK = (1 << 64) - 1
M = 0xC6A4A7935BD1E995
M_INV = pow(M, -1, 1 << 64)
SEED = 0xC70F6907
# Printable ASCII but the two characters JSON would escape.
ALLOWED = frozenset(range(0x20, 0x7F)) - {ord('"'), ord("\\")}
ALPHABET = sorted(ALLOWED)


def shift_mix(x: int) -> int:
    return x ^ (x >> 47)


def mix(block: int) -> int:
    return (shift_mix((block * M) & MASK) * M) & MASK


def unmix(y: int) -> int:
    return (shift_mix((y * M_INV) & MASK) * M_INV) & MASK


def step(h: int, block: int) -> int:
    return ((h ^ mix(block)) * M) & MASK


def stdlib_hash(data: bytes) -> int:
    """libstdc++'s _Hash_bytes(data, len(data), 0xc70f6907) on 64-bit targets."""
    n = len(data)
    h = SEED ^ ((n * M) & MASK)
    whole = n & ~7
    for i in range(0, whole, 8):
        h = step(h, int.from_bytes(data[i : i + 8], "little"))
    if n & 7:
        h = ((h ^ int.from_bytes(data[whole:], "little")) * M) & MASK
    h = (shift_mix(h) * M) & MASK
    return shift_mix(h)


def colliding(count: int, stages: int = 3, seed: int = 1) -> list[str]:
    """count distinct printable ASCII strings of 16 * stages characters, one hash."""
    width = 2
    while width**stages < count:
        width += 1
    rng = random.Random(seed)
    state = SEED ^ ((16 * stages * M) & MASK)
    pieces = []
    for _ in range(stages):
        target, found, seen = rng.getrandbits(64), [], set()
        while len(found) < width:
            a = bytes(rng.choices(ALPHABET, k=8))
            b = unmix(((target * M_INV) & MASK) ^ step(state, int.from_bytes(a, "little"))).to_bytes(8, "little")
            if all(c in ALLOWED for c in b) and a not in seen:
                seen.add(a)
                found.append((a + b).decode())
        pieces.append(found)
        state = target
    return ["".join(p) for p in itertools.islice(itertools.product(*pieces), count)]


def ordinary(count: int, length: int, seed: int = 2) -> list[str]:
    """count distinct printable strings of the same length, hashing apart."""
    rng = random.Random(seed)
    alphabet = "".join(map(chr, ALPHABET))
    return [f"{i:08d}" + "".join(rng.choices(alphabet, k=length - 8)) for i in range(count)]
