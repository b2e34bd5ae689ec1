"""Builders for registries and signed statements, shared by the tests.

Keys and signatures come from the `cryptography` package, and the canonical
text is written here independently of the module, so every fixture is made by
a second implementation of what the module checks.
"""

from __future__ import annotations

import base64
import hashlib
import json
from dataclasses import dataclass, field
from typing import Any

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

STATEMENT_DOMAIN = b"tarnwell:evidence-statement:v1\n"
STATEMENT_PROTOCOL = "tarnwell-evidence-statement-v1"
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")

ISSUER = "6f1b8c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b"
OTHER_ISSUER = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
TENANT = "acme"
SOURCE = "billing"
OBSERVED_AT = "2024-05-01T12:00:00Z"
VALID_FROM = "2024-01-01T00:00:00Z"
STATEMENT_ID = "1e7a9c40-5b2d-4c8e-9f10-2a3b4c5d6e7f"


def canonical(value: Any) -> bytes:
    """Canonical text for the ASCII-keyed documents the tests build."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def seed(n: int) -> bytes:
    """A fixed 32-byte seed per number."""
    return hashlib.sha256(b"tarnwell test seed %d" % n).digest()


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def public_key_raw(seed_bytes: bytes) -> bytes:
    return (
        Ed25519PrivateKey.from_private_bytes(seed_bytes)
        .public_key()
        .public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    )


def public_key_text(seed_bytes: bytes) -> str:
    """The registry spelling, from cryptography's own DER encoder."""
    der = (
        Ed25519PrivateKey.from_private_bytes(seed_bytes)
        .public_key()
        .public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    )
    return b64(der)


def spki_text(raw: bytes) -> str:
    """The registry spelling of any 32 bytes, point or not."""
    return b64(SPKI_PREFIX + raw)


def sign(seed_bytes: bytes, message: bytes) -> str:
    return b64(Ed25519PrivateKey.from_private_bytes(seed_bytes).sign(message))


def wrapped(text: str) -> dict[str, str]:
    return {"value": text}


def sha256_commitment(data: bytes) -> dict[str, str]:
    return {"algorithm": "sha-256", "hex": hashlib.sha256(data).hexdigest()}


@dataclass
class Key:
    """A registry key with the seed that signs for it."""

    n: int = 1
    key_id: str = "k1"
    algorithm: str = "Ed25519"
    issuer: str = ISSUER
    tenant: str = TENANT
    sources: list[str] = field(default_factory=lambda: [SOURCE])
    valid_from: str = VALID_FROM
    valid_until: str | None = None
    revoked_at: str | None = None
    public_key: str | None = None  # default: the seed's spelling
    extra: dict[str, Any] = field(default_factory=dict)

    @property
    def seed(self) -> bytes:
        return seed(self.n)

    def entry(self) -> dict[str, Any]:
        e: dict[str, Any] = {
            "keyId": self.key_id,
            "algorithm": self.algorithm,
            "publicKey": self.public_key if self.public_key is not None else public_key_text(self.seed),
            "issuer": wrapped(self.issuer),
            "tenant": wrapped(self.tenant),
            "sources": list(self.sources),
            "validFrom": wrapped(self.valid_from),
        }
        if self.valid_until is not None:
            e["validUntil"] = wrapped(self.valid_until)
        if self.revoked_at is not None:
            e["revokedAt"] = wrapped(self.revoked_at)
        e.update(self.extra)
        return e


def registry(*keys: Key | dict[str, Any]) -> bytes:
    entries = [k.entry() if isinstance(k, Key) else k for k in keys]
    return json.dumps({"keys": entries}).encode()


def statement(**overrides: Any) -> dict[str, Any]:
    """A statement value (what goes into the `statement` member)."""
    body = overrides.pop("body", {"amount": 12})
    s: dict[str, Any] = {
        "chain": None,
        "id": wrapped(STATEMENT_ID),
        "issuer": wrapped(ISSUER),
        "kind": {"ApiResponse": {}},
        "observedAt": wrapped(OBSERVED_AT),
        "payload": sha256_commitment(canonical(body)),
        "protocol": STATEMENT_PROTOCOL,
        "source": {"observationId": "obs-1", "system": SOURCE},
        "subject": {"key": "order-42", "kind": "order", "system": "shop"},
        "tenant": wrapped(TENANT),
    }
    s.update(overrides)
    return s


def signing_input(statement_value: Any) -> bytes:
    return STATEMENT_DOMAIN + canonical(statement_value)


def signed(
    statement_value: Any | None = None,
    key: Key | None = None,
    *,
    key_id: str | None = None,
    scheme: str = "Ed25519",
    encoded: str | None = None,
) -> dict[str, Any]:
    """The signed envelope {signature, statement}, signed with key's seed."""
    value = statement() if statement_value is None else statement_value
    key = key or Key()
    return {
        "signature": {
            "encoded": encoded if encoded is not None else sign(key.seed, signing_input(value)),
            "keyId": key.key_id if key_id is None else key_id,
            "scheme": scheme,
        },
        "statement": value,
    }


def text(value: Any) -> bytes:
    return json.dumps(value).encode()


def statement_digest(statement_value: Any) -> str:
    """The statement digest: SHA-256 of the canonical text of the `statement` value."""
    return hashlib.sha256(canonical(statement_value)).hexdigest()


def uuid(n: int) -> str:
    """A fixed lowercase UUID per number; ascending n gives ascending text."""
    h = "%032x" % n
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def chain(stream: str, sequence: int, previous: str | None = None) -> dict[str, Any]:
    """A chain link naming the previous step's digest (hex), or none."""
    return {
        "previous": None if previous is None else {"algorithm": "sha-256", "hex": previous},
        "sequence": sequence,
        "stream": stream,
    }


def stream_steps(
    first: int,
    count: int,
    *,
    previous: str | None = None,
    stream: str = "orders",
    key: Key | None = None,
    **overrides: Any,
) -> list[dict[str, Any]]:
    """Signed statements for steps first .. first+count-1 of one stream, each
    naming the digest of the one before it (the first names `previous`)."""
    out = []
    for sequence in range(first, first + count):
        value = statement(id=wrapped(uuid(0xC000 + sequence)), chain=chain(stream, sequence, previous), **overrides)
        out.append(signed(value, key))
        previous = statement_digest(value)
    return out


def evidence(statement_value: Any, body: Any = None, key: Key | None = None) -> dict[str, Any]:
    """An evidence entry {statement, body}; body defaults to the one statement() commits to."""
    return {"statement": signed(statement_value, key), "body": {"amount": 12} if body is None else body}
