"""Bulk audit: re-verify an archive of packages into an embedded store (docs/audit.md).

`run` verifies every file of its sources under one registry, policy and set
of options, on this machine (a process pool) or on a Dask cluster, and
records one row per file in a SQLite store; a run killed at any moment is
resumed by running it again, and a file whose content was already verified
under the same registry, revision and settings is taken over, not verified
again. `report` counts a run's results, `diff` lists the files whose outcome,
decision or verdict changed between two runs, `export` writes the store as
Parquet.

The package needs nothing beyond the standard library for local runs;
Dask, fsspec (URL sources) and pyarrow (export) come with
`pip install 'tarnwell[audit]'` and are imported only when used.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import json
import os
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import tarnwell
from tarnwell.audit import sources as _sources
from tarnwell.audit.driver import Totals, drive
from tarnwell.audit.engines import DaskEngine, Engine, EngineError, ExecutorEngine, Inline, LocalPool
from tarnwell.audit.examine import Settings
from tarnwell.audit.report import Change, diff, export, report
from tarnwell.audit.sources import SourceError
from tarnwell.audit.store import SCHEMA_VERSION, Run, Store, StoreError
from tarnwell.policy import Policy

__all__ = [
    "run", "report", "diff", "export", "Outcome", "Change", "Store", "Run", "Policy",
    "StoreError", "SourceError", "EngineError", "SCHEMA_VERSION", "revision",
]

# verify's options an audit may set for every file.
OPTIONS = ("protocol", "expect_tenant", "expect_contract", "expect_claim", "max_bytes")


@dataclass(frozen=True)
class Outcome:
    """What `run` did: the run's row (finished) and the counts of this invocation."""

    run: Run
    totals: Totals
    resumed: bool


def revision() -> str:
    """The verifier this package runs, as the store records it (results are reused only under the same one)."""
    return str(json.loads(tarnwell.build_info())["verifier"])


def registry_bytes(trust: bytes | tarnwell.TrustRegistry | None) -> bytes | None:
    if trust is None or isinstance(trust, bytes):
        return trust
    if isinstance(trust, tarnwell.TrustRegistry):
        return bytes(trust.__reduce__()[1][0])
    raise TypeError(f"trust is the registry's bytes or a TrustRegistry, not {type(trust).__name__}")


def run(
    sources: Sequence[str],
    *,
    db: str,
    trust: bytes | tarnwell.TrustRegistry | None = None,
    policy: Policy | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    dask_local: int | None = None,
    executor: concurrent.futures.Executor | None = None,
    force: bool = False,
    batch_size: int | None = None,
    progress: Callable[[int, int], None] | None = None,
    **options: Any,
) -> Outcome:
    """Audits the files of `sources` into the store `db`, resuming an unfinished run of the same settings.

    Arguments:
        sources: files, folders (every *.json below), glob patterns, fsspec URLs.
        db: the SQLite file (made when missing).
        trust: the trust registry (its bytes, or a TrustRegistry); without
            one every package is at best "incomplete".
        policy: the acceptance policy each report is judged by.
        workers: local worker processes (default: the cores available; 1
            runs in this process). Or `scheduler` (a Dask scheduler's
            address), `dask_local` (a LocalCluster of that many worker
            processes), or `executor` (any concurrent.futures.Executor whose
            tasks can import tarnwell; `workers` then says how many run at once).
        force: verify every file again, taking nothing over from earlier runs.
        batch_size: files per task (default: about eight batches per worker, at most 64).
        progress: called as progress(done, total) after each batch.
        options: verify's protocol, expect_tenant, expect_contract,
            expect_claim, max_bytes, for every file.

    Raises:
        NativeError: a registry or an option the module refuses, before any file is read.
        StoreError, SourceError, EngineError.
    """
    unknown = set(options) - set(OPTIONS)
    if unknown:
        raise TypeError(f"run() got unexpected keyword arguments: {', '.join(sorted(unknown))}")
    if sum(x is not None for x in (scheduler, dask_local, executor)) > 1 or (workers is not None and (scheduler or dask_local)):
        raise ValueError("choose one engine: workers, scheduler, dask_local or executor")
    options = {k: v for k, v in options.items() if v is not None}
    policy = policy or Policy()
    settings = Settings(registry_bytes(trust), options, policy)
    loaded = None if settings.registry is None else tarnwell.TrustRegistry(settings.registry)
    # The module checks every option before it reads a package byte: wrong ones are raised once, here.
    (loaded.verify if loaded is not None else tarnwell.verify)(b"", **options)
    registry_digest = loaded.digest if loaded is not None else "none"
    described = {"options": options, "policy": {"decision": policy.decision, "signers": policy.signers},
                 "registry": loaded is not None}
    settings_digest = hashlib.sha256(json.dumps(described, sort_keys=True).encode()).hexdigest()
    normal = [_sources.normal(s) for s in sources]
    paths = list(_sources.files(sources))
    engine = make_engine(settings, workers, scheduler, dask_local, executor)
    with engine, Store(db) as store:
        current = None if force else store.unfinished(registry_digest, revision(), settings_digest, normal)
        resumed = current is not None
        if current is None:
            current = store.start(registry_digest, revision(), described, settings_digest, normal, engine.name)
        done = 0

        def step(n: int) -> None:
            nonlocal done
            done += n
            if progress is not None:
                progress(done, len(paths))

        totals = drive(store, current, paths, engine, force=force, per_batch=batch_size, step=step)
        store.finish(current.id, len(paths))
        return Outcome(store.run(current.id), totals, resumed)


def make_engine(settings: Settings, workers: int | None, scheduler: str | None, dask_local: int | None,
                executor: concurrent.futures.Executor | None) -> Engine:
    if executor is not None:
        return ExecutorEngine(settings, executor, workers or 1)
    if scheduler is not None or dask_local is not None:
        if dask_local is not None and dask_local < 1:
            raise ValueError("dask_local is a number of worker processes, 1 or more")
        return DaskEngine(settings, scheduler, dask_local)
    if workers is None:
        workers = cores()
    if workers < 1:
        raise ValueError("workers is a number of processes, 1 or more")
    return Inline(settings) if workers == 1 else LocalPool(settings, workers)


def cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
