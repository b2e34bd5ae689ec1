"""The audit's worker side: read a file, hash it, verify it, judge it, and say it as one record.

`examine_batch(settings, batch)` is the one function the driver sends to an
executor. `settings` is the run's `Settings` (the registry's bytes, verify's
options, the policy), pickled small; each worker process loads the registry
from it once and keeps it (`_examiners`), whatever engine runs the task.
A batch is a list of (path, known) pairs, `known` being the SHA-256 of an
earlier result under the same registry, revision and settings that this run
may take over; a file that still has that digest is not verified again.

Nothing here raises for a file: a file that cannot be read, is too large or
cannot be examined is a record with outcome "error" and its code.
"""

from __future__ import annotations

import errno
import hashlib
import json
import os
import stat
import time
from dataclasses import dataclass, field
from typing import Any, Sequence

import tarnwell
from tarnwell import NativeError
from tarnwell.files import reason
from tarnwell.policy import Policy, distinct_signers

READER_LIMIT = 33554432  # verify's default byte limit
FILE = "FILE"
ERROR = "error"


@dataclass(frozen=True)
class Settings:
    """What every file of a run is verified with. Pickles as bytes and plain values."""

    registry: bytes | None = None  # the trust registry's text, or None to verify without one
    options: dict[str, Any] = field(default_factory=dict)  # verify's keyword arguments but trust and record
    policy: Policy = Policy()

    @property
    def read_limit(self) -> int:
        limit = self.options.get("max_bytes")
        return READER_LIMIT if limit is None else int(limit)

    @property
    def key(self) -> str:
        """What tells one run's settings from another's, for a worker's cache."""
        h = hashlib.sha256(self.registry or b"")
        h.update(json.dumps([self.options, self.policy.decision, self.policy.signers], sort_keys=True).encode())
        return h.hexdigest()


def utc_now() -> str:
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t % 1 * 1e6):06d}Z"


class Examiner:
    """One run's verifier in one process: the registry loaded once."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        registry = None if settings.registry is None else tarnwell.TrustRegistry(settings.registry)
        self.verify = registry.verify if registry is not None else tarnwell.verify

    def examine(self, path: str, known: str | None = None) -> tuple[Any, ...]:
        """A record (the store's RECORD_COLUMNS), or ("reused", path) when the file still has the digest `known`."""
        started = time.perf_counter()
        s = self.settings
        try:
            data, size = read_bounded(path, s.read_limit)
        except OSError as e:
            return error(path, None, None, FILE, reason(e), started, s.policy)
        whole = len(data) <= s.read_limit
        sha = hashlib.sha256(data).hexdigest() if whole else None  # never the digest of a cut text
        if known is not None and sha == known:
            return ("reused", path)
        try:
            text = self.verify(data, **s.options)
        except NativeError as e:
            return error(path, sha, size, str(e.args[0]), str(e.args[1]), started, s.policy)
        return record(path, sha, size, text, s.policy, started)

    def batch(self, items: Sequence[tuple[str, str | None]]) -> list[tuple[Any, ...]]:
        return [self.examine(path, known) for path, known in items]


_examiners: dict[str, Examiner] = {}


def examiner(settings: Settings | str) -> Examiner:
    """This process's examiner for the settings (or their key, after `start` ran in this process)."""
    if isinstance(settings, str):
        return _examiners[settings]
    found = _examiners.get(settings.key)
    if found is None:
        _examiners.clear()  # one run at a time per process: drop the registry of an earlier one
        found = _examiners[settings.key] = Examiner(settings)
    return found


def start(settings: Settings) -> None:
    """A process pool's initializer: the registry is loaded before the first batch arrives."""
    examiner(settings)


def examine_batch(settings: Settings | str, items: Sequence[tuple[str, str | None]]) -> list[tuple[Any, ...]]:
    """The task an executor runs: one batch, one record (or "reused" mark) per file, in order."""
    return examiner(settings).batch(items)


def record(path: str, sha: str | None, size: int, text: str, policy: Policy, started: float) -> tuple[Any, ...]:
    report = json.loads(text)
    outcome = report.get("outcome")
    accepted, verdict = judged(policy, report)
    if outcome == "refused":
        refusal = report.get("refusal") or {}
        return (path, sha, size, None, None, "refused", refusal.get("code"), refusal.get("detail"), None, None,
                None, None, None, None, None, accepted, verdict, utc_now(), time.perf_counter() - started)
    decided = (report.get("properties") or {}).get("decisionReproduced") or {}
    stated = report.get("stated") or {}
    signers = distinct_signers(report)
    return (
        path, sha, size, report.get("packageId"), report.get("protocol"), outcome, None, None,
        decided.get("decision") if decided.get("status") == "established" else None,
        stated.get("recordedDecision") or None, report.get("tenant"), report.get("claim"),
        stated.get("contractReference"), json.dumps(signers), len(signers), accepted, verdict,
        utc_now(), time.perf_counter() - started,
    )


def error(path: str, sha: str | None, size: int | None, code: str, detail: str, started: float,
          policy: Policy) -> tuple[Any, ...]:
    accepted, verdict = (0, f"not accepted: not verified ({code})") if policy.given else (None, None)
    return (path, sha, size, None, None, ERROR, code, detail, None, None, None, None, None, None, None,
            accepted, verdict, utc_now(), time.perf_counter() - started)


def judged(policy: Policy, report: dict[str, Any]) -> tuple[int | None, str | None]:
    if not policy.given:
        return None, None
    verdict = policy.judge(report)
    return int(verdict.accepted), str(verdict)


def read_bounded(path: str, limit: int) -> tuple[bytes, int]:
    """At most limit + 1 bytes of a file, and its size: a local path, or an fsspec URL."""
    most = limit + 1
    if "://" in path:
        import fsspec  # type: ignore[import-untyped]

        with fsspec.open(path, "rb") as f:
            data = f.read(most)
            size = getattr(f, "size", None)
        return data, size if isinstance(size, int) else len(data)
    # Opened without waiting: a named pipe among the files must not hold a worker for ever.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    with open(fd, "rb") as f:
        info = os.fstat(fd)
        if stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(path)
        if not stat.S_ISREG(info.st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        chunks, got = [], 0
        while got < most:
            chunk = f.read(min(1 << 20, most - got))
            if not chunk:
                break
            chunks.append(chunk)
            got += len(chunk)
        data = b"".join(chunks)
        return data, info.st_size

