"""The command line, driven as a user drives it: a subprocess over real files.

Each run is `python -m tarnwell ...` under this interpreter and environment,
so it exercises whatever `tarnwell` the tests import. Results are compared
with the module's own answers for the same documents.
"""

from __future__ import annotations

import base64
import copy
import hashlib
import json
import os
import resource
import select
import shlex
import shutil
import stat
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import tarnwell
import builders as b
import contract_builders as cb
import package_builder as pb


def run(*args: Any, input: bytes | None = None, **kw: Any) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "tarnwell", *map(str, args)],
        input=input if input is not None else b"",
        capture_output=True,
        timeout=120,
        **kw,
    )


def one_error_line(r: subprocess.CompletedProcess[bytes], code: str) -> str:
    """The run failed with exactly one `CODE: message` line on stderr and no traceback."""
    err = r.stderr.decode()
    assert "Traceback" not in err
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith(code + ": "), err
    return lines[0]


def write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


def seed_file(path: Path, seed: bytes) -> Path:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(seed)
    return path


@pytest.fixture
def docs(tmp_path: Path) -> dict[str, Path]:
    """A registry and packages: complete with it, refused (a changed decision), and wvp-0.1."""
    complete = pb.signed_package()
    refused = pb.edited(complete)
    decision = next(f["content"] for f in refused["files"] if f["path"] == "decision.json")
    decision["decision"] = "CONTRADICTED"
    refused = pb.reseal(refused)
    order = pb.signed_package(pb.OrderDraft())
    return {
        "trust": write(tmp_path / "registry.json", pb.trust()),
        "order_trust": write(tmp_path / "order-registry.json", pb.trust(*pb.ORDER_TRUST_KEYS)),
        "complete": write(tmp_path / "complete.json", pb.enc(complete)),
        "refused": write(tmp_path / "refused.json", pb.enc(refused)),
        "order": write(tmp_path / "order.json", pb.enc(order)),
    }


# verify


@pytest.mark.parametrize(
    "package, extra, status, first_line",
    [
        ("complete", ["--trust", "trust"], 0, "complete"),
        ("complete", [], 1, "incomplete"),
        ("refused", ["--trust", "trust"], 2, "refused"),
        ("order", ["--trust", "order_trust"], 0, "complete"),
    ],
)
def test_verify_status_and_summary_first_line(docs, package, extra, status, first_line):
    args = [docs[a] if a in docs else a for a in extra]
    r = run("verify", docs[package], *args)
    assert r.returncode == status, r.stderr
    assert r.stdout.decode().splitlines()[0] == f"{docs[package]}: {first_line}"
    assert r.stderr == b""


def test_verify_summary_shows_the_report(docs):
    report = json.loads(tarnwell.verify(docs["complete"].read_bytes(), trust=docs["trust"].read_bytes()))
    out = run("verify", docs["complete"], "--trust", docs["trust"]).stdout.decode()
    for text in [report["packageId"], report["tenant"], report["claim"], "SUPPORTED, recomputed from the evidence", "r01: TRUE",
                 "signers     1 distinct issuer key (iss1)", "sourceTruthfulness  not established: no check can establish it"]:
        assert text in out, text
    for name in report["properties"]:
        assert f"    {name}" in out

    # Without a registry the decision is only stated, and nothing is counted.
    out = run("verify", docs["complete"]).stdout.decode()
    assert "not recomputed; the package records SUPPORTED (only stated)" in out
    assert "evidenceSignatures  not checked: no trust registry" in out
    assert "issuerSignature     not checked: no trust registry (1 carried)" in out

    # wvp-0.1 shows its conditions.
    out = run("verify", docs["order"], "--trust", docs["order_trust"]).stdout.decode()
    assert "SUPPORTING_TRANSITION: holds" in out and "CONTRADICTING_TRANSITION: does not hold" in out


def test_verify_refusal_summary_is_code_and_detail(docs):
    refusal = json.loads(tarnwell.verify(docs["refused"].read_bytes(), trust=docs["trust"].read_bytes()))["refusal"]
    r = run("verify", docs["refused"], "--trust", docs["trust"])
    assert r.stdout.decode().splitlines() == [f"{docs['refused']}: refused", f"  {refusal['code']}: {refusal['detail']}"]
    assert refusal["code"] == "DECISION_MISMATCH"


@pytest.mark.parametrize(
    "package, options",
    [
        ("complete", {"trust": "trust"}),
        ("complete", {}),
        ("refused", {"trust": "trust"}),
        ("complete", {"trust": "trust", "expect_tenant": pb.TENANT, "expect_claim": pb.CLAIM_ID, "protocol": "wvp-0.2"}),
        ("complete", {"trust": "trust", "expect_tenant": "someone-else"}),
        ("complete", {"trust": "trust", "max_bytes": 1 << 20}),
    ],
)
def test_verify_json_is_the_module_text(docs, package, options):
    kwargs = {k: docs[v].read_bytes() if k == "trust" else v for k, v in options.items()}
    expected = tarnwell.verify(docs[package].read_bytes(), **kwargs)
    flags = [x for k, v in options.items() for x in ("--" + k.replace("_", "-"), docs[v] if k == "trust" else v)]
    r = run("verify", docs[package], "--json", *flags)
    assert r.stdout == expected.encode() + b"\n"
    assert r.returncode == {"complete": 0, "incomplete": 1, "refused": 2}[json.loads(expected)["outcome"]]


def test_verify_record_and_expected_contract(docs, tmp_path):
    report = json.loads(tarnwell.verify(docs["complete"].read_bytes(), trust=docs["trust"].read_bytes()))
    record = write(tmp_path / "record.json", json.dumps(report["workRecord"]).encode())
    contract_hex = report["contract"]["digest"]["hex"]
    r = run("verify", docs["complete"], "--trust", docs["trust"], "--record", record, "--expect-contract", contract_hex)
    assert r.returncode == 0
    assert "work record: matched" in r.stdout.decode()
    assert f"expectations met: contract sha-256:{contract_hex}" in r.stdout.decode()

    other = dict(report["workRecord"], decision="CONTRADICTED")
    write(record, json.dumps(other).encode())
    r = run("verify", docs["complete"], "--trust", docs["trust"], "--record", record, "--json")
    assert r.returncode == 2
    assert json.loads(r.stdout)["refusal"]["code"] == "RECORD_MISMATCH"


def test_verify_reads_standard_input(docs):
    package = docs["complete"].read_bytes()
    from_file = run("verify", docs["complete"], "--trust", docs["trust"], "--json")
    from_stdin = run("verify", "-", "--trust", docs["trust"], "--json", input=package)
    assert from_stdin.returncode == 0
    assert from_stdin.stdout == from_file.stdout

    # The registry may come from standard input too; only one argument can.
    assert run("verify", docs["complete"], "--trust", "-", "--json", input=docs["trust"].read_bytes()).stdout == from_file.stdout
    r = run("verify", "-", "--trust", "-", input=package)
    assert r.returncode == 3
    one_error_line(r, "USAGE")


@pytest.mark.parametrize(
    "args, code",
    [
        (["verify", "{missing}", "--trust", "{trust}"], "FILE"),
        (["verify", "{dir}", "--trust", "{trust}"], "FILE"),
        (["verify", "{complete}", "--trust", "{missing}"], "FILE"),
        (["verify", "{complete}", "--trust", "{garbage}"], "TRUST_REGISTRY"),
        (["verify", "{complete}", "--trust", "{trust}", "--record", "{garbage}"], "WORK_RECORD"),
        (["verify", "{complete}", "--trust", "{trust}", "--protocol", "wvp-9"], "USAGE"),
        (["verify", "{complete}", "--expect-contract", "ABC"], "USAGE"),
        (["verify", "{complete}", "--max-bytes", "-1"], "USAGE"),
        (["verify", "{complete}", "--max-bytes", "many"], "USAGE"),
        (["verify", "{complete}", "--max-bytes", "100"], "RESOURCE_LIMIT"),
        (["verify", "{order}", "--expect-tenant", "acme"], "EXPECTATIONS_UNDEFINED"),
        (["verify", "{complete}", "--jobs", "0"], "USAGE"),
        (["verify", "{complete}", "--rec", "{trust}"], "USAGE"),  # no abbreviations
        (["verify", "{complete}", "--json", "--quiet"], "USAGE"),
        (["verify", "{complete}", "--require-decision", "supported"], "USAGE"),
        (["verify", "{complete}", "--require-signers", "-1"], "USAGE"),
        (["verify", "{complete}", "--bogus"], "USAGE"),
        (["verify"], "USAGE"),
        (["frobnicate"], "USAGE"),
        ([], "USAGE"),
        (["key"], "USAGE"),
        (["canonicalize", "{garbage}"], "MALFORMED_JSON"),
        (["canonicalize", "{dir}"], "FILE"),
        (["digest", "{missing}"], "FILE"),
        (["registry", "{complete}"], "TRUST_REGISTRY"),
        (["contract", "summary", "{garbage}"], "MALFORMED_JSON"),
        (["statement", "check", "{complete}", "--trust", "{garbage}"], "TRUST_REGISTRY"),
        (["chain", "{garbage}", "--trust", "{trust}"], "MALFORMED_JSON"),
        (["package", "assemble", "{garbage}", "--trust", "{trust}"], "ASSEMBLY_INPUT"),
        (["package", "assemble", "{complete}"], "USAGE"),
        (["work-unit", "{garbage}", "--tenant", "t", "--values", "{garbage}"], "WORK_UNIT"),
        (["work-unit", "{garbage}", "--tenant", "t", "--values", "{garbage}", "--inputs", "{garbage}"], "USAGE"),
    ],
)
def test_bad_input_is_one_line_and_status_3(docs, tmp_path, args, code):
    (tmp_path / "dir").mkdir()
    names = {k: str(v) for k, v in docs.items()}
    names.update(missing=str(tmp_path / "missing.json"), dir=str(tmp_path / "dir"),
                 garbage=str(write(tmp_path / "garbage.json", b'{"a": [1, }')))
    r = run(*[a.format(**names) for a in args])
    assert r.returncode == 3
    one_error_line(r, code)
    assert r.stdout == b""


def test_file_errors_name_the_file(docs, tmp_path):
    missing = tmp_path / "nowhere.json"
    assert one_error_line(run("verify", missing, "--trust", docs["trust"]), "FILE") == f"FILE: {missing}: no such file"
    assert one_error_line(run("digest", tmp_path), "FILE") == f"FILE: {tmp_path}: is a directory"
    assert "--max-bytes" in one_error_line(run("verify", docs["complete"], "--max-bytes", "-5"), "USAGE")


def test_several_packages_in_workers_give_the_same_results(docs, tmp_path):
    packages = [docs["complete"], docs["refused"], docs["complete"], docs["refused"], docs["complete"]]
    one = run("verify", *packages, "--trust", docs["trust"], "--json")
    two = run("verify", *packages, "--trust", docs["trust"], "--json", "--jobs", "2")
    assert one.returncode == two.returncode == 2  # the highest status
    assert one.stdout == two.stdout
    lines = one.stdout.decode().splitlines()
    assert [json.loads(x)["outcome"] for x in lines] == ["complete", "refused", "complete", "refused", "complete"]
    assert lines[0] == tarnwell.verify(docs["complete"].read_bytes(), trust=docs["trust"].read_bytes())
    # With --json the tally goes to stderr, keeping stdout one report per line; no bar off a terminal.
    assert two.stderr.decode() == "5 packages: 3 complete, 0 incomplete, 2 refused, 0 not verified\n"

    # A missing package is reported, the others still verified, and the status is 3.
    summary = run("verify", docs["complete"], tmp_path / "gone.json", docs["refused"], "--trust", docs["trust"], "--jobs", "2")
    assert summary.returncode == 3
    out = summary.stdout.decode()
    assert out.index(f"{docs['complete']}: complete") < out.index(f"{docs['refused']}: refused")
    assert out.endswith("3 packages: 1 complete, 0 incomplete, 1 refused, 1 not verified\n")
    assert summary.stderr.decode() == f"FILE: {tmp_path / 'gone.json'}: no such file\n"


def test_progress_bar_only_on_a_terminal(docs):
    pty = pytest.importorskip("pty")
    master, slave = pty.openpty()
    try:
        r = subprocess.run(
            [sys.executable, "-m", "tarnwell", "verify", str(docs["complete"]), str(docs["complete"]), "--trust", str(docs["trust"]), "--json"],
            stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL, timeout=120,
        )
        os.close(slave)
        slave = -1
        err = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            err += chunk
    finally:
        os.close(master)
        if slave != -1:
            os.close(slave)
    assert r.returncode == 0
    assert b"2/2" in err and b"[" in err
    assert b"2/2" not in r.stdout and b"\r" not in r.stdout
    assert len(r.stdout.splitlines()) == 2


def on_terminal(*args: Any, env: dict[str, str]) -> tuple[int, bytes, bytes]:
    """Runs with standard output and standard error each on a terminal of its own; returns what each showed."""
    pty = pytest.importorskip("pty")
    masters, slaves = zip(*(pty.openpty() for _ in range(2)))
    shown = {m: b"" for m in masters}
    try:
        proc = subprocess.Popen([sys.executable, "-m", "tarnwell", *map(str, args)], stdin=subprocess.DEVNULL,
                                stdout=slaves[0], stderr=slaves[1], env={**os.environ, **env})
        for s in slaves:
            os.close(s)
        open_masters = list(masters)
        while open_masters:
            for m in select.select(open_masters, [], [], 60)[0]:
                try:
                    chunk = os.read(m, 4096)
                except OSError:
                    chunk = b""
                if chunk:
                    shown[m] += chunk
                else:
                    open_masters.remove(m)
        status = proc.wait(timeout=60)
    finally:
        for m in masters:
            os.close(m)
    return status, shown[masters[0]], shown[masters[1]]


@pytest.mark.parametrize(
    "env, flags, colour, bar",
    [
        ({"TERM": "xterm"}, [], True, True),
        ({"TERM": "xterm", "NO_COLOR": "1"}, ["--no-progress"], False, False),
        ({"TERM": "dumb"}, [], False, False),
    ],
)
def test_colour_and_progress_on_a_terminal(docs, env, flags, colour, bar):
    status, out, err = on_terminal("verify", docs["complete"], docs["refused"], "--trust", docs["trust"], *flags, env=env)
    assert status == 2
    assert (b"\x1b[32mcomplete\x1b[0m" in out and b"\x1b[31mrefused\x1b[0m" in out) == colour
    assert (b"\x1b" in out) == colour
    assert (b"2/2" in err) == bar
    assert b"2/2" not in out


# the acceptance policy


@pytest.fixture
def policy_docs(docs, tmp_path):
    """Beside the registry: packages whose decision is CONTRADICTED, whose one signature is copied three times, or stripped."""
    complete = json.loads(docs["complete"].read_bytes())
    done = [pb.Evidence(pb.uuid(n), pb.complete_body("order", as_of="1714564800"), source=s) for n, s in ((3, "erp"), (4, "crm"))]
    contradicted = pb.signed_package(pb.Draft(evidence=[pb.order(1, amount="5"), *done]))
    return dict(
        docs,
        contradicted=write(tmp_path / "contradicted.json", pb.enc(contradicted)),
        copied=write(tmp_path / "copied.json", pb.enc(dict(complete, signatures=complete["signatures"] * 3))),
        stripped=write(tmp_path / "stripped.json", pb.enc(dict(complete, signatures=[]))),
    )


@pytest.mark.parametrize(
    "package, flags, status, policy_line",
    [
        ("contradicted", [], 0, None),  # verified is not supported: without a policy, 0
        ("contradicted", ["--require-decision", "SUPPORTED"], 4, "not accepted: decision CONTRADICTED, SUPPORTED required"),
        ("copied", ["--require-signers", "2"], 4, "not accepted: 1 distinct issuer key counted, 2 required"),
        ("stripped", ["--require-signers", "1"], 4, "not accepted: 0 distinct issuer keys counted, 1 required"),
        ("complete", ["--require-decision", "SUPPORTED", "--require-signers", "1"], 0, "accepted"),
        ("refused", ["--require-decision", "SUPPORTED"], 2, None),
    ],
)
def test_verify_policy_status_and_line(policy_docs, package, flags, status, policy_line):
    r = run("verify", policy_docs[package], "--trust", policy_docs["trust"], *flags)
    assert r.returncode == status, r.stderr
    policy = [x for x in r.stdout.decode().splitlines() if x.startswith("  policy ")]
    assert policy == ([] if policy_line is None else [f"  policy      {policy_line}"])


def test_verify_policy_with_json_keeps_the_module_text(policy_docs):
    r = run("verify", policy_docs["copied"], "--trust", policy_docs["trust"], "--json", "--require-signers", "2")
    assert r.returncode == 4
    assert r.stdout == tarnwell.verify(policy_docs["copied"].read_bytes(), trust=policy_docs["trust"].read_bytes()).encode() + b"\n"
    assert one_error_line(r, "NOT_ACCEPTED") == f"NOT_ACCEPTED: {policy_docs['copied']}: 1 distinct issuer key counted, 2 required"
    summary = run("verify", policy_docs["copied"], "--trust", policy_docs["trust"]).stdout.decode()
    assert "  signers     1 distinct issuer key (iss1); 3 signatures counted, copies by one key count once" in summary


# batch output


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_verify_jsonl_matches_every_input(policy_docs, tmp_path, jobs):
    gone = tmp_path / "gone.json"
    names = [policy_docs["complete"], gone, policy_docs["refused"], policy_docs["contradicted"]]
    r = run("verify", *names, "--trust", policy_docs["trust"], "--jsonl", "--require-decision", "SUPPORTED", "--jobs", jobs)
    assert r.returncode == 4
    lines = [json.loads(x) for x in r.stdout.decode().splitlines()]
    assert [x["path"] for x in lines] == [str(n) for n in names]
    trust = policy_docs["trust"].read_bytes()
    for name, line in zip(names, lines):
        if name == gone:
            assert line == {"path": str(gone), "error": {"code": "FILE", "message": "no such file"}}
        else:
            assert line["report"] == json.loads(tarnwell.verify(name.read_bytes(), trust=trust))
    assert [x.get("policy", {}).get("accepted") for x in lines] == [True, None, False, False]
    assert r.stderr.decode() == (f"FILE: {gone}: no such file\n"
                                 "4 packages: 2 complete, 0 incomplete, 1 refused, 1 not verified; 1 not accepted by the policy\n")


def test_verify_quiet_is_one_line_per_package(policy_docs, tmp_path):
    names = [policy_docs["complete"], policy_docs["refused"], tmp_path / "gone.json", policy_docs["contradicted"]]
    r = run("verify", *names, "--trust", policy_docs["trust"], "--quiet")
    assert r.returncode == 3
    assert r.stdout.decode().splitlines() == [
        f"{names[0]}: complete SUPPORTED",
        f"{names[1]}: refused DECISION_MISMATCH",
        f"{names[2]}: not verified FILE",
        f"{names[3]}: complete CONTRADICTED",
    ]
    assert run("verify", policy_docs["complete"], "--quiet").stdout.decode() == f"{names[0]}: incomplete -\n"


# messages that explain


def test_a_reformatted_package_gets_a_hint_and_the_way_back(docs, tmp_path):
    pretty = write(tmp_path / "pretty.json", json.dumps(json.loads(docs["complete"].read_bytes()), indent=2).encode() + b"\n")
    r = run("verify", pretty, "--trust", docs["trust"])
    assert r.returncode == 2
    lines = r.stdout.decode().splitlines()
    assert lines[1].startswith("  NOT_CANONICAL: ")
    assert lines[2] == ("  hint: the text is not canonical, but its canonical form verifies (complete): "
                        "it was reformatted (white space, key order or escapes), not tampered with")
    command = lines[3].removeprefix("  hint: only the canonical text is accepted: ")
    assert command == f"tarnwell canonicalize {shlex.quote(str(pretty))} -o pretty.canonical.json"
    assert run(*shlex.split(command)[1:], cwd=tmp_path).returncode == 0
    assert run("verify", tmp_path / "pretty.canonical.json", "--trust", docs["trust"]).returncode == 0

    # Tampered and reformatted: no such hint.
    tampered = json.loads(docs["complete"].read_bytes())
    tampered["files"][0]["content"]["tenant"]["value"] = "other"
    write(pretty, json.dumps(tampered, indent=2).encode())
    assert "hint" not in run("verify", pretty, "--trust", docs["trust"]).stdout.decode()


def test_a_registry_given_as_a_package_is_named(docs, tmp_path):
    canonical = write(tmp_path / "canonical-registry.json", tarnwell.canonicalize(docs["trust"].read_bytes()))
    for registry, refusal in ((canonical, "UNSUPPORTED_VERSION: manifest.packageVersion is not 2"), (docs["trust"], "NOT_CANONICAL: ")):
        r = run("verify", registry, "--trust", docs["trust"])
        assert r.returncode == 2
        lines = r.stdout.decode().splitlines()
        assert lines[1].startswith("  " + refusal)
        assert lines[2:] == ["  hint: this is a trust registry, not a package: give it with --trust"]


# hostile files and broken outputs


def limited(**limits: int) -> Any:
    def apply() -> None:
        for name, value in limits.items():
            resource.setrlimit(getattr(resource, name), (value, value))
    return apply


@pytest.mark.parametrize(
    "args, stdin, line",
    [
        (["verify", "/dev/zero"], None, "RESOURCE_LIMIT: /dev/zero: not examined: the package exceeds a resource limit: larger than 33554432 bytes"),
        (["verify", "/dev/zero", "--max-bytes", "100"], None, "RESOURCE_LIMIT: /dev/zero: not examined: the package exceeds a resource limit: larger than 100 bytes"),
        (["verify", "-"], "/dev/zero", "RESOURCE_LIMIT: -: not examined: the package exceeds a resource limit: larger than 33554432 bytes"),
        (["verify", "{complete}", "--trust", "-"], "/dev/zero", "RESOURCE_LIMIT: trust registry: larger than 33554432 bytes"),
        (["canonicalize", "/dev/zero"], None, "RESOURCE_LIMIT: input: larger than 33554432 bytes"),
        (["key", "public", "/dev/zero"], None, "FILE: /dev/zero: not a seed file: it holds more than 32 bytes, a seed file holds exactly 32 raw bytes"),
        (["key", "public", "-"], "/dev/zero", "FILE: -: not a seed file: it holds more than 32 bytes, a seed file holds exactly 32 raw bytes"),
    ],
)
def test_endless_input_is_read_only_up_to_the_limit(docs, args, stdin, line):
    # An endless stream under 1 GiB of address space: reading it all would never end (or run out of memory).
    # The sanitizer's shadow memory cannot start under that limit; there the timeout alone guards.
    limits = {} if "asan" in os.environ.get("LD_PRELOAD", "") else {"RLIMIT_AS": 1 << 30}
    with open(stdin or os.devnull, "rb") as source:
        r = subprocess.run([sys.executable, "-m", "tarnwell", *[a.format(complete=docs["complete"]) for a in args]],
                           stdin=source, capture_output=True, timeout=60, preexec_fn=limited(**limits))
    assert r.returncode == 3
    assert one_error_line(r, line.split(":")[0]) == line


@pytest.mark.parametrize(
    "args, stdout, line",
    [
        (["canonicalize", "{complete}"], "closed", "OUTPUT: standard output is closed"),
        (["canonicalize", "{complete}"], "/dev/full", "OUTPUT: standard output: no space left on device"),
        (["verify", "{complete}", "--trust", "{trust}"], "/dev/full", "OUTPUT: standard output: no space left on device"),
        (["info"], "closed", "OUTPUT: standard output is closed"),
        (["verify", "{complete}", "{refused}", "--trust", "{trust}", "--jobs", "2"], "closed", "OUTPUT: standard output is closed"),
    ],
)
def test_output_faults_are_one_line_and_status_3(docs, args, stdout, line):
    argv = [sys.executable, "-m", "tarnwell", *[a.format(**{k: str(v) for k, v in docs.items()}) for a in args]]
    if stdout == "closed":
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60, pass_fds=(),
                           preexec_fn=lambda: os.close(1))
    else:
        with open(stdout, "wb") as out:
            r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 3
    assert r.stderr.decode() == line + "\n"


def test_output_file_is_replaced_only_when_complete(tmp_path):
    trust = write(tmp_path / "registry.json", pb.trust())
    the_parts = write(tmp_path / "parts.json", json.dumps(parts(pb.Draft())).encode())
    out = write(tmp_path / "part.out", b"the previous package")
    out.chmod(0o640)
    # Past a 2 KiB file-size limit the write fails: the old file stays whole, and no temporary file is left.
    r = run("package", "assemble", the_parts, "--trust", trust, "-o", out, preexec_fn=limited(RLIMIT_FSIZE=2048))
    assert r.returncode == 3
    assert one_error_line(r, "FILE") == f"FILE: {out}: file too large"
    assert out.read_bytes() == b"the previous package"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["part.out", "parts.json", "registry.json"]

    r = run("package", "assemble", the_parts, "--trust", trust, "-o", out)
    assert r.returncode == 0
    assert out.read_bytes() == tarnwell.assemble_package(the_parts.read_bytes(), trust.read_bytes())[0]
    assert stat.S_IMODE(out.stat().st_mode) == 0o640  # the replaced file keeps its mode


# keys


def test_key_new_writes_a_private_seed_and_never_shows_it(tmp_path):
    out = tmp_path / "issuer.seed"
    r = run("key", "new", out)
    assert r.returncode == 0, r.stderr
    seed = out.read_bytes()
    assert len(seed) == 32
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    assert r.stdout.decode() == b.public_key_text(seed) + "\n"  # cryptography's own spelling

    public = run("key", "public", out)
    assert public.stdout == r.stdout and public.stderr == b""

    # Refuses to overwrite, and the seed stays as it was.
    again = run("key", "new", out)
    assert again.returncode == 3
    one_error_line(again, "FILE")
    assert out.read_bytes() == seed

    # A seed readable by others still works, with a warning.
    out.chmod(0o644)
    loose = run("key", "public", out)
    assert loose.returncode == 0 and loose.stdout == r.stdout
    assert "warning:" in loose.stderr.decode() and "chmod 600" in loose.stderr.decode()

    everything = b"".join(x.stdout + x.stderr for x in (r, public, again, loose))
    for spelling in (seed, seed.hex().encode(), seed.hex().upper().encode(), base64.b64encode(seed)):
        assert spelling not in everything


@pytest.mark.parametrize("content", [b"", bytes(31), bytes(33), b"ab" * 32, b"ab" * 32 + b"\n"])
def test_seed_files_of_the_wrong_size_are_refused(tmp_path, content):
    path = seed_file(tmp_path / "bad.seed", content)
    r = run("key", "public", path)
    assert r.returncode == 3
    line = one_error_line(r, "FILE")
    assert f"it holds {len(content)} bytes" in line
    if content:
        assert content.decode("latin-1") not in line


def test_key_new_refuses_standard_output(tmp_path):
    r = run("key", "new", "-")
    assert r.returncode == 3 and r.stdout == b""
    one_error_line(r, "USAGE")


# statements, chains, admission


def test_statement_sign_matches_an_independent_signer(tmp_path):
    key = b.Key()
    value = b.statement()
    path = write(tmp_path / "statement.json", json.dumps(value, indent=2).encode())
    seed = seed_file(tmp_path / "k.seed", key.seed)
    trust = write(tmp_path / "registry.json", b.registry(key))

    r = run("statement", "sign", path, "--seed-file", seed, "--key-id", key.key_id, "--trust", trust)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b.canonical(b.signed(value, key))  # not a terminal: exactly the document

    # The signed statement goes straight into check, through a file and through stdin.
    out = tmp_path / "signed.json"
    assert run("statement", "sign", "-", "--seed-file", seed, "--key-id", key.key_id, "-o", out, input=path.read_bytes()).returncode == 0
    assert out.read_bytes() == r.stdout
    check = run("statement", "check", "-", "--trust", trust, input=r.stdout)
    assert check.returncode == 0
    assert check.stdout == tarnwell.check_statement(r.stdout, trust=trust.read_bytes()).encode() + b"\n"
    assert json.loads(check.stdout)["outcome"] == "authenticated"


def test_statement_sign_and_check_refusals(tmp_path):
    key = b.Key()
    seed = seed_file(tmp_path / "k.seed", key.seed)
    trust = write(tmp_path / "registry.json", b.registry(key))
    path = write(tmp_path / "statement.json", json.dumps(b.statement()).encode())

    # A key the registry does not hold: signed, but refused when checked.
    r = run("statement", "sign", path, "--seed-file", seed, "--key-id", "nobody", "--trust", trust)
    assert r.returncode == 2 and r.stdout == b""
    assert one_error_line(r, "UNKNOWN_KEY") == f"UNKNOWN_KEY: statement {b.STATEMENT_ID}: the registry holds no key nobody"

    # A statement that is not one: refused before anything is written.
    write(path, json.dumps(b.statement(extra=1)).encode())
    r = run("statement", "sign", path, "--seed-file", seed, "--key-id", key.key_id)
    assert r.returncode == 2
    one_error_line(r, "MALFORMED")

    tampered = b.signed(b.statement(), key)
    tampered["statement"]["subject"]["key"] = "order-43"
    r = run("statement", "check", write(tmp_path / "t.json", b.text(tampered)), "--trust", trust)
    assert r.returncode == 2
    assert json.loads(r.stdout)["refusal"]["code"] == "SIGNATURE_INVALID"


def test_chain_with_anchor(tmp_path):
    key = b.Key()
    trust = write(tmp_path / "registry.json", b.registry(key))
    steps = b.stream_steps(0, 3, key=key)
    first = run("chain", write(tmp_path / "s1.json", b.text(steps)), "--trust", trust)
    assert first.returncode == 0
    assert first.stdout == tarnwell.verify_chain(b.text(steps), trust.read_bytes()).encode() + b"\n"
    head = write(tmp_path / "head.json", json.dumps(json.loads(first.stdout)["head"]).encode())

    more = b.stream_steps(3, 2, previous=b.statement_digest(steps[-1]["statement"]), key=key)
    second = run("chain", write(tmp_path / "s2.json", b.text(more)), "--trust", trust, "--anchor", head)
    assert second.returncode == 0
    assert json.loads(second.stdout)["last"] == 4

    gap = run("chain", tmp_path / "s2.json", "--trust", trust)  # no anchor: does not start at step 0
    assert gap.returncode == 2
    assert json.loads(gap.stdout)["refusal"]["code"] == "CHAIN_GENESIS_INVALID"


def test_admit(tmp_path):
    key = b.Key()
    trust = write(tmp_path / "registry.json", b.registry(key))
    evidence = write(tmp_path / "evidence.json", b.text([b.evidence(b.statement(), key=key)]))
    claimed = write(tmp_path / "claimed.json", b.text([b.STATEMENT_ID]))
    manifest = write(tmp_path / "manifest.json", b.text({"packageId": "p", "claimId": "c", "assembledAt": "x", "ingestedAt": "y"}))
    r = run("admit", evidence, "--tenant", b.TENANT, "--claimed", claimed, "--trust", trust, "--manifest", manifest)
    assert r.returncode == 0
    expected = tarnwell.admit(b.TENANT, claimed.read_bytes(), evidence.read_bytes(), trust.read_bytes(), manifest=manifest.read_bytes())
    assert r.stdout == expected.encode() + b"\n"

    write(claimed, b.text([b.STATEMENT_ID, b.uuid(7)]))
    r = run("admit", evidence, "--tenant", b.TENANT, "--claimed", claimed, "--trust", trust)
    assert r.returncode == 2
    assert json.loads(r.stdout)["refusal"]["code"] == "MISSING_EVIDENCE"


# contracts, packages and the small commands


def test_contract_summary_and_evaluate(tmp_path):
    contract = write(tmp_path / "contract.json", cb.enc(cb.contract(pb.BIG_ORDER)))
    env = write(tmp_path / "env.json", cb.enc(cb.env(facts=[cb.order("o1", amount="12")])))
    r = run("contract", "summary", contract)
    assert r.returncode == 0 and r.stdout == tarnwell.contract_summary(contract.read_bytes()).encode() + b"\n"

    r = run("contract", "evaluate", contract, env)
    assert r.returncode == 0
    assert r.stdout == tarnwell.evaluate_contract(contract.read_bytes(), env.read_bytes()).encode() + b"\n"
    assert json.loads(r.stdout)["decision"] == "SUPPORTED"

    write(env, cb.enc(cb.env(facts=[cb.order("o1", amount="twelve")])))
    r = run("contract", "evaluate", contract, env)
    assert r.returncode == 2
    assert "refused" in json.loads(r.stdout)


def test_contract_check_and_explained_evaluation(tmp_path):
    contract = write(tmp_path / "contract.json", cb.enc(cb.contract(pb.BIG_ORDER)))
    bad = write(tmp_path / "bad.json", cb.enc(cb.contract(cb.exists("o", "orders", cb.T))))
    env = write(tmp_path / "env.json", cb.enc(cb.env(facts=[cb.order("o1", amount="5")])))
    r = run("contract", "check", contract)
    assert r.returncode == 0 and r.stdout.decode().startswith(f"{contract}: well formed\n  contract      c1 1.0\n")
    r = run("contract", "check", bad)
    assert r.returncode == 2 and r.stdout.decode().splitlines() == [
        f"{bad}: refused: CONTRACT_ILL_FORMED", '  requires[0].predicate.in: kind "orders" is not declared [undeclared-kind]']
    for args, text in (([contract], tarnwell.explain_contract(contract.read_bytes())),
                       ([contract, env, "--explain"], tarnwell.explain_contract(contract.read_bytes(), env.read_bytes()))):
        r = run("contract", "check" if len(args) == 1 else "evaluate", *args, "--json")
        assert r.returncode == 0 and r.stdout == text.encode() + b"\n"

    r = run("contract", "evaluate", contract, env, "--explain")
    assert r.returncode == 0 and r.stdout.decode().splitlines()[:3] == ["decision UNDETERMINED", "  r01: UNKNOWN", "    to decide it:"]
    r = run("contract", "evaluate", bad, env, "--explain")
    assert r.returncode == 2 and r.stdout.decode().startswith("refused: CONTRACT_ILL_FORMED\n")
    one_error_line(run("contract", "evaluate", contract, env, "--json"), "USAGE")


def parts(draft: pb.Draft) -> dict[str, Any]:
    """The assembly parts of a draft."""
    return {
        "tenant": draft.tenant,
        "claim": {"id": draft.claim_id, "claimant": draft.claimant, "submittedAt": draft.submitted_at, "inputs": draft.claim_inputs},
        "contract": draft.contract,
        "evidence": [{"statement": e.signed(), "body": e.body} for e in draft.evidence],
        "evaluation": {"packageId": pb.PACKAGE_UUID, "ingestedAt": draft.ingested_at,
                       "assembledAt": draft.assembled_at, "evaluatedAt": draft.evaluated_at},
    }


def test_assemble_sign_verify_pipeline(tmp_path):
    trust = write(tmp_path / "registry.json", pb.trust())
    the_parts = write(tmp_path / "parts.json", json.dumps(parts(pb.Draft(evidence=[pb.order(2), pb.order(1)]))).encode())
    issuer = seed_file(tmp_path / "issuer.seed", pb.ISSUER_KEY.seed)
    package, report = tarnwell.assemble_package(the_parts.read_bytes(), trust.read_bytes())

    # To standard output: exactly the package text.
    r = run("package", "assemble", the_parts, "--trust", trust)
    assert r.returncode == 0 and r.stdout == package

    # To a file, with the report beside it.
    out, report_file = tmp_path / "package.json", tmp_path / "report.json"
    r = run("package", "assemble", the_parts, "--trust", trust, "-o", out, "--report", report_file)
    assert r.returncode == 0
    assert out.read_bytes() == package and report_file.read_bytes() == report.encode()
    assert r.stdout.decode() == f"{out}: {json.loads(report)['packageId']} (complete)\n"

    # Signing through a pipe, then verifying from standard input.
    signed = run("package", "sign", "-", "--seed-file", issuer, "--key-id", pb.ISSUER_KEY.key_id, "--trust", trust, input=package)
    assert signed.returncode == 0, signed.stderr
    encoded = b.sign(pb.ISSUER_KEY.seed, tarnwell.decision_signing_input(package))
    assert signed.stdout == tarnwell.attach_issuer_signature(package, pb.ISSUER_KEY.key_id, encoded, trust.read_bytes())[0]
    verified = run("verify", "-", "--trust", trust, input=signed.stdout)
    assert verified.returncode == 0
    assert "signers     1 distinct issuer key (iss1)" in verified.stdout.decode()

    # A key the registry does not let sign decisions: the module raises, status 3, nothing written.
    evidence_seed = seed_file(tmp_path / "ev.seed", pb.EVIDENCE_KEY.seed)
    bad = run("package", "sign", out, "--seed-file", evidence_seed, "--key-id", pb.EVIDENCE_KEY.key_id, "--trust", trust, "-o", tmp_path / "x.json")
    assert bad.returncode == 3
    one_error_line(bad, "ASSEMBLY_REFUSED")
    assert not (tmp_path / "x.json").exists()


def test_registry_canonicalize_digest_info(tmp_path):
    reg = write(tmp_path / "registry.json", pb.trust())
    assert run("registry", reg).stdout == tarnwell.trust_registry(reg.read_bytes()).encode() + b"\n"

    messy = write(tmp_path / "messy.json", b'{ "b": [1.0, -0, 2e1], "a": "\\/" }')
    assert run("canonicalize", messy).stdout == b'{"a":"/","b":[1,0,20]}'
    assert run("canonicalize", "-", input=messy.read_bytes()).stdout == b'{"a":"/","b":[1,0,20]}'
    out = tmp_path / "out.json"
    assert run("canonicalize", messy, "-o", out).stdout == b"" and out.read_bytes() == b'{"a":"/","b":[1,0,20]}'

    digest = run("digest", messy).stdout.decode()
    assert digest == hashlib.sha256(b'{"a":"/","b":[1,0,20]}').hexdigest() + "\n"
    assert digest.strip() == tarnwell.payload_digest(messy.read_bytes())

    assert run("info").stdout == tarnwell.build_info().encode() + b"\n"
    assert run("--version").stdout.decode().startswith("tarnwell 0.1.0 (tarnwell-verifier-")


def test_work_unit(tmp_path):
    scope = write(tmp_path / "scope.json", b'{"identity":["id","paid"],"operation":"ship","scope":"orders"}')
    values = write(tmp_path / "values.json", b'["A-7",true]')
    inputs = write(tmp_path / "inputs.json", b'{"paid":true,"id":"A-7","other":1}')
    key = seed_file(tmp_path / "tenant.key", bytes(range(32)))
    expected = tarnwell.work_unit("t1", scope.read_bytes(), values=values.read_bytes(), key=bytes(range(32)))
    by_values = run("work-unit", scope, "--tenant", "t1", "--values", values, "--key-file", key)
    by_inputs = run("work-unit", scope, "--tenant", "t1", "--inputs", inputs, "--key-file", key)
    assert by_values.returncode == 0
    assert by_values.stdout == by_inputs.stdout == expected.encode() + b"\n"
    assert json.loads(run("work-unit", scope, "--tenant", "t1", "--values", values).stdout).keys() == {"identity", "version"}


COMMANDS = [
    [], ["verify"], ["key"], ["key", "new"], ["key", "public"], ["statement"], ["statement", "sign"],
    ["statement", "check"], ["chain"], ["admit"], ["contract"], ["contract", "summary"], ["contract", "check"],
    ["contract", "evaluate"],
    ["package"], ["package", "assemble"], ["package", "sign"], ["registry"], ["canonicalize"], ["digest"],
    ["work-unit"], ["info"],
]


@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: " ".join(c) or "tarnwell")
def test_help_on_every_command(command):
    r = run(*command, "--help")
    assert r.returncode == 0 and r.stderr == b""
    text = r.stdout.decode()
    assert text.startswith("usage: tarnwell")
    assert "example:\n  tarnwell" in text


def test_installed_console_script(docs):
    script = shutil.which("tarnwell")
    if script is None:
        pytest.skip("no tarnwell console script on PATH")
    probe = subprocess.run([script, "--version"], capture_output=True, timeout=60)
    if probe.returncode != 0 or "tarnwell-verifier-" not in probe.stdout.decode():
        pytest.skip("the tarnwell on PATH is not this package's console script")
    r = subprocess.run([script, "verify", str(docs["complete"]), "--trust", str(docs["trust"]), "--json"], capture_output=True, timeout=60)
    assert r.returncode == 0
    assert json.loads(r.stdout)["outcome"] == "complete"
