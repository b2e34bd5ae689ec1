"""Plain Edwards-curve arithmetic for crafting hostile keys and signatures.

Slow and variable-time: for tests only. Points are extended coordinates.
"""

from __future__ import annotations

import hashlib

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)

Point = tuple[int, int, int, int]
IDENTITY: Point = (0, 1, 1, 0)


def add(a: Point, b: Point) -> Point:
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    aa = (y1 - x1) * (y2 - x2) % P
    bb = (y1 + x1) * (y2 + x2) % P
    c = 2 * t1 * t2 * D % P
    dd = 2 * z1 * z2 % P
    e, f, g, h = bb - aa, dd - c, dd + c, bb + aa
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def mul(k: int, a: Point) -> Point:
    out = IDENTITY
    while k:
        if k & 1:
            out = add(out, a)
        a = add(a, a)
        k >>= 1
    return out


def neg(a: Point) -> Point:
    x, y, z, t = a
    return (-x % P, y, z, -t % P)


def x_for(y: int, sign: int) -> int | None:
    """The x with the given sign bit for y, or None when y has no x."""
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x2 = u * pow(v, P - 2, P) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P:
        return None
    if x & 1 != sign:
        x = P - x
    return x


def decode(s: bytes) -> Point | None:
    """RFC 8032 decoding: refuses y >= p and x = 0 with the sign bit set."""
    n = int.from_bytes(s, "little")
    y, sign = n & ((1 << 255) - 1), n >> 255
    if y >= P:
        return None
    x = x_for(y, sign)
    return None if x is None else (x, y, 1, x * y % P)


def encode(a: Point) -> bytes:
    x, y, z, _ = a
    zi = pow(z, P - 2, P)
    x, y = x * zi % P, y * zi % P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


G: Point = decode((4 * pow(5, P - 2, P) % P).to_bytes(32, "little"))  # type: ignore[assignment]


def is_small_order(a: Point) -> bool:
    return encode(mul(8, a)) == encode(IDENTITY)


def torsion_generator() -> Point:
    """A point of order 8: the torsion part [L]P of some curve point P."""
    for y in range(2, 1000):
        for sign in (0, 1):
            pt = decode((y | sign << 255).to_bytes(32, "little"))
            if pt is None:
                continue
            t = mul(L, pt)
            if encode(mul(4, t)) != encode(IDENTITY):
                return t
    raise AssertionError("no point of order 8 found")


def small_order_points() -> list[bytes]:
    """The canonical encodings of the eight points of order dividing 8."""
    t = torsion_generator()
    return sorted({encode(mul(i, t)) for i in range(8)})


def scalar(seed: bytes) -> int:
    h = bytearray(hashlib.sha512(seed).digest()[:32])
    h[0] &= 248
    h[31] &= 127
    h[31] |= 64
    return int.from_bytes(h, "little")


def hram(r: bytes, a: bytes, message: bytes) -> int:
    return int.from_bytes(hashlib.sha512(r + a + message).digest(), "little") % L


def torsion_multiples() -> list[bytes]:
    """The eight small-order points as [i]T for i = 0..7, T of order 8: the
    index tells which multiple of T a forgery must cancel."""
    t = torsion_generator()
    return [encode(mul(i, t)) for i in range(8)]


def mixed_order_key(seed: bytes) -> tuple[int, bytes]:
    """A secret scalar a and the encoding of [a]B + T, T of order 8."""
    a = scalar(seed)
    return a, encode(add(mul(a, G), torsion_generator()))
