"""`tarnwell audit run|report|diff|export`: the audit's commands (docs/audit.md).

Only the standard library is needed to parse them and to run an audit on
this machine; Dask, fsspec and pyarrow are imported by the parts that use them.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import sys
import time
from typing import Any, Callable

from tarnwell import audit
from tarnwell.files import EXIT_OK, CliError, read_input, say, warn
from tarnwell.policy import Policy, add_policy_arguments

AUDIT = "AUDIT"  # the store, a source or an engine cannot be used
EXIT_CHANGED = 1  # diff: some file changed
FORMATS = ("table", "json", "csv")


def positive(text: str) -> int:
    if not text.isascii() or not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"a whole number, 1 or more, not {text!r}")
    return int(text)


def add_commands(sub: Any, add_command: Callable[..., Any], add_group: Callable[..., Any], byte_count: Any) -> None:
    """The `audit` group and its commands, in the command line's style."""
    group = add_group(sub, "audit", "re-verify an archive of packages into an audit store (SQLite; docs/audit.md)",
                      "tarnwell audit run archive/ --trust registry.json --db audit.db")
    p = add_command(group, "run", cmd_run,
                    "verify every package of the sources and record each result; a run cut short is resumed by running it again",
                    "tarnwell audit run archive/ 'incoming/**/*.json' --trust registry.json --db audit.db\n"
                    "tarnwell audit run s3://bucket/packages/ --trust registry.json --db audit.db --dask-local 4\n"
                    "tarnwell audit run archive/ --trust registry.json --db audit.db --scheduler tcp://127.0.0.1:8786 "
                    "--require-decision SUPPORTED")
    p.add_argument("sources", nargs="+", metavar="SOURCE",
                   help="a package file, a folder (every *.json below), a glob pattern, or an fsspec URL (s3://, gs://, memory://)")
    p.add_argument("--trust", metavar="REGISTRY", help="the trust registry; without it every package is at best incomplete")
    p.add_argument("--db", required=True, metavar="FILE", help="the audit store, a SQLite file (made when missing)")
    engine = p.add_argument_group("where the packages are verified (default: local worker processes, one per core)")
    choice = engine.add_mutually_exclusive_group()
    choice.add_argument("--workers", type=positive, metavar="N", help="N local worker processes (1: in this process)")
    choice.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler, tcp://host:8786 (needs tarnwell[audit])")
    choice.add_argument("--dask-local", type=positive, metavar="N", help="start a Dask LocalCluster of N worker processes here (needs tarnwell[audit])")
    p.add_argument("--batch-size", type=positive, metavar="N", help="packages per task (default: about eight tasks per worker, at most 64)")
    p.add_argument("--force", action="store_true", help="verify every file again, even those verified before under the same registry, revision and settings")
    p.add_argument("--protocol", metavar="P", help="the protocol every package must be: wvp-0.1 or wvp-0.2")
    p.add_argument("--expect-tenant", metavar="T", help="the tenant every evaluation must be for")
    p.add_argument("--expect-contract", metavar="HEX", help="the SHA-256 of the contract every package must carry")
    p.add_argument("--expect-claim", metavar="ID", help="the claim identifier every package must carry")
    p.add_argument("--max-bytes", metavar="N", type=byte_count, help="largest package text examined (default 33554432); a larger one is recorded as an error")
    add_policy_arguments(p, "acceptance policy (each result records the verdict)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar (there is none off a terminal or with TERM=dumb)")

    p = add_command(group, "report", cmd_report, "count a run's results by outcome, code, decision, tenant and policy verdict",
                    "tarnwell audit report --db audit.db\ntarnwell audit report --db audit.db --run 2 --format json")
    p.add_argument("--db", required=True, metavar="FILE", help="the audit store")
    p.add_argument("--run", type=positive, metavar="N", help="the run (default: the latest)")
    p.add_argument("--format", choices=FORMATS, default="table", help="table (default), json or csv")

    p = add_command(group, "diff", cmd_diff,
                    "list the files whose outcome, decision or policy verdict changed between two runs (status 1 when any did)",
                    "tarnwell audit diff --db audit.db 1 2")
    p.add_argument("--db", required=True, metavar="FILE", help="the audit store")
    p.add_argument("before", type=positive, metavar="RUN_A", help="the earlier run")
    p.add_argument("after", type=positive, metavar="RUN_B", help="the later run")
    p.add_argument("--format", choices=FORMATS, default="table", help="table (default), json (one object per line) or csv")

    p = add_command(group, "export", cmd_export, "write the store's runs and results as Parquet files (needs tarnwell[audit])",
                    "tarnwell audit export --db audit.db --parquet audit-parquet/")
    p.add_argument("--db", required=True, metavar="FILE", help="the audit store")
    p.add_argument("--parquet", required=True, metavar="DIR", help="the folder to write runs.parquet and results.parquet into")
    p.add_argument("--run", type=positive, metavar="N", help="only this run (default: every run)")


class Bar:
    """A progress bar with rate and time left, on standard error when it is a terminal."""

    def __init__(self, wanted: bool) -> None:
        self.shown = (wanted and sys.stderr is not None and sys.stderr.isatty() and os.environ.get("TERM") != "dumb")
        self.started = time.monotonic()
        self.first: int | None = None
        self.last = 0.0

    def __call__(self, done: int, total: int) -> None:
        if not self.shown or total == 0:
            return
        now = time.monotonic()
        if self.first is None:
            self.first, self.started = done, now  # files a resumed run had already: not part of the rate
            return
        if now - self.last < 0.1 and done < total:
            return
        self.last = now
        rate = (done - self.first) / max(now - self.started, 1e-9)
        left = (total - done) / rate if rate > 0 else 0.0
        width = 30
        filled = width * done // total
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total} {rate:,.0f}/s, {clock(left)} left\x1b[K")
        sys.stderr.flush()

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def clock(seconds: float) -> str:
    s = int(seconds + 0.5)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


def failing(f: Callable[[argparse.Namespace], int]) -> Callable[[argparse.Namespace], int]:
    """The audit's own errors as one line `AUDIT: message`, status 3."""
    def run(args: argparse.Namespace) -> int:
        try:
            return f(args)
        except (audit.StoreError, audit.SourceError, audit.EngineError) as e:
            raise CliError(AUDIT, str(e)) from None
    return run


@failing
def cmd_run(args: argparse.Namespace) -> int:
    trust = None if args.trust is None else read_input(args.trust)
    bar = Bar(not args.no_progress)
    try:
        outcome = audit.run(
            args.sources, db=args.db, trust=trust, policy=Policy.from_arguments(args), workers=args.workers,
            scheduler=args.scheduler, dask_local=args.dask_local, force=args.force, batch_size=args.batch_size,
            progress=bar, protocol=args.protocol, expect_tenant=args.expect_tenant,
            expect_contract=args.expect_contract, expect_claim=args.expect_claim, max_bytes=args.max_bytes,
        )
    finally:
        bar.clear()
    r, t = outcome.run, outcome.totals
    counts = audit.report(args.db, r.id)["counts"]
    outcomes = ", ".join(f"{c['count']} {c['value']}" for c in counts["outcome"])
    line = f"run {r.id}{' (resumed)' if outcome.resumed else ''}: {t.files} files: {outcomes or 'none'}"
    line += f"; verified {t.verified}, taken over {t.reused}"
    if t.already:
        line += f", recorded before {t.already}"
    if t.retried:
        line += f"; {t.retried} {'batch' if t.retried == 1 else 'batches'} sent again after a worker was lost"
    if t.lost:
        line += f"; {t.lost} {'batch' if t.lost == 1 else 'batches'} failed twice, {'its' if t.lost == 1 else 'their'} files recorded as WORKER_LOST"
    say(line)
    return EXIT_OK


def table(rows: list[list[str]]) -> list[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return ["  ".join(c.ljust(w) if i < len(r) - 1 else c for i, (c, w) in enumerate(zip(r, widths))).rstrip() for r in rows]


def shown(value: Any) -> str:
    return "-" if value is None else str(value)


@failing
def cmd_report(args: argparse.Namespace) -> int:
    data = audit.report(args.db, args.run)
    if args.format == "json":
        say(json.dumps(data, sort_keys=True))
        return EXIT_OK
    if args.format == "csv":
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\n")
        w.writerow(["run", "dimension", "value", "count"])
        for dimension, values in data["counts"].items():
            for v in values:
                w.writerow([data["run"]["id"], dimension, "" if v["value"] is None else v["value"], v["count"]])
        sys.stdout.write(out.getvalue())
        return EXIT_OK
    r = data["run"]
    policy = r["settings"]["policy"]
    required = Policy(policy["decision"], policy["signers"])
    say(f"run {r['id']}: {r['started_at']} to {r['ended_at'] or '(unfinished)'}, {r['engine']}")
    say(f"  registry {r['registry_digest']}")
    say(f"  verifier {r['revision']}")
    say(f"  policy   {required.describe() if required.given else 'none'}")
    say(f"  sources  {', '.join(r['sources'])}")
    say(f"{data['files']} files")
    for dimension, values in data["counts"].items():
        rows = [[dimension, "count"]] + [[shown(v["value"]), str(v["count"])] for v in values]
        say("")
        for line in table(rows):
            say("  " + line)
    return EXIT_OK


def side(s: dict[str, Any] | None) -> str:
    if s is None:
        return "absent"
    words = [str(s["outcome"])]
    if s["code"] is not None:
        words.append(str(s["code"]))
    if s["decision"] is not None:
        words.append(str(s["decision"]))
    if s["accepted"] is not None:
        words.append("accepted" if s["accepted"] else "not accepted")
    return " ".join(words)


@failing
def cmd_diff(args: argparse.Namespace) -> int:
    changed = 0
    writer = csv.writer(sys.stdout, lineterminator="\n") if args.format == "csv" else None
    if writer is not None:
        writer.writerow(["path", "before_outcome", "before_code", "before_decision", "before_accepted",
                         "after_outcome", "after_code", "after_decision", "after_accepted"])
    for c in audit.diff(args.db, args.before, args.after):
        changed += 1
        if args.format == "json":
            say(json.dumps({"path": c.path, "before": c.before, "after": c.after}, sort_keys=True))
        elif writer is not None:
            cells = []
            for s in (c.before, c.after):
                cells += ["" if s is None or s[k] is None else s[k] for k in ("outcome", "code", "decision", "accepted")]
            writer.writerow([c.path, *cells])
        else:
            say(f"{c.path}: {side(c.before)} -> {side(c.after)}")
    if args.format == "table":
        warn(f"{changed} {'file' if changed == 1 else 'files'} changed between run {args.before} and run {args.after}")
    return EXIT_CHANGED if changed else EXIT_OK


@failing
def cmd_export(args: argparse.Namespace) -> int:
    for path in audit.export(args.db, args.parquet, args.run):
        say(path)
    return EXIT_OK
