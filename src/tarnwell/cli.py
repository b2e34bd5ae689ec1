"""The `tarnwell` command line: a thin layer over the module's functions.

Every command reads its documents from files (or `-`, standard input), calls
one or a few module functions and writes what they return. Nothing here
decides anything about a document: verdicts, refusals and error texts are the
module's own. Exit status: 0 done (a package complete), 1 a package
incomplete, 2 refused (the module's answer is a refusal), 3 the call could
not be made (a `NativeError`, a file problem or a usage error). Errors go to
standard error as one line, `CODE: message`. See docs/cli.md.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import signal
import stat
import sys
from dataclasses import dataclass
from typing import Any, Callable, NoReturn, Sequence

import tarnwell
from tarnwell import NativeError

EXIT_OK = 0
EXIT_INCOMPLETE = 1
EXIT_REFUSED = 2
EXIT_ERROR = 3
EXIT_INTERRUPTED = 130

SEED_BYTES = 32
FILE = "FILE"  # the one code for files that cannot be used: missing, a directory, unreadable, wrong shape
USAGE = "USAGE"


class CliError(Exception):
    """A problem to report as one line `CODE: message`, ending the command."""

    def __init__(self, code: str, message: str, status: int = EXIT_ERROR) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.status = status


class Parser(argparse.ArgumentParser):
    """argparse exits with 2 on a usage error, which would read as "refused"."""

    def error(self, message: str) -> NoReturn:
        raise CliError(USAGE, f"{self.prog}: {message}")


# Input and output.

_stdin_taken = False


def read_input(path: str) -> bytes:
    """The bytes of a file, or of standard input for `-` (once per command)."""
    global _stdin_taken
    if path == "-":
        if _stdin_taken:
            raise CliError(USAGE, "standard input (-) can be given for one argument only")
        _stdin_taken = True
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise file_error(path, e) from None


def file_error(path: str, e: OSError) -> CliError:
    if isinstance(e, IsADirectoryError):
        reason = "is a directory"
    elif isinstance(e, FileNotFoundError):
        reason = "no such file"
    elif isinstance(e, PermissionError):
        reason = "permission denied"
    elif isinstance(e, FileExistsError):
        reason = "already exists"
    else:
        reason = (e.strerror or "cannot be used").lower()
    return CliError(FILE, f"{path}: {reason}")


def read_optional(path: str | None) -> bytes | None:
    return None if path is None else read_input(path)


def read_seed(path: str, what: str = "seed file") -> bytes:
    """A 32-byte secret (an Ed25519 seed or a work-unit key) from a file of exactly those raw bytes.

    The content never appears in a message: only its length does.
    """
    mode = 0
    if path != "-":
        try:
            mode = os.stat(path).st_mode
        except OSError as e:
            raise file_error(path, e) from None
        if stat.S_ISDIR(mode):
            raise CliError(FILE, f"{path}: is a directory")
    data = read_input(path)
    if len(data) != SEED_BYTES:
        raise CliError(FILE, f"{path}: not a {what}: it holds {len(data)} bytes, a {what} holds exactly {SEED_BYTES} raw bytes")
    if path != "-" and mode & (stat.S_IRGRP | stat.S_IROTH):
        warn(f"warning: {path} can be read by group or others; a {what} should be private (chmod 600 {path})")
    return data


def write_out(data: bytes) -> None:
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def say(text: str) -> None:
    """A line of readable output on standard output."""
    write_out(text.encode() + b"\n")


def warn(text: str) -> None:
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def write_json(text: str) -> None:
    """A result or report: the module's text, then a line feed (one JSON text per line)."""
    write_out(text.encode() + b"\n")


def write_document(data: bytes, out: str | None) -> None:
    """A document (canonical text) exactly as returned, so that it can be digested or read by the next command.

    A line feed is added only on a terminal, for the prompt's sake.
    """
    if out is None or out == "-":
        write_out(data + (b"\n" if sys.stdout.isatty() else b""))
        return
    try:
        with open(out, "wb") as f:
            f.write(data)
    except OSError as e:
        raise file_error(out, e) from None


def answer(text: str, refused: bool) -> int:
    write_json(text)
    return EXIT_REFUSED if refused else EXIT_OK


def is_refused(text: str) -> bool:
    return bool(json.loads(text).get("outcome") == "refused")


# verify

@dataclass(frozen=True)
class Task:
    name: str  # as the user wrote it
    data: bytes | None  # standard input, already read; else the worker reads `name`


@dataclass(frozen=True)
class Verified:
    name: str
    status: int
    text: str | None  # the module's report or refusal text
    error: tuple[str, str] | None  # (code, message) when the call could not be made


_options: dict[str, Any] = {}


def _init_worker(options: dict[str, Any], worker: bool = False) -> None:
    global _options
    _options = options
    if worker:
        # Ctrl-C is the parent's to handle; a worker stops when the pool does.
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def verify_task(task: Task) -> Verified:
    """One package, in this process or in a worker."""
    try:
        data = task.data if task.data is not None else read_input(task.name)
        text = tarnwell.verify(data, **_options)
    except CliError as e:
        return Verified(task.name, EXIT_ERROR, None, (e.code, e.message))
    except NativeError as e:
        return Verified(task.name, EXIT_ERROR, None, (str(e.args[0]), f"{task.name}: {e.args[1]}"))
    outcome = json.loads(text)["outcome"]
    status = {"complete": EXIT_OK, "incomplete": EXIT_INCOMPLETE}.get(outcome, EXIT_REFUSED)
    return Verified(task.name, status, text, None)


# From the package itself out to what no check reaches.
PROPERTY_ORDER = [
    "packageIntegrity",
    "evidenceSignatures",
    "signerAuthority",
    "decisionReproduced",
    "issuerSignature",
    "sourceTruthfulness",
]

STATUS_WORDS = {
    "established": "established",
    "not_checked": "not checked",
    "not_established": "not established",
    "absent": "absent",
}


def property_line(name: str, prop: dict[str, Any]) -> str:
    words = STATUS_WORDS.get(prop.get("status", ""), str(prop.get("status")))
    if name == "issuerSignature" and "count" in prop:
        words += f", {prop['count']} counted"
    if "reason" in prop:
        words += ": " + str(prop["reason"]).replace("_", " ")
    if "carried" in prop:
        words += f" ({prop['carried']} carried)"
    return f"    {name:<20}{words}"


def summary(name: str, report: dict[str, Any]) -> list[str]:
    """A report (or refusal) in lines a person reads; every value comes from the report."""
    outcome = report.get("outcome", "")
    lines = [f"{name}: {outcome}"]
    if outcome == "refused":
        refusal = report.get("refusal", {})
        lines.append(f"  {refusal.get('code')}: {refusal.get('detail')}")
        return lines
    stated = report.get("stated", {})
    lines.append(f"  package     {report.get('packageId')}")
    lines.append(f"  protocol    {report.get('protocol')} ({report.get('protocolStatus')})")
    lines.append(f"  tenant      {report.get('tenant')}")
    lines.append(f"  claim       {report.get('claim')}")
    contract = report.get("contract")
    if isinstance(contract, dict):
        digest = contract.get("digest", {})
        lines.append(f"  contract    {contract.get('id')} {contract.get('version')} ({digest.get('algorithm')}:{digest.get('hex')})")
    else:
        lines.append(f"  contract    {stated.get('contractReference')} (as stated)")
    props = report.get("properties", {})
    decided = props.get("decisionReproduced", {})
    if decided.get("status") == "established":
        lines.append(f"  decision    {decided.get('decision')}, recomputed from the evidence")
        for r in decided.get("requirements", []):
            lines.append(f"    {r.get('id')}: {r.get('value')}")
        for c in decided.get("conditions", []):
            lines.append(f"    {c.get('id')}: {'holds' if c.get('holds') else 'does not hold'}")
        for member in ("ignored", "conflicts"):
            if decided.get(member):
                lines.append(f"    {member}: {len(decided[member])}")
    else:
        lines.append(f"  decision    not recomputed; the package records {stated.get('recordedDecision') or 'none'} (only stated)")
    lines.append("  properties")
    for prop_name in sorted(props, key=lambda n: PROPERTY_ORDER.index(n) if n in PROPERTY_ORDER else len(PROPERTY_ORDER)):
        lines.append(property_line(prop_name, props[prop_name]))
    keys = report.get("verifiedIssuerKeys", [])
    lines.append(f"  issuer signatures counted: {len(keys)}" + (f" ({', '.join(map(str, keys))})" if keys else ""))
    lines.append(f"  evidence statements: {report.get('statements')}")
    met = {k: v for k, v in (report.get("expectationsMet") or {}).items() if v is not None}
    if met:
        shown = ", ".join(f"{k} {v['algorithm'] + ':' + v['hex'] if isinstance(v, dict) else v}" for k, v in met.items())
        lines.append(f"  expectations met: {shown}")
    if report.get("recordMatched"):
        lines.append("  work record: matched")
    return lines


class Progress:
    """A bar on standard error, only when it is a terminal."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.done = 0
        self.shown = total > 1 and sys.stderr.isatty()

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()

    def step(self) -> None:
        self.done += 1
        if self.shown:
            width = 30
            filled = width * self.done // self.total
            sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total}")
            sys.stderr.flush()


def cmd_verify(args: argparse.Namespace) -> int:
    options: dict[str, Any] = {
        "trust": read_optional(args.trust),
        "record": read_optional(args.record),
        "protocol": args.protocol,
        "expect_tenant": args.expect_tenant,
        "expect_contract": args.expect_contract,
        "expect_claim": args.expect_claim,
        "max_bytes": args.max_bytes,
    }
    if args.jobs < 1:
        raise CliError(USAGE, "--jobs is a number of processes, 1 or more")
    # The module checks the arguments (registry, record, protocol, expected
    # contract, max_bytes) before it reads a package byte, and answers an
    # empty text with a refusal: so this call raises exactly when the
    # arguments are wrong, and the error is shown once, not per package.
    tarnwell.verify(b"", **options)

    tasks = [Task(p, read_input(p) if p == "-" else None) for p in args.packages]
    progress = Progress(len(tasks))
    tally = {"complete": 0, "incomplete": 0, "refused": 0, "not verified": 0}
    worst = EXIT_OK

    def show(v: Verified) -> None:
        nonlocal worst
        worst = max(worst, v.status)
        progress.clear()
        if v.error is not None:
            tally["not verified"] += 1
            warn(f"{v.error[0]}: {v.error[1]}")
        else:
            assert v.text is not None
            report = json.loads(v.text)
            tally[report["outcome"]] += 1
            if args.json:
                write_json(v.text)
            else:
                say("\n".join(summary(v.name, report)))

    if args.jobs == 1 or len(tasks) == 1:
        _init_worker(options)
        for task in tasks:
            result = verify_task(task)
            progress.step()
            show(result)
    else:
        run_pool(tasks, options, args.jobs, progress, show)
    progress.clear()
    if len(tasks) > 1:
        line = f"{len(tasks)} packages: " + ", ".join(f"{n} {word}" for word, n in tally.items())
        (warn if args.json else say)(line)
    return worst


def run_pool(tasks: list[Task], options: dict[str, Any], jobs: int, progress: Progress, show: Callable[[Verified], None]) -> None:
    """Verify in worker processes; results are shown in the order given."""
    pool = concurrent.futures.ProcessPoolExecutor(max_workers=jobs, initializer=_init_worker, initargs=(options, True))
    try:
        futures = [pool.submit(verify_task, t) for t in tasks]
        index = {f: i for i, f in enumerate(futures)}
        ready: dict[int, Verified] = {}
        next_shown = 0
        for f in concurrent.futures.as_completed(futures):
            ready[index[f]] = f.result()
            progress.step()
            while next_shown in ready:
                show(ready.pop(next_shown))
                next_shown += 1
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


# keys

def cmd_key_new(args: argparse.Namespace) -> int:
    if args.out == "-":
        raise CliError(USAGE, "a seed is written to a file, never to standard output")
    seed = os.urandom(SEED_BYTES)
    try:
        fd = os.open(args.out, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
    except OSError as e:
        raise file_error(args.out, e) from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(seed)
    except OSError as e:
        os.unlink(args.out)
        raise file_error(args.out, e) from None
    say(tarnwell.ed25519_public_key(seed))
    return EXIT_OK


def cmd_key_public(args: argparse.Namespace) -> int:
    say(tarnwell.ed25519_public_key(read_seed(args.seed_file)))
    return EXIT_OK


# statements

def cmd_statement_sign(args: argparse.Namespace) -> int:
    statement = read_input(args.statement)
    seed = read_seed(args.seed_file)
    trust = read_optional(args.trust)
    message = tarnwell.statement_signing_input(statement)
    signature = {"encoded": tarnwell.ed25519_sign(seed, message), "keyId": args.key_id, "scheme": "Ed25519"}
    envelope = b'{"signature":%s,"statement":%s}' % (json.dumps(signature).encode(), statement)
    signed = tarnwell.canonicalize(envelope)
    # Never hand out a signed statement the verifier would not read (or, with
    # a registry, would not authenticate).
    checked = json.loads(tarnwell.check_statement(signed, trust=trust))
    if checked["outcome"] == "refused":
        raise CliError(checked["refusal"]["code"], checked["refusal"]["detail"], EXIT_REFUSED)
    write_document(signed, args.output)
    return EXIT_OK


def cmd_statement_check(args: argparse.Namespace) -> int:
    signed = read_input(args.signed)
    text = tarnwell.check_statement(signed, trust=read_optional(args.trust))
    return answer(text, is_refused(text))


def cmd_chain(args: argparse.Namespace) -> int:
    statements = read_input(args.statements)
    trust = read_input(args.trust)
    text = tarnwell.verify_chain(statements, trust, anchor=read_optional(args.anchor))
    return answer(text, is_refused(text))


def cmd_admit(args: argparse.Namespace) -> int:
    evidence = read_input(args.evidence)
    claimed = read_input(args.claimed)
    trust = read_input(args.trust)
    text = tarnwell.admit(args.tenant, claimed, evidence, trust, manifest=read_optional(args.manifest))
    return answer(text, is_refused(text))


# contracts

def cmd_contract_summary(args: argparse.Namespace) -> int:
    write_json(tarnwell.contract_summary(read_input(args.contract)))
    return EXIT_OK


def cmd_contract_evaluate(args: argparse.Namespace) -> int:
    contract = read_input(args.contract)
    environment = read_input(args.environment)
    text = tarnwell.evaluate_contract(contract, environment)
    return answer(text, "refused" in json.loads(text))


# packages

def cmd_package_assemble(args: argparse.Namespace) -> int:
    parts = read_input(args.parts)
    trust = read_input(args.trust)
    package, report = tarnwell.assemble_package(parts, trust)
    return write_package(package, report, args)


def cmd_package_sign(args: argparse.Namespace) -> int:
    package = read_input(args.package)
    seed = read_seed(args.seed_file)
    trust = read_input(args.trust)
    encoded = tarnwell.ed25519_sign(seed, tarnwell.decision_signing_input(package))
    signed, report = tarnwell.attach_issuer_signature(package, args.key_id, encoded, trust)
    return write_package(signed, report, args)


def write_package(package: bytes, report: str, args: argparse.Namespace) -> int:
    write_document(package, args.output)
    if args.report is not None:
        write_document(report.encode(), args.report)
    if args.output not in (None, "-"):
        r = json.loads(report)
        say(f"{args.output}: {r['packageId']} ({r['outcome']})")
    return EXIT_OK


# small ones

def cmd_registry(args: argparse.Namespace) -> int:
    write_json(tarnwell.trust_registry(read_input(args.registry)))
    return EXIT_OK


def cmd_canonicalize(args: argparse.Namespace) -> int:
    write_document(tarnwell.canonicalize(read_input(args.file)), args.output)
    return EXIT_OK


def cmd_digest(args: argparse.Namespace) -> int:
    say(tarnwell.canonical_digest(read_input(args.file)))
    return EXIT_OK


def cmd_work_unit(args: argparse.Namespace) -> int:
    scope = read_input(args.scope)
    values = read_optional(args.values)
    inputs = read_optional(args.inputs)
    key = None if args.key_file is None else read_seed(args.key_file, "work-unit key file")
    write_json(tarnwell.work_unit(args.tenant, scope, values=values, inputs=inputs, key=key))
    return EXIT_OK


def cmd_info(args: argparse.Namespace) -> int:
    write_json(tarnwell.build_info())
    return EXIT_OK


# The parser.

def add_command(sub: Any, name: str, func: Callable[[argparse.Namespace], int], help: str, example: str) -> Parser:
    p: Parser = sub.add_parser(
        name,
        help=help,
        description=help,
        epilog="example:\n  " + example.replace("\n", "\n  "),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.set_defaults(func=func)
    return p


def add_group(sub: Any, name: str, help: str, example: str) -> Any:
    p: Parser = sub.add_parser(
        name,
        help=help,
        description=help,
        epilog="example:\n  " + example,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.set_defaults(func=None, group=p)
    return p.add_subparsers(title="commands", metavar="COMMAND", parser_class=Parser)


DOC = "a file path, or - for standard input"


def build_parser() -> Parser:
    parser = Parser(
        prog="tarnwell",
        description="Verify claims of completed work, and make the documents they rest on.",
        epilog=(
            "Exit status: 0 done (a package complete), 1 a package incomplete, 2 refused,\n"
            "3 the call could not be made. Every document argument is a file path or -.\n"
            "example:\n  tarnwell verify package.json --trust registry.json"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="store_true", help="show the version and the verifier, and exit")
    parser.set_defaults(func=None, group=parser)
    sub = parser.add_subparsers(title="commands", metavar="COMMAND", parser_class=Parser)

    p = add_command(
        sub, "verify", cmd_verify, "verify work verification packages and report what was established",
        "tarnwell verify package.json --trust registry.json --expect-tenant acme\n"
        "tarnwell verify packages/*.json --trust registry.json --jobs 2 --json > reports.jsonl",
    )
    p.add_argument("packages", nargs="+", metavar="PACKAGE", help=f"a package text ({DOC})")
    p.add_argument("--trust", metavar="REGISTRY", help="the trust registry; without it nothing is authenticated and the outcome is incomplete")
    p.add_argument("--protocol", metavar="P", help="the protocol the package must be: wvp-0.1 or wvp-0.2")
    p.add_argument("--expect-tenant", metavar="T", help="the tenant the evaluation must be for")
    p.add_argument("--expect-contract", metavar="HEX", help="the SHA-256 of the contract the package must carry (64 lowercase hex digits)")
    p.add_argument("--expect-claim", metavar="ID", help="the claim identifier the package must carry")
    p.add_argument("--record", metavar="FILE", help="a work record kept from an earlier verification, to match")
    p.add_argument("--max-bytes", metavar="N", type=int, help="largest package text accepted (default 33554432)")
    p.add_argument("--json", action="store_true", help="print each report as the module returns it, one per line")
    p.add_argument("--jobs", metavar="N", type=int, default=1, help="verify in N worker processes (default 1)")

    keys = add_group(sub, "key", "make and read Ed25519 seed files", "tarnwell key new issuer.seed")
    p = add_command(keys, "new", cmd_key_new, "write a new random 32-byte seed (mode 0600) and print its public key",
                    "tarnwell key new issuer.seed")
    p.add_argument("out", metavar="OUT", help="the seed file to create; an existing file is never overwritten")
    p = add_command(keys, "public", cmd_key_public, "print the public key of a seed file, as a trust registry spells it",
                    "tarnwell key public issuer.seed")
    p.add_argument("seed_file", metavar="SEEDFILE", help="a seed file (32 raw bytes)")

    statements = add_group(sub, "statement", "sign and check evidence statements", "tarnwell statement check signed.json --trust registry.json")
    p = add_command(statements, "sign", cmd_statement_sign, "sign an evidence statement: writes the signed statement {signature, statement}",
                    "tarnwell statement sign statement.json --seed-file erp.seed --key-id erp-1 > signed.json")
    p.add_argument("statement", metavar="STATEMENT", help=f"the statement, without signature ({DOC})")
    p.add_argument("--seed-file", required=True, metavar="F", help="the signing key's seed file")
    p.add_argument("--key-id", required=True, metavar="ID", help="the key's identifier in the trust registry")
    p.add_argument("--trust", metavar="R", help="also check that the signed statement authenticates under this registry")
    p.add_argument("-o", "--output", metavar="OUT", help="write the signed statement to OUT (default: standard output)")
    p = add_command(statements, "check", cmd_statement_check, "read a signed statement and, given a registry, authenticate it",
                    "tarnwell statement check signed.json --trust registry.json")
    p.add_argument("signed", metavar="SIGNED", help=f"a signed statement ({DOC})")
    p.add_argument("--trust", metavar="R", help="the trust registry")

    p = add_command(sub, "chain", cmd_chain, "check that signed statements are consecutive steps of one issuer's stream",
                    "tarnwell chain steps.json --trust registry.json --anchor head.json")
    p.add_argument("statements", metavar="STATEMENTS", help=f"a JSON list of signed statements ({DOC})")
    p.add_argument("--trust", required=True, metavar="R", help="the trust registry")
    p.add_argument("--anchor", metavar="A", help="the head an earlier check returned")

    p = add_command(sub, "admit", cmd_admit, "admit statements with their bodies as the evidence of one claim",
                    "tarnwell admit evidence.json --tenant acme --claimed claimed.json --trust registry.json")
    p.add_argument("evidence", metavar="EVIDENCE", help=f"a JSON list of evidence entries {{statement, body}} ({DOC})")
    p.add_argument("--tenant", required=True, metavar="T", help="the claim's tenant")
    p.add_argument("--claimed", required=True, metavar="FILE", help="a JSON list of the evidence identifiers the claim names")
    p.add_argument("--trust", required=True, metavar="R", help="the trust registry")
    p.add_argument("--manifest", metavar="FILE", help="manifest facts {packageId, claimId, assembledAt, ingestedAt}: adds the evidence manifest's digest")

    contracts = add_group(sub, "contract", "read and evaluate work contracts", "tarnwell contract evaluate contract.json environment.json")
    p = add_command(contracts, "summary", cmd_contract_summary, "read a contract and print what identifies it",
                    "tarnwell contract summary contract.json")
    p.add_argument("contract", metavar="C", help=f"a contract ({DOC})")
    p = add_command(contracts, "evaluate", cmd_contract_evaluate, "evaluate a contract against an environment of facts (not a verification)",
                    "tarnwell contract evaluate contract.json environment.json")
    p.add_argument("contract", metavar="C", help=f"a contract ({DOC})")
    p.add_argument("environment", metavar="ENV", help=f"an environment {{inputs, facts, complete}} ({DOC})")

    packages = add_group(sub, "package", "assemble and sign wvp-0.2 packages", "tarnwell package assemble parts.json --trust registry.json -o package.json")
    p = add_command(packages, "assemble", cmd_package_assemble, "assemble a package from its parts; it is verified under the registry first",
                    "tarnwell package assemble parts.json --trust registry.json -o package.json")
    p.add_argument("parts", metavar="PARTS", help=f"the parts {{tenant, claim, contract, evidence, evaluation}} ({DOC})")
    p.add_argument("--trust", required=True, metavar="R", help="the trust registry")
    p.add_argument("-o", "--output", metavar="OUT", help="write the package to OUT (default: standard output)")
    p.add_argument("--report", metavar="FILE", help="also write the package's report to FILE")
    p = add_command(packages, "sign", cmd_package_sign, "add the issuer's signature over a package's decision; it must count under the registry",
                    "tarnwell package sign package.json --seed-file issuer.seed --key-id iss-1 --trust registry.json -o signed.json")
    p.add_argument("package", metavar="PACKAGE", help=f"a wvp-0.2 package ({DOC})")
    p.add_argument("--seed-file", required=True, metavar="F", help="the issuer key's seed file")
    p.add_argument("--key-id", required=True, metavar="ID", help="the issuer key's identifier in the trust registry")
    p.add_argument("--trust", required=True, metavar="R", help="the trust registry")
    p.add_argument("-o", "--output", metavar="OUT", help="write the signed package to OUT (default: standard output)")
    p.add_argument("--report", metavar="FILE", help="also write the signed package's report to FILE")

    p = add_command(sub, "registry", cmd_registry, "check a trust registry and print its keys as the verifier reads them",
                    "tarnwell registry registry.json")
    p.add_argument("registry", metavar="REGISTRY", help=f"a trust registry ({DOC})")

    p = add_command(sub, "canonicalize", cmd_canonicalize, "print the canonical text of a JSON text",
                    "tarnwell canonicalize draft.json -o canonical.json")
    p.add_argument("file", metavar="FILE", help=f"a JSON text ({DOC})")
    p.add_argument("-o", "--output", metavar="OUT", help="write to OUT (default: standard output)")

    p = add_command(sub, "digest", cmd_digest, "print the SHA-256 of a JSON text's canonical form (for a body: the statement's payload hex)",
                    "tarnwell digest contract.json")
    p.add_argument("file", metavar="FILE", help=f"a JSON text ({DOC})")

    p = add_command(sub, "work-unit", cmd_work_unit, "a work unit's identity and, with the tenant's key, its nullifier",
                    "tarnwell work-unit scope.json --tenant acme --values values.json --key-file tenant.key")
    p.add_argument("scope", metavar="SCOPE", help=f"the scope {{scope, operation, identity}} ({DOC})")
    p.add_argument("--tenant", required=True, metavar="T", help="the tenant")
    given = p.add_mutually_exclusive_group(required=True)
    given.add_argument("--values", metavar="FILE", help="a JSON list of the identifying values, in the scope's order")
    given.add_argument("--inputs", metavar="FILE", help="the claim's inputs, a JSON object holding the identifying inputs")
    p.add_argument("--key-file", metavar="F", help="the tenant's 32-byte key (a file like a seed file)")

    p = add_command(sub, "info", cmd_info, "print what this build is made of", "tarnwell info")
    return parser


def run(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.version:
        info = json.loads(tarnwell.build_info())
        say(f"tarnwell {info['version']} ({info['verifier']})")
        return EXIT_OK
    if args.func is None:
        # A group (or nothing) without its command.
        raise CliError(USAGE, f"{args.group.prog}: a command is required (see {args.group.prog} --help)")
    inputs = [v for k, v in vars(args).items() if k in DOCUMENTS for v in (v if isinstance(v, list) else [v])]
    if inputs.count("-") > 1:
        raise CliError(USAGE, "standard input (-) can be given for one argument only")
    status: int = args.func(args)
    return status


# Arguments that name a file to read (where - is standard input).
DOCUMENTS = {
    "packages", "package", "trust", "record", "seed_file", "key_file", "statement", "signed", "statements",
    "anchor", "evidence", "claimed", "manifest", "contract", "environment", "parts", "registry", "file",
    "scope", "values", "inputs",
}


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status. No traceback ever reaches the user."""
    global _stdin_taken
    _stdin_taken = False
    try:
        return run(argv)
    except CliError as e:
        warn(f"{e.code}: {e.message}")
        return e.status
    except NativeError as e:
        warn(f"{e.args[0]}: {e.args[1]}")
        return EXIT_ERROR
    except SystemExit as e:  # --help
        return e.code if isinstance(e.code, int) else EXIT_OK
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`| head`); say nothing more on a closed pipe.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except Exception as e:  # a fault of this program: still one line
        warn(f"INTERNAL: {type(e).__name__}: {e}")
        return EXIT_ERROR
