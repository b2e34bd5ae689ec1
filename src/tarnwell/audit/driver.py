"""The audit's driver: batches of paths out to an executor, records back into the store.

Written against `concurrent.futures.Executor` and nothing else, so any engine
that offers one runs an audit: the local process pool, the in-process one,
Dask's `Client.get_executor()` (engines.py). A bounded number of batches is in
flight at a time; as each comes back, its records are written in one
transaction by this process alone. A batch whose task fails (its worker died,
the pool broke) is sent once more, on a renewed executor when the old one is
broken; failing again, each of its files is recorded as an error
"WORKER_LOST".
"""

from __future__ import annotations

import concurrent.futures
from dataclasses import dataclass
from typing import Any, Callable, Sequence

from tarnwell.audit.engines import Engine
from tarnwell.audit.examine import ERROR, examine_batch, utc_now
from tarnwell.audit.store import Run, Store

WORKER_LOST = "WORKER_LOST"
MOST_PER_BATCH = 64


@dataclass
class Totals:
    """What one `drive` did."""

    files: int = 0  # the run's files
    already: int = 0  # recorded by this run before (a resumed run)
    verified: int = 0  # examined now
    reused: int = 0  # taken over from an earlier run
    errors: int = 0  # examined now with outcome "error"
    retried: int = 0  # batches sent again after their task failed
    lost: int = 0  # batches whose task failed twice, their files recorded as errors


def batch_size(files: int, workers: int) -> int:
    """About eight batches per worker, so that the last ones end close together, of at most 64 files."""
    return max(1, min(MOST_PER_BATCH, -(-files // (max(1, workers) * 8))))


def drive(store: Store, run: Run, paths: Sequence[str], engine: Engine, *, force: bool = False,
          per_batch: int | None = None, step: Callable[[int], None] | None = None) -> Totals:
    """Examines every path the run has not recorded yet and records it; returns the counts."""
    done = store.done_paths(run.id)
    todo = [p for p in paths if p not in done]
    totals = Totals(files=len(paths), already=len(paths) - len(todo))
    if step is not None and totals.already:
        step(totals.already)
    size = per_batch or batch_size(len(todo), engine.workers)
    groups = [todo[i:i + size] for i in range(0, len(todo), size)]
    window = max(2, 2 * engine.workers)
    policy_given = engine.settings.policy.given
    pending: dict[concurrent.futures.Future[list[tuple[Any, ...]]], tuple[int, int]] = {}  # future -> (group, tries)
    following = 0
    retry: list[tuple[int, int]] = []  # (group, tries so far)

    def send(group: int, tries: int) -> None:
        paths_of = groups[group]
        known = {} if force else store.known(run, paths_of)
        items = [(p, known[p][1] if p in known else None) for p in paths_of]
        try:
            future = engine.executor.submit(examine_batch, engine.settings_ref, items)
        except Exception as e:
            # A worker died after the last answer came back and before this batch went out: the
            # pool refuses it. Failed like a batch of the dead worker's, it is sent again on a new pool.
            if not engine.is_broken(e):
                raise
            future = concurrent.futures.Future()
            future.set_exception(e)
        pending[future] = (group, tries)

    def take(group: int, answers: list[tuple[Any, ...]]) -> None:
        records = [a for a in answers if a[0] != "reused"]
        reused_paths = [a[1] for a in answers if a[0] == "reused"]
        reused = []
        if reused_paths:
            known = store.known(run, reused_paths)
            reused = [(p, known[p][0]) for p in reused_paths]
        store.record(run.id, records, reused)
        totals.verified += len(records)
        totals.errors += sum(1 for r in records if r[5] == ERROR)
        totals.reused += len(reused)
        if step is not None:
            step(len(answers))

    try:
        while following < len(groups) or pending:
            while following < len(groups) and len(pending) < window:
                send(following, 1)
                following += 1
            finished, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            broken = False
            for future in finished:
                group, tries = pending.pop(future)
                try:
                    answers = future.result()
                except Exception as e:  # the worker died, the pool broke, the task could not run
                    broken = broken or engine.is_broken(e)
                    if tries < 2:
                        retry.append((group, tries + 1))
                        totals.retried += 1
                        continue
                    lost = [lost_record(p, e, policy_given) for p in groups[group]]
                    store.record(run.id, lost, [])
                    totals.verified += len(lost)
                    totals.errors += len(lost)
                    totals.lost += 1
                    if step is not None:
                        step(len(lost))
                    continue
                take(group, answers)
            if broken:
                engine.renew()
                # Batches still pending on the broken executor would fail with it: send them
                # again, as many tries as they had (they did not fail themselves).
                for future, (group, tries) in list(pending.items()):
                    future.cancel()
                    del pending[future]
                    retry.append((group, tries))
            for group, tries in retry:
                send(group, tries)
            retry.clear()
    finally:
        for future in pending:
            future.cancel()
    return totals


def lost_record(path: str, e: BaseException, policy_given: bool) -> tuple[Any, ...]:
    detail = f"the batch holding this file failed twice: {type(e).__name__}: {e}".rstrip(": ")
    accepted, verdict = (0, f"not accepted: not verified ({WORKER_LOST})") if policy_given else (None, None)
    return (path, None, None, None, None, ERROR, WORKER_LOST, detail, None, None, None, None, None, None, None,
            accepted, verdict, utc_now(), 0.0)
