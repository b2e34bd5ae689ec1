"""The audit's store: one SQLite file in WAL mode, written by one writer, the driver.

Two tables: `runs`, one row per audit run, and `results`, one row per file
and run. A run is finished when its `ended_at` is set; an unfinished run with
the same registry, revision, settings and sources is resumed by the next
`audit run`. Each batch of results is one transaction, so a killed driver
loses at most the batches it had not written, and `UNIQUE (run, path)` keeps
every file to one row per run whatever happens. The schema's version is
SQLite's `user_version`; docs/audit.md describes every column.
"""

from __future__ import annotations

import json
import sqlite3
import time
from dataclasses import dataclass
from typing import Any, Iterable, Iterator, Sequence

SCHEMA_VERSION = 1

SCHEMA = """
CREATE TABLE runs (
    id INTEGER PRIMARY KEY,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    registry_digest TEXT NOT NULL,
    revision TEXT NOT NULL,
    settings TEXT NOT NULL,
    settings_digest TEXT NOT NULL,
    sources TEXT NOT NULL,
    engine TEXT NOT NULL,
    files INTEGER,
    verified INTEGER,
    reused INTEGER
);
CREATE INDEX runs_key ON runs (registry_digest, revision, settings_digest);
CREATE TABLE results (
    id INTEGER PRIMARY KEY,
    run INTEGER NOT NULL REFERENCES runs (id),
    path TEXT NOT NULL,
    sha256 TEXT,
    size INTEGER,
    package_id TEXT,
    protocol TEXT,
    outcome TEXT NOT NULL,
    code TEXT,
    detail TEXT,
    decision TEXT,
    stated_decision TEXT,
    tenant TEXT,
    claim TEXT,
    contract TEXT,
    signers TEXT,
    signer_count INTEGER,
    accepted INTEGER,
    verdict TEXT,
    verified_at TEXT NOT NULL,
    duration REAL NOT NULL,
    verified_in INTEGER NOT NULL,
    UNIQUE (run, path)
);
CREATE INDEX results_path ON results (path);
"""

# The columns a worker fills, in the order of a `Record`.
RECORD_COLUMNS = (
    "path", "sha256", "size", "package_id", "protocol", "outcome", "code", "detail", "decision",
    "stated_decision", "tenant", "claim", "contract", "signers", "signer_count", "accepted", "verdict",
    "verified_at", "duration",
)
# What `diff` compares.
COMPARED = ("outcome", "decision", "accepted")


class StoreError(Exception):
    """The store cannot be used: not an audit store, a newer schema, an unknown run."""


def now() -> str:
    """The time as the store writes it: UTC, ISO 8601, to the microsecond."""
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t % 1 * 1e6):06d}Z"


@dataclass(frozen=True)
class Run:
    id: int
    started_at: str
    ended_at: str | None
    registry_digest: str
    revision: str
    settings: dict[str, Any]
    settings_digest: str
    sources: list[str]
    engine: str
    files: int | None
    verified: int | None
    reused: int | None

    @classmethod
    def from_row(cls, row: Sequence[Any]) -> Run:
        values = list(row)
        values[5] = json.loads(values[5])
        values[7] = json.loads(values[7])
        return cls(*values)


RUN_COLUMNS = ("id", "started_at", "ended_at", "registry_digest", "revision", "settings", "settings_digest",
               "sources", "engine", "files", "verified", "reused")


class Store:
    """An open audit store. Not shared between threads or processes: the driver alone writes."""

    def __init__(self, path: str, create: bool = True) -> None:
        self.path = path
        if not create:
            # Opening read-write without creating: a mistyped --db is an error, not an empty store.
            uri = "file:" + path.replace("?", "%3f").replace("#", "%23") + "?mode=rw"
            try:
                self.db = sqlite3.connect(uri, uri=True, isolation_level=None)
            except sqlite3.OperationalError as e:
                raise StoreError(f"{path}: {e}") from None
        else:
            try:
                self.db = sqlite3.connect(path, isolation_level=None)
            except sqlite3.OperationalError as e:
                raise StoreError(f"{path}: {e}") from None
        try:
            self.db.execute("PRAGMA busy_timeout = 10000")
            self.db.execute("PRAGMA journal_mode = WAL")
            # In WAL mode a process killed at any moment loses no committed
            # transaction at this level; only a power cut may take the last ones.
            self.db.execute("PRAGMA synchronous = NORMAL")
            self.db.execute("PRAGMA foreign_keys = ON")
            self._schema(create)
        except sqlite3.DatabaseError as e:
            self.db.close()
            raise StoreError(f"{path}: not an audit store ({e})") from None

    def _schema(self, create: bool) -> None:
        version = self.db.execute("PRAGMA user_version").fetchone()[0]
        tables = {r[0] for r in self.db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if version == 0 and not tables:
            if not create:
                raise StoreError(f"{self.path}: an empty file, not an audit store")
            # One transaction: a store is made whole or not at all.
            self.db.executescript(f"BEGIN IMMEDIATE; {SCHEMA} PRAGMA user_version = {SCHEMA_VERSION}; COMMIT;")
            return
        if version > SCHEMA_VERSION:
            raise StoreError(f"{self.path}: written by a newer tarnwell (schema {version}; this one reads {SCHEMA_VERSION})")
        if version < 1 or not {"runs", "results"} <= tables:
            raise StoreError(f"{self.path}: not an audit store")
        # Later schema versions migrate from here, one version at a time.

    def close(self) -> None:
        self.db.close()

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # Runs.

    def runs(self) -> list[Run]:
        rows = self.db.execute(f"SELECT {', '.join(RUN_COLUMNS)} FROM runs ORDER BY id")
        return [Run.from_row(r) for r in rows]

    def run(self, ident: int | None = None) -> Run:
        """A run by number; without one, the latest."""
        if ident is None:
            row = self.db.execute(f"SELECT {', '.join(RUN_COLUMNS)} FROM runs ORDER BY id DESC LIMIT 1").fetchone()
            if row is None:
                raise StoreError(f"{self.path}: no run recorded yet")
        else:
            row = self.db.execute(f"SELECT {', '.join(RUN_COLUMNS)} FROM runs WHERE id = ?", (ident,)).fetchone()
            if row is None:
                raise StoreError(f"{self.path}: no run {ident}")
        return Run.from_row(row)

    def unfinished(self, registry_digest: str, revision: str, settings_digest: str, sources: list[str]) -> Run | None:
        """The latest unfinished run of exactly these settings and sources: the one a re-run resumes."""
        row = self.db.execute(
            f"SELECT {', '.join(RUN_COLUMNS)} FROM runs WHERE ended_at IS NULL AND registry_digest = ? "
            "AND revision = ? AND settings_digest = ? AND sources = ? ORDER BY id DESC LIMIT 1",
            (registry_digest, revision, settings_digest, json.dumps(sources)),
        ).fetchone()
        return None if row is None else Run.from_row(row)

    def start(self, registry_digest: str, revision: str, settings: dict[str, Any], settings_digest: str,
              sources: list[str], engine: str) -> Run:
        cur = self.db.execute(
            "INSERT INTO runs (started_at, registry_digest, revision, settings, settings_digest, sources, engine) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            (now(), registry_digest, revision, json.dumps(settings, sort_keys=True), settings_digest,
             json.dumps(sources), engine),
        )
        assert cur.lastrowid is not None
        return self.run(cur.lastrowid)

    def finish(self, run: int, files: int) -> None:
        verified, reused = self.db.execute(
            "SELECT coalesce(sum(verified_in = run), 0), coalesce(sum(verified_in != run), 0) "
            "FROM results WHERE run = ?", (run,)).fetchone()
        self.db.execute("UPDATE runs SET ended_at = ?, files = ?, verified = ?, reused = ? WHERE id = ?",
                        (now(), files, verified, reused, run))

    # Results.

    def done_paths(self, run: int) -> set[str]:
        """The paths this run has recorded already (a resumed run skips them)."""
        return {r[0] for r in self.db.execute("SELECT path FROM results WHERE run = ?", (run,))}

    def known(self, run: Run, paths: Sequence[str]) -> dict[str, tuple[int, str]]:
        """For each path, the latest result under this run's registry, revision and settings that a
        file of the same content may take over: path -> (result id, SHA-256). Errors are never taken
        over (the file may be readable now), nor are files without a digest."""
        out: dict[str, tuple[int, str]] = {}
        for i in range(0, len(paths), 500):
            chunk = paths[i:i + 500]
            rows = self.db.execute(
                "SELECT r.path, r.id, r.sha256 FROM results r JOIN runs u ON u.id = r.run "
                "WHERE u.registry_digest = ? AND u.revision = ? AND u.settings_digest = ? AND r.run != ? "
                f"AND r.outcome != 'error' AND r.sha256 IS NOT NULL AND r.path IN ({', '.join('?' * len(chunk))}) "
                "ORDER BY r.id",
                (run.registry_digest, run.revision, run.settings_digest, run.id, *chunk),
            )
            for path, ident, sha in rows:
                out[path] = (ident, sha)
        return out

    def record(self, run: int, records: Iterable[Sequence[Any]], reused: Iterable[tuple[str, int]]) -> int:
        """One batch, in one transaction: new results, and (path, result id) of earlier results taken
        over unchanged. A path this run has already recorded is left as it is. Returns the rows added."""
        added = 0
        self.db.execute("BEGIN IMMEDIATE")
        try:
            columns = ", ".join(RECORD_COLUMNS)
            marks = ", ".join("?" * len(RECORD_COLUMNS))
            for r in records:
                cur = self.db.execute(
                    f"INSERT OR IGNORE INTO results (run, {columns}, verified_in) VALUES (?, {marks}, ?)",
                    (run, *r, run))
                added += cur.rowcount
            others = ", ".join(c for c in RECORD_COLUMNS if c != "path")
            for path, ident in reused:
                cur = self.db.execute(
                    f"INSERT OR IGNORE INTO results (run, path, {others}, verified_in) "
                    f"SELECT ?, ?, {others}, verified_in FROM results WHERE id = ?", (run, path, ident))
                added += cur.rowcount
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        return added

    def results(self, run: int, columns: Sequence[str] = RECORD_COLUMNS) -> Iterator[tuple[Any, ...]]:
        return iter(self.db.execute(f"SELECT {', '.join(columns)} FROM results WHERE run = ? ORDER BY path", (run,)))
