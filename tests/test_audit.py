"""`tarnwell audit`: real files, a real SQLite store, a real process pool and a real
Dask LocalCluster (two worker processes on 127.0.0.1), fsspec's memory filesystem.

Every record is checked against the module's own answer for the same file,
and the engines against each other.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import importlib.util
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Iterator

import pytest

import package_builder as pb
import tarnwell
from builders import Key
from tarnwell import audit

ISSUER2 = Key(n=3, key_id="iss2", sources=["wvp-decision"])
KEYS = (pb.EVIDENCE_KEY, pb.ISSUER_KEY, ISSUER2, pb.SHOP_KEY)
TRUST = pb.trust(*KEYS)
# The second issuer's key revoked before the packages' evaluation time.
REVOKED = pb.trust(pb.EVIDENCE_KEY, pb.ISSUER_KEY, Key(n=3, key_id="iss2", sources=["wvp-decision"],
                                                       revoked_at="2024-02-01T00:00:00Z"), pb.SHOP_KEY)
# Results that differ from run to run whatever the engine.
VARYING = {"verified_at", "duration"}
COLUMNS = (*audit.store.RECORD_COLUMNS, "verified_in")

# Dask under the sanitizer build: its worker processes would load the preloaded
# ASan runtime into every third-party extension they import (tornado, msgpack,
# psutil), which is slow and checks code that is not ours; the engine is the
# same Python either way, so the Dask cases run in the plain build only.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def needs(module: str) -> None:
    """Skips without an extra's module, found without importing it: importing Dask here would
    install tblib's reducers for every exception class in this process (NativeError's too)."""
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed")


def package(n: int, signers: tuple[Key, ...] = (pb.ISSUER_KEY,), amount: str = "12") -> bytes:
    draft = pb.Draft(claim_id=pb.uuid(0x1000 + n), evidence=[pb.order(n, amount=amount)])
    return pb.enc(pb.signed_package(draft, signers))


def refused(n: int) -> bytes:
    """A package whose decision.json says CONTRADICTED where SUPPORTED is recomputed."""
    p = json.loads(package(n))
    decision = next(f["content"] for f in p["files"] if f["path"] == "decision.json")
    decision["decision"] = "CONTRADICTED"
    return pb.enc(pb.reseal(p))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """300 files in nested folders: packages signed by one issuer or the other (or both), order packages,
    refused ones, texts that are not packages, unreadable ones (dangling links)."""
    root = tmp_path_factory.mktemp("corpus")
    kinds: dict[str, str] = {}
    second: set[str] = set()

    def put(name: str, data: bytes, kind: str) -> None:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        kinds[str(path)] = kind

    order = pb.enc(pb.signed_package(pb.OrderDraft()))
    for n in range(300):
        folder = f"batch{n % 3}/{n % 7}"
        if n % 10 == 3:
            put(f"{folder}/p{n:03}.json", refused(n), "refused")
        elif n % 10 == 7:
            put(f"{folder}/p{n:03}.json", b"{not json" if n % 20 == 7 else b'{"keys": []}', "refused")
        elif n % 50 == 9:
            link = root / folder / f"p{n:03}.json"
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to(root / "nowhere" / f"{n}.json")
            kinds[str(link)] = "error"
        elif n % 50 == 19:
            put(f"{folder}/p{n:03}.json", order, "complete")
        else:
            signers = (ISSUER2,) if n % 4 == 1 else (pb.ISSUER_KEY, ISSUER2) if n % 4 == 2 else (pb.ISSUER_KEY,)
            put(f"{folder}/p{n:03}.json", package(n, signers, amount=str(5 + n % 20)), "complete")
            if ISSUER2 in signers:
                second.add(str(root / folder / f"p{n:03}.json"))
    (root / "batch0" / "notes.txt").write_text("not audited: not *.json")
    return {"root": root, "kinds": kinds, "second": second}


def expected(path: str, registry: tarnwell.TrustRegistry | None) -> tuple[str, str | None]:
    """The module's own answer for a file: (outcome, refusal code), or ("error", "FILE")."""
    try:
        data = Path(path).read_bytes()
    except OSError:
        return "error", "FILE"
    text = registry.verify(data) if registry is not None else tarnwell.verify(data)
    report = json.loads(text)
    return report["outcome"], (report.get("refusal") or {}).get("code")


def records(db: Path, run: int) -> dict[str, dict[str, Any]]:
    with audit.Store(str(db), create=False) as store:
        return {r[0]: dict(zip(COLUMNS, r)) for r in store.results(run, COLUMNS)}


def stable(rows: dict[str, dict[str, Any]]) -> dict[str, dict[str, Any]]:
    return {p: {k: v for k, v in r.items() if k not in VARYING} for p, r in rows.items()}


def cli(*args: Any, **kw: Any) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tarnwell", "audit", *map(str, args)], capture_output=True,
                          text=True, timeout=120, **kw)


# A LocalCluster in a process of its own, so that the test process never runs Dask's threads:
# the local pool and other tests fork, and a fork while another thread holds a lock can hang.
CLUSTER = """
import sys
import tarnwell.audit.engines as e
distributed = e.import_dask()
cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address=None, silence_logs=50)
print(cluster.scheduler_address, flush=True)
sys.stdin.read()
cluster.close()
"""


@pytest.fixture(scope="module")
def dask_scheduler() -> Iterator[str]:
    """One LocalCluster of two worker processes for the whole module; its address."""
    if SANITIZED:
        pytest.skip("Dask is not run under the sanitizer build (see SANITIZED)")
    needs("distributed")
    process = subprocess.Popen([sys.executable, "-c", CLUSTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    try:
        address = process.stdout.readline().strip()  # type: ignore[union-attr]
        assert address.startswith("tcp://127.0.0.1:"), address
        yield address
    finally:
        process.stdin.close()  # type: ignore[union-attr]
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()  # type: ignore[union-attr]


# --- the engines give the module's answers, and the same records ------------

@pytest.mark.parametrize("with_trust", [True, False], ids=["registry", "no-registry"])
def test_local_pool_and_dask_record_the_modules_answers(corpus: dict[str, Any], tmp_path: Path,
                                                        dask_scheduler: str, with_trust: bool) -> None:
    trust = TRUST if with_trust else None
    registry = tarnwell.TrustRegistry(TRUST) if with_trust else None
    root = corpus["root"]
    (tmp_path / "r.json").write_bytes(TRUST)
    local = audit.run([str(root)], db=str(tmp_path / "local.db"), trust=trust, workers=2)
    dask = cli("run", root, "--db", tmp_path / "dask.db", "--scheduler", dask_scheduler,
               *(["--trust", tmp_path / "r.json"] if with_trust else []))
    assert dask.returncode == 0, dask.stderr
    assert local.run.engine == "local 2"
    assert audit.report(str(tmp_path / "dask.db"))["run"]["engine"] == f"dask {dask_scheduler}"
    dask_run = audit.report(str(tmp_path / "dask.db"))["run"]
    assert dask_run["verified"] == local.totals.verified == 300
    a, b = records(tmp_path / "local.db", local.run.id), records(tmp_path / "dask.db", dask_run["id"])
    assert set(a) == set(corpus["kinds"])  # every *.json below, links included, nothing else
    assert stable(a) == stable(b)
    for path, r in a.items():
        assert (r["outcome"], r["code"]) == expected(path, registry), path
        if r["outcome"] != "error":
            assert r["sha256"] == hashlib.sha256(Path(path).read_bytes()).hexdigest()
            assert r["size"] == Path(path).stat().st_size
    outcomes = {r["outcome"] for r in a.values()}
    assert outcomes == ({"complete", "refused", "error"} if with_trust else {"incomplete", "refused", "error"})
    if with_trust:
        signed_by_both = next(p for p in corpus["second"] if a[p]["signer_count"] == 2)
        assert json.loads(a[signed_by_both]["signers"]) == ["iss1", "iss2"]
        assert {a[p]["decision"] for p, k in corpus["kinds"].items() if k == "complete"} == {"SUPPORTED", "UNDETERMINED"}


def test_dask_local_cluster_started_by_the_command(tmp_path: Path) -> None:
    if SANITIZED:
        pytest.skip("Dask is not run under the sanitizer build (see SANITIZED)")
    needs("distributed")
    for n in range(6):
        (tmp_path / f"p{n}.json").write_bytes(package(n) if n % 3 else refused(n))
    (tmp_path / "r.json").write_bytes(TRUST)
    r = cli("run", f"{tmp_path}/p*.json", "--trust", tmp_path / "r.json", "--db", tmp_path / "a.db", "--dask-local", "2",
            "--no-progress")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "run 1: 6 files: 4 complete, 2 refused; verified 6, taken over 0\n"
    assert json.loads(cli("report", "--db", tmp_path / "a.db", "--format", "json").stdout)["run"]["engine"] == "dask-local 2"
    inline = audit.run([f"{tmp_path}/p*.json"], db=str(tmp_path / "b.db"), trust=TRUST, workers=1)
    assert stable(records(tmp_path / "a.db", 1)) == stable(records(tmp_path / "b.db", inline.run.id))


# --- resuming and taking over ------------------------------------------------

def test_rerun_verifies_nothing_but_what_changed(corpus: dict[str, Any], tmp_path: Path) -> None:
    db, root = str(tmp_path / "a.db"), tmp_path / "copy"
    for path, kind in corpus["kinds"].items():
        target = root / Path(path).relative_to(corpus["root"])
        target.parent.mkdir(parents=True, exist_ok=True)
        if kind == "error":
            target.symlink_to(os.readlink(path))
        else:
            target.write_bytes(Path(path).read_bytes())
    first = audit.run([str(root)], db=db, trust=TRUST, workers=2)
    again = audit.run([str(root)], db=db, trust=TRUST, workers=2)
    assert again.run.id == first.run.id + 1 and not again.resumed
    unreadable = sum(1 for k in corpus["kinds"].values() if k == "error")
    # Only the files that could not be read are tried again; nothing is verified.
    assert (again.totals.verified, again.totals.reused) == (unreadable, 300 - unreadable)
    before, rows = records(tmp_path / "a.db", first.run.id), records(tmp_path / "a.db", again.run.id)
    for path, r in before.items():
        if r["outcome"] == "error":
            assert rows[path]["verified_in"] == again.run.id
            assert stable(rows)[path] == {**stable(before)[path], "verified_in": again.run.id}
        else:
            assert rows[path] == r  # taken over whole: when and by which run it was verified
    # One file changed, one became readable: exactly these two are verified again.
    changed = next(p for p, k in sorted(corpus["kinds"].items()) if k == "complete")
    changed_copy = root / Path(changed).relative_to(corpus["root"])
    changed_copy.write_bytes(refused(999))
    mended = next(p for p, k in sorted(corpus["kinds"].items()) if k == "error")
    mended_copy = root / Path(mended).relative_to(corpus["root"])
    mended_copy.unlink()
    mended_copy.write_bytes(package(998))
    third = audit.run([str(root)], db=db, trust=TRUST, workers=1)
    assert (third.totals.verified, third.totals.reused) == (unreadable + 1, 300 - unreadable - 1)
    rows = records(tmp_path / "a.db", third.run.id)
    assert {p for p, r in rows.items() if r["verified_in"] == third.run.id and r["outcome"] != "error"} == {
        str(changed_copy), str(mended_copy)}
    assert (rows[str(changed_copy)]["outcome"], rows[str(changed_copy)]["code"]) == ("refused", "DECISION_MISMATCH")
    assert rows[str(mended_copy)]["outcome"] == "complete"
    # --force verifies everything again, in a run of its own.
    forced = audit.run([str(root)], db=db, trust=TRUST, workers=2, force=True)
    assert (forced.totals.verified, forced.totals.reused) == (300, 0)
    # Another policy is another question: nothing is taken over from runs judged by another.
    judged = audit.run([str(root)], db=db, trust=TRUST, workers=2, policy=audit.Policy(decision="SUPPORTED"))
    assert judged.totals.reused == 0


def descendants(pid: int) -> list[int]:
    """Every process below pid: the pool's fork server, its workers, the resource tracker."""
    out = []
    for child in children(pid):
        out += [child, *descendants(child)]
    return out


def children(pid: int) -> list[int]:
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                out.append(int(entry))
    return out


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.fixture
def many(corpus: dict[str, Any], tmp_path: Path) -> tuple[Path, int]:
    """1,500 package files (five copies of the corpus's packages), enough for a run to be cut in the middle."""
    root = tmp_path / "many"
    count = 0
    for copy in range(5):
        for path, kind in corpus["kinds"].items():
            if kind != "error":
                target = root / f"c{copy}" / Path(path).relative_to(corpus["root"])
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(Path(path).read_bytes())
                count += 1
    return root, count


def wait_for_rows(db: Path, least: int, process: subprocess.Popen[bytes]) -> int:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with sqlite3.connect(db) as c:
                n = c.execute("SELECT count(*) FROM results").fetchone()[0]
        except sqlite3.OperationalError:
            n = 0
        if n >= least:
            return int(n)
        time.sleep(0.005)
    raise AssertionError("the run ended before it could be cut short")


def test_sigkill_of_the_driver_then_rerun_records_every_file_once(many: tuple[Path, int], tmp_path: Path) -> None:
    root, count = many
    db = tmp_path / "killed.db"
    args = [sys.executable, "-m", "tarnwell", "audit", "run", str(root), "--trust", str(tmp_path / "r.json"),
            "--db", str(db), "--workers", "2", "--batch-size", "8"]
    (tmp_path / "r.json").write_bytes(TRUST)
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        seen = wait_for_rows(db, 40, process)
        workers = descendants(process.pid)
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=30)
    finally:
        process.stdout.close()  # type: ignore[union-attr]
        process.stderr.close()  # type: ignore[union-attr]
    # The pool's workers end by themselves once their driver is gone.
    deadline = time.monotonic() + 10
    while any(alive(w) for w in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert workers and not any(alive(w) for w in workers)
    with sqlite3.connect(db) as c:
        kept, = c.execute("SELECT count(*) FROM results").fetchone()
        ended, = c.execute("SELECT ended_at FROM runs").fetchone()
    assert seen <= kept < count and ended is None
    again = cli("run", root, "--trust", tmp_path / "r.json", "--db", db, "--workers", "2")
    assert again.returncode == 0, again.stderr
    assert again.stdout.startswith("run 1 (resumed): ")
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT count(*), count(DISTINCT path) FROM results").fetchone() == (count, count)
        assert c.execute("SELECT count(*) FROM runs WHERE ended_at IS NOT NULL").fetchone() == (1,)
        files, verified, reused = c.execute("SELECT files, verified, reused FROM runs").fetchone()
    assert (files, verified, reused) == (count, count, 0)
    assert f"verified {count - kept}, taken over 0, recorded before {kept}" in again.stdout


def test_a_worker_killed_mid_run_is_replaced_and_its_batch_retried(many: tuple[Path, int], tmp_path: Path) -> None:
    root, count = many
    db = tmp_path / "w.db"
    (tmp_path / "r.json").write_bytes(TRUST)
    process = subprocess.Popen([sys.executable, "-m", "tarnwell", "audit", "run", str(root), "--trust",
                                str(tmp_path / "r.json"), "--db", str(db), "--workers", "2", "--batch-size", "8"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_rows(db, 40, process)
    # A worker: a child of the fork server, which is the driver's child.
    os.kill(next(w for c in children(process.pid) for w in children(c)), signal.SIGKILL)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0, err
    assert "sent again after a worker was lost" in out and "WORKER_LOST" not in out
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT count(*), count(DISTINCT path) FROM results").fetchone() == (count, count)
        assert c.execute("SELECT count(*) FROM results WHERE outcome = 'error'").fetchone() == (0,)


def test_a_pool_broken_before_a_batch_is_sent_is_renewed(corpus: dict[str, Any], tmp_path: Path,
                                                         monkeypatch: pytest.MonkeyPatch) -> None:
    # The pool may break between two batches (a worker killed while the driver records an answer):
    # sending to it then fails at once, and must not end the run.
    def broken_pool(settings: Any, *args: Any) -> Any:
        engine = audit.engines.LocalPool(settings, 2)
        with pytest.raises(concurrent.futures.process.BrokenProcessPool):
            engine.executor.submit(os._exit, 1).result(timeout=60)
        return engine

    monkeypatch.setattr(audit, "make_engine", broken_pool)
    outcome = audit.run([str(corpus["root"])], db=str(tmp_path / "b.db"), trust=TRUST)
    assert outcome.totals.lost == 0 and outcome.totals.retried >= 1
    assert outcome.totals.verified == outcome.totals.files == len(corpus["kinds"])


# --- after a revocation -----------------------------------------------------

def test_revoked_issuer_key_then_diff_lists_exactly_the_packages_it_signed(corpus: dict[str, Any], tmp_path: Path) -> None:
    db = tmp_path / "d.db"
    (tmp_path / "before.json").write_bytes(TRUST)
    (tmp_path / "after.json").write_bytes(REVOKED)
    for registry in ("before.json", "after.json"):
        r = cli("run", corpus["root"], "--trust", tmp_path / registry, "--db", db, "--workers", "2",
                "--require-decision", "SUPPORTED")
        assert r.returncode == 0, r.stderr
    r = cli("diff", "--db", db, 1, 2, "--format", "json")
    assert r.returncode == 1, r.stderr
    changes = [json.loads(line) for line in r.stdout.splitlines()]
    assert {c["path"] for c in changes} == corpus["second"]
    for c in changes:
        assert c["after"]["outcome"] == "refused" and c["after"]["code"] == "ISSUER_SIGNATURE_INVALID"
        assert c["after"]["accepted"] == 0 and c["before"]["outcome"] == "complete"
    table = cli("diff", "--db", db, 1, 2)
    assert table.returncode == 1
    assert table.stderr == f"{len(corpus['second'])} files changed between run 1 and run 2\n"
    assert cli("diff", "--db", db, 1, 1).returncode == 0


# --- sources ----------------------------------------------------------------

def test_sources_files_folders_globs_and_duplicates(corpus: dict[str, Any], tmp_path: Path) -> None:
    root = corpus["root"]
    one = sorted(corpus["kinds"])[5]
    missing = str(tmp_path / "missing.json")
    paths = list(audit.sources.files([str(root / "batch1"), f"{root}/batch2/**/p1*.json", one, one, missing]))
    expected_paths = sorted(p for p in corpus["kinds"] if p.startswith(str(root / "batch1") + "/"))
    expected_paths += sorted(p for p in corpus["kinds"] if p.startswith(str(root / "batch2") + "/")
                             and Path(p).name.startswith("p1"))
    expected_paths += [] if one in expected_paths else [one]
    assert paths == expected_paths + [missing]
    outcome = audit.run([missing, str(tmp_path / "nothing*.json")], db=str(tmp_path / "s.db"), workers=1)
    assert records(tmp_path / "s.db", outcome.run.id)[missing]["code"] == "FILE"


def test_memory_filesystem_urls(tmp_path: Path) -> None:
    needs("fsspec")
    import fsspec  # type: ignore[import-untyped]

    fs = fsspec.filesystem("memory")
    fs.pipe({"/audit/a/one.json": package(1), "/audit/a/two.json": refused(2), "/audit/b/three.json": package(3),
             "/audit/b/skip.txt": b"x"})
    try:
        outcome = audit.run(["memory://audit/a", "memory://audit/b/*.json", "memory://audit/none.json"],
                            db=str(tmp_path / "m.db"), trust=TRUST, workers=1)
        rows = records(tmp_path / "m.db", outcome.run.id)
        assert {p: (r["outcome"], r["code"]) for p, r in rows.items()} == {
            "memory:///audit/a/one.json": ("complete", None),
            "memory:///audit/a/two.json": ("refused", "DECISION_MISMATCH"),
            "memory:///audit/b/three.json": ("complete", None),
            "memory:///audit/none.json": ("error", "FILE"),
        }
        assert rows["memory:///audit/a/one.json"]["size"] == len(package(1))
    finally:
        fs.rm("/audit", recursive=True)


# --- errors are records ------------------------------------------------------

def test_oversized_and_unexaminable_files_are_error_records(tmp_path: Path) -> None:
    big, small = tmp_path / "big.json", tmp_path / "small.json"
    big.write_bytes(package(1) + b" " * 10000)
    small.write_bytes(b"{}")
    order = tmp_path / "order.json"
    order.write_bytes(pb.enc(pb.signed_package(pb.OrderDraft())))
    os.mkfifo(tmp_path / "pipe.json")  # never written: reading it would wait for ever
    db = str(tmp_path / "e.db")
    outcome = audit.run([str(tmp_path)], db=db, trust=TRUST, workers=1, max_bytes=10000, expect_tenant=pb.TENANT)
    rows = records(tmp_path / "e.db", outcome.run.id)
    assert (rows[str(big)]["outcome"], rows[str(big)]["code"], rows[str(big)]["sha256"]) == ("error", "RESOURCE_LIMIT", None)
    assert rows[str(big)]["size"] == big.stat().st_size
    assert (rows[str(order)]["outcome"], rows[str(order)]["code"]) == ("error", "EXPECTATIONS_UNDEFINED")
    assert rows[str(small)]["outcome"] == "refused"
    assert (rows[str(tmp_path / "pipe.json")]["code"], rows[str(tmp_path / "pipe.json")]["detail"]) == (
        "FILE", "not a regular file")
    assert audit.run([str(tmp_path)], db=db, trust=TRUST, workers=1, max_bytes=10000,
                     expect_tenant=pb.TENANT).totals.verified == 3  # errors are examined again, not taken over


def test_wrong_arguments_are_refused_before_any_file(tmp_path: Path) -> None:
    with pytest.raises(tarnwell.NativeError) as e:
        audit.run([str(tmp_path)], db=str(tmp_path / "x.db"), trust=b'{"keys": 1}')
    assert e.value.args[0] == "TRUST_REGISTRY"
    r = cli("run", tmp_path, "--db", tmp_path / "x.db", "--expect-contract", "ABC")
    assert (r.returncode, r.stderr.split(":")[0]) == (3, "USAGE")
    assert not (tmp_path / "x.db").exists()


# --- the store ----------------------------------------------------------------

def test_store_schema_is_versioned_and_foreign_files_refused(tmp_path: Path) -> None:
    db = tmp_path / "s.db"
    audit.run([str(tmp_path / "none.json")], db=str(db), workers=1)
    with sqlite3.connect(db) as c:
        assert c.execute("PRAGMA user_version").fetchone() == (audit.SCHEMA_VERSION,)
        assert c.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        c.execute("PRAGMA user_version = 99")
    other = tmp_path / "other.db"
    with sqlite3.connect(other) as c:
        c.execute("CREATE TABLE t (x)")
    (tmp_path / "text.db").write_text("hello, this is no database at all" * 10)
    for path, words in [(db, "written by a newer tarnwell"), (other, "not an audit store"),
                        (tmp_path / "text.db", "not an audit store"), (tmp_path / "absent.db", "unable to open")]:
        r = cli("report", "--db", path)
        assert r.returncode == 3 and r.stderr.startswith("AUDIT: ") and words in r.stderr, r.stderr
    assert not (tmp_path / "absent.db").exists()


# --- report and export ------------------------------------------------------

def test_report_counts_in_every_format_and_export(corpus: dict[str, Any], tmp_path: Path) -> None:
    db = tmp_path / "r.db"
    (tmp_path / "r.json").write_bytes(TRUST)
    run = cli("run", corpus["root"], "--trust", tmp_path / "r.json", "--db", db, "--workers", "2",
              "--require-signers", "2")
    assert run.returncode == 0, run.stderr
    rows = records(db, 1)
    with_two = sum(1 for r in rows.values() if r["signer_count"] == 2)
    data = json.loads(cli("report", "--db", db, "--format", "json").stdout)
    counts = {d: {c["value"]: c["count"] for c in v} for d, v in data["counts"].items()}
    assert counts["outcome"] == {k: sum(1 for r in rows.values() if r["outcome"] == k) for k in ("complete", "refused", "error")}
    assert counts["policy"] == {"accepted": with_two, "not accepted": 300 - with_two}
    assert counts["code"]["DECISION_MISMATCH"] == 30
    assert data["files"] == 300 and data["run"]["settings"]["policy"] == {"decision": None, "signers": 2}
    csv_lines = cli("report", "--db", db, "--format", "csv").stdout.splitlines()
    assert csv_lines[0] == "run,dimension,value,count"
    assert f"1,policy,accepted,{with_two}" in csv_lines
    table = cli("report", "--db", db).stdout
    assert "policy   2 distinct signers" in table and f"  accepted      {with_two}" in table

    needs("pyarrow")
    out = cli("export", "--db", db, "--parquet", tmp_path / "pq")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(tmp_path / "pq" / "runs.parquet"), str(tmp_path / "pq" / "results.parquet")]
    # Read back in a process of its own: pyarrow's allocator runs a thread, and this process forks.
    read = subprocess.run([sys.executable, "-c", "import json, sys, pyarrow.parquet as pq; "
                           "print(json.dumps([pq.read_table(p).to_pylist() for p in sys.argv[1:]]))",
                           tmp_path / "pq" / "runs.parquet", tmp_path / "pq" / "results.parquet"],
                          capture_output=True, text=True, timeout=60)
    runs, results = json.loads(read.stdout)
    assert len(results) == 300
    by_path = {r["path"]: r for r in results}
    for path, r in rows.items():
        assert {k: by_path[path][k] for k in COLUMNS} == r
    assert [r["id"] for r in runs] == [1] and runs[0]["files"] == 300


def test_native_error_still_crosses_a_process_pool_once_dask_is_imported() -> None:
    if SANITIZED:
        pytest.skip("Dask is not run under the sanitizer build (see SANITIZED)")
    needs("distributed")
    code = ("import concurrent.futures, tarnwell, tarnwell.audit.engines as e; e.import_dask()\n"
            "with concurrent.futures.ProcessPoolExecutor(1) as pool:\n"
            "    try: pool.submit(tarnwell.canonicalize, b'{').result()\n"
            "    except tarnwell.NativeError as x: print(type(x).__name__, x.args[0])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout == "NativeError MALFORMED_JSON\n", out.stderr


def test_package_import_needs_no_extra() -> None:
    code = ("import sys, tarnwell, tarnwell.cli, tarnwell.audit; "
            "print(sorted(m for m in ('dask', 'distributed', 'fsspec', 'pyarrow') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "[]", out.stderr
