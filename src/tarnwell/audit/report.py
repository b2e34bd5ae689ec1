"""Reading the store: counts of a run, the files that changed between two runs, Parquet for other tools."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Iterator

from tarnwell.audit.store import RUN_COLUMNS, Store, StoreError

# What a report counts, as (title, SQL expression over `results`).
DIMENSIONS = (
    ("outcome", "outcome"),
    ("code", "code"),
    ("decision", "decision"),
    ("tenant", "tenant"),
    ("policy", "CASE accepted WHEN 1 THEN 'accepted' WHEN 0 THEN 'not accepted' END"),
)


def report(db: str, run: int | None = None) -> dict[str, Any]:
    """Counts of one run's results (default: the latest run) by outcome, code (refusal or error),
    recomputed decision, tenant and policy verdict: for each, a list of {value, count}, most frequent
    first; a value that is absent (no decision recomputed, no policy given) is None."""
    with Store(db, create=False) as store:
        r = store.run(run)
        counts: dict[str, Any] = {}
        for title, expression in DIMENSIONS:
            rows = store.db.execute(
                f"SELECT {expression} AS v, count(*) FROM results WHERE run = ? GROUP BY v ORDER BY count(*) DESC, v",
                (r.id,))
            counts[title] = [{"value": v, "count": n} for v, n in rows]
        files = store.db.execute("SELECT count(*) FROM results WHERE run = ?", (r.id,)).fetchone()[0]
    return {"run": dict(zip(RUN_COLUMNS, (getattr(r, c) for c in RUN_COLUMNS))), "files": files, "counts": counts}


@dataclass(frozen=True)
class Change:
    """A file whose outcome, decision or verdict differs between two runs; None for a run that lacks it."""

    path: str
    before: dict[str, Any] | None
    after: dict[str, Any] | None


DIFF_COLUMNS = ("path", "outcome", "code", "decision", "accepted")


def diff(db: str, a: int, b: int) -> Iterator[Change]:
    """The files of run a or b whose outcome, decision or policy verdict is not the same in both, by path."""
    with Store(db, create=False) as store:
        store.run(a)
        store.run(b)
        left = store.results(a, DIFF_COLUMNS)
        right = store.results(b, DIFF_COLUMNS)
        x, y = next(left, None), next(right, None)
        while x is not None or y is not None:
            if y is None or (x is not None and x[0] < y[0]):
                assert x is not None
                yield Change(x[0], side(x), None)
                x = next(left, None)
            elif x is None or y[0] < x[0]:
                yield Change(y[0], None, side(y))
                y = next(right, None)
            else:
                if (x[1], x[3], x[4]) != (y[1], y[3], y[4]):
                    yield Change(x[0], side(x), side(y))
                x, y = next(left, None), next(right, None)


def side(row: tuple[Any, ...]) -> dict[str, Any]:
    return dict(zip(DIFF_COLUMNS[1:], row[1:]))


def export(db: str, folder: str, run: int | None = None, rows_per_group: int = 100_000) -> list[str]:
    """Writes runs.parquet and results.parquet (every run, or only `run`) into `folder`; returns their paths.

    The results are read and written in groups of rows, so memory stays
    bounded however large the store is. Needs pyarrow.
    """
    try:
        import pyarrow as pa  # type: ignore[import-untyped]
        import pyarrow.parquet as pq  # type: ignore[import-untyped]
    except ImportError:
        raise StoreError("export needs pyarrow: pip install 'tarnwell[audit]'") from None
    os.makedirs(folder, exist_ok=True)
    with Store(db, create=False) as store:
        if run is not None:
            store.run(run)
        where, params = ("WHERE run = ?", (run,)) if run is not None else ("", ())
        written = []
        for table, order in (("runs", "id"), ("results", "run, path")):
            column_info = store.db.execute(f"PRAGMA table_info({table})").fetchall()
            names = [c[1] for c in column_info]
            schema = pa.schema([(c[1], arrow_type(pa, c[2])) for c in column_info])
            condition = where.replace("run", "id") if table == "runs" else where
            cursor = store.db.execute(f"SELECT {', '.join(names)} FROM {table} {condition} ORDER BY {order}", params)
            target = os.path.join(folder, f"{table}.parquet")
            temporary = target + ".tmp"
            with pq.ParquetWriter(temporary, schema) as writer:
                while rows := cursor.fetchmany(rows_per_group):
                    columns = list(zip(*rows))
                    writer.write_table(pa.table([pa.array(c, type=t) for c, t in zip(columns, schema.types)], schema=schema))
            os.replace(temporary, target)
            written.append(target)
    return written


def arrow_type(pa: Any, declared: str) -> Any:
    return {"INTEGER": pa.int64(), "REAL": pa.float64()}.get(declared.upper(), pa.string())
