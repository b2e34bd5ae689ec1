"""The `tarnwell` command line: a thin layer over the module's functions.

Every command reads its documents from files (or `-`, standard input), calls
one or a few module functions and writes what they return. Nothing here
decides anything about a document: verdicts, refusals and error texts are the
module's own. Exit status: 0 done (a package complete), 1 a package
incomplete, 2 refused (the module's answer is a refusal), 3 the call could
not be made (a `NativeError`, a file or output problem, a usage error), 4
verified but not accepted by `verify`'s policy. Errors go to standard error
as one line, `CODE: message`. See docs/cli.md.

The verify run (workers, batches, order) is in `verifying`, what it shows in
`summary`, the acceptance policy in `policy`, contract explanations as lines
in `explanation`, reading and writing in `files`.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Any, Callable, NoReturn, Sequence

import tarnwell
from tarnwell import NativeError
from tarnwell.files import (
    EXIT_ERROR,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_REFUSED,
    SEED_BYTES,
    USAGE,
    CliError,
    Document,
    file_error,
    read_input,
    read_optional,
    read_seed,
    reset_stdin,
    say,
    warn,
    write_document,
    write_out,
)
from tarnwell.explanation import check_lines, evaluation_lines
from tarnwell.policy import Policy, add_policy_arguments
from tarnwell import service
from tarnwell.audit import command as audit_command
from tarnwell.summary import TALLY, Style, tally_line
from tarnwell.verifying import Settings, Task, Verified, check_arguments, verify_all


class Parser(argparse.ArgumentParser):
    """argparse exits with 2 on a usage error, which would read as "refused"; and takes no abbreviations."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)

    def error(self, message: str) -> NoReturn:
        raise CliError(USAGE, f"{self.prog}: {message}")


def write_json(text: str) -> None:
    """A result or report: the module's text, then a line feed (one JSON text per line)."""
    write_out(text.encode() + b"\n")


def answer(text: str, refused: bool) -> int:
    write_json(text)
    return EXIT_REFUSED if refused else EXIT_OK


def is_refused(text: str) -> bool:
    return bool(json.loads(text).get("outcome") == "refused")


# verify

class Progress:
    """A bar on standard error, only when it is a terminal that can show one."""

    def __init__(self, total: int, wanted: bool) -> None:
        self.total = total
        self.done = 0
        self.shown = (wanted and total > 1 and sys.stderr is not None and sys.stderr.isatty()
                      and os.environ.get("TERM") != "dumb")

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


def colour_wanted() -> bool:
    """Colour only on a terminal, and never with NO_COLOR set (to anything but the empty text) or TERM=dumb."""
    return (sys.stdout is not None and sys.stdout.isatty() and not os.environ.get("NO_COLOR")
            and os.environ.get("TERM") != "dumb")


def cmd_verify(args: argparse.Namespace) -> int:
    if args.jobs < 1:
        raise CliError(USAGE, "--jobs is a number of processes, 1 or more")
    view = "json" if args.json else "jsonl" if args.jsonl else "quiet" if args.quiet else "summary"
    trust = read_optional(args.trust)
    settings = Settings(
        trust=None if trust is None else tarnwell.TrustRegistry(trust),  # loaded once for every package
        options={
            "record": read_optional(args.record),
            "protocol": args.protocol,
            "expect_tenant": args.expect_tenant,
            "expect_contract": args.expect_contract,
            "expect_claim": args.expect_claim,
            "max_bytes": args.max_bytes,
        },
        policy=Policy.from_arguments(args),
        view=view,
        style=Style(colour_wanted() and view in ("summary", "quiet")),
    )
    check_arguments(settings)

    tasks = [Task(p, read_input(p, settings.read_limit) if p == "-" else None) for p in args.packages]
    progress = Progress(len(tasks), not args.no_progress)
    tally = dict.fromkeys(TALLY, 0)
    not_accepted = 0
    worst = EXIT_OK

    def show(v: Verified) -> None:
        nonlocal worst, not_accepted
        worst = max(worst, v.status)
        tally[v.outcome] += 1
        not_accepted += v.accepted is False
        progress.clear()
        if v.err is not None:
            warn(v.err)
        if v.out is not None:
            say(v.out)

    results = verify_all(tasks, settings, args.jobs, progress.step)
    try:
        for result in results:
            show(result)
    finally:
        results.close()  # stops the workers now, also when output fails or Ctrl-C comes
        progress.clear()
    if len(tasks) > 1:
        line = tally_line(len(tasks), tally, not_accepted if settings.policy.given else None)
        (say if view == "summary" else warn)(line)
    return worst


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


def cmd_contract_check(args: argparse.Namespace) -> int:
    text = tarnwell.explain_contract(read_input(args.contract))
    refused = "refused" in json.loads(text)
    if args.json:
        return answer(text, refused)
    say("\n".join(check_lines(args.contract, json.loads(text))))
    return EXIT_REFUSED if refused else EXIT_OK


def cmd_contract_evaluate(args: argparse.Namespace) -> int:
    contract = read_input(args.contract)
    environment = read_input(args.environment)
    if args.explain:
        text = tarnwell.explain_contract(contract, environment)
        refused = "refused" in json.loads(text)
        if args.json:
            return answer(text, refused)
        say("\n".join(evaluation_lines(json.loads(text))))
        return EXIT_REFUSED if refused else EXIT_OK
    if args.json:
        raise CliError(USAGE, "--json goes with --explain (without it the result is JSON already)")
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


def cmd_serve(args: argparse.Namespace) -> int:
    return service.serve(args)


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
            "3 the call could not be made, 4 verified but not accepted by the policy\n"
            "(--require-decision, --require-signers). Every document argument is a file path or -.\n"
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
        "tarnwell verify package.json --trust registry.json --require-decision SUPPORTED --require-signers 1\n"
        "tarnwell verify packages/*.json --trust registry.json --jobs 2 --jsonl > reports.jsonl",
    )
    p.add_argument("packages", nargs="+", metavar="PACKAGE", type=Document, help=f"a package text ({DOC})")
    p.add_argument("--trust", metavar="REGISTRY", type=Document, help="the trust registry; without it nothing is authenticated and the outcome is incomplete")
    p.add_argument("--protocol", metavar="P", help="the protocol the package must be: wvp-0.1 or wvp-0.2")
    p.add_argument("--expect-tenant", metavar="T", help="the tenant the evaluation must be for")
    p.add_argument("--expect-contract", metavar="HEX", help="the SHA-256 of the contract the package must carry (64 lowercase hex digits)")
    p.add_argument("--expect-claim", metavar="ID", help="the claim identifier the package must carry")
    p.add_argument("--record", metavar="FILE", type=Document, help="a work record kept from an earlier verification, to match")
    p.add_argument("--max-bytes", metavar="N", type=byte_count, help="largest package text accepted (default 33554432)")
    add_policy_arguments(p)
    shown = p.add_argument_group("output").add_mutually_exclusive_group()
    shown.add_argument("--json", action="store_true", help="print each report as the module returns it, one per line")
    shown.add_argument("--jsonl", action="store_true", help="print one JSON object per package, in the order given: {path, report} or {path, error}")
    shown.add_argument("--quiet", action="store_true", help="print one line per package: PATH: OUTCOME DECISION")
    p.add_argument("--no-progress", action="store_true", help="no progress bar (there is none off a terminal or with TERM=dumb)")
    p.add_argument("--jobs", metavar="N", type=int, default=1, help="verify in N worker processes (default 1)")

    keys = add_group(sub, "key", "make and read Ed25519 seed files", "tarnwell key new issuer.seed")
    p = add_command(keys, "new", cmd_key_new, "write a new random 32-byte seed (mode 0600) and print its public key",
                    "tarnwell key new issuer.seed")
    p.add_argument("out", metavar="OUT", help="the seed file to create; an existing file is never overwritten")
    p = add_command(keys, "public", cmd_key_public, "print the public key of a seed file, as a trust registry spells it",
                    "tarnwell key public issuer.seed")
    p.add_argument("seed_file", type=Document, metavar="SEEDFILE", help="a seed file (32 raw bytes)")

    statements = add_group(sub, "statement", "sign and check evidence statements", "tarnwell statement check signed.json --trust registry.json")
    p = add_command(statements, "sign", cmd_statement_sign, "sign an evidence statement: writes the signed statement {signature, statement}",
                    "tarnwell statement sign statement.json --seed-file erp.seed --key-id erp-1 > signed.json")
    p.add_argument("statement", type=Document, metavar="STATEMENT", help=f"the statement, without signature ({DOC})")
    p.add_argument("--seed-file", required=True, type=Document, metavar="F", help="the signing key's seed file")
    p.add_argument("--key-id", required=True, metavar="ID", help="the key's identifier in the trust registry")
    p.add_argument("--trust", type=Document, metavar="R", help="also check that the signed statement authenticates under this registry")
    p.add_argument("-o", "--output", metavar="OUT", help="write the signed statement to OUT (default: standard output)")
    p = add_command(statements, "check", cmd_statement_check, "read a signed statement and, given a registry, authenticate it",
                    "tarnwell statement check signed.json --trust registry.json")
    p.add_argument("signed", type=Document, metavar="SIGNED", help=f"a signed statement ({DOC})")
    p.add_argument("--trust", type=Document, metavar="R", help="the trust registry")

    p = add_command(sub, "chain", cmd_chain, "check that signed statements are consecutive steps of one issuer's stream",
                    "tarnwell chain steps.json --trust registry.json --anchor head.json")
    p.add_argument("statements", type=Document, metavar="STATEMENTS", help=f"a JSON list of signed statements ({DOC})")
    p.add_argument("--trust", required=True, type=Document, metavar="R", help="the trust registry")
    p.add_argument("--anchor", type=Document, metavar="A", help="the head an earlier check returned")

    p = add_command(sub, "admit", cmd_admit, "admit statements with their bodies as the evidence of one claim",
                    "tarnwell admit evidence.json --tenant acme --claimed claimed.json --trust registry.json")
    p.add_argument("evidence", type=Document, metavar="EVIDENCE", help=f"a JSON list of evidence entries {{statement, body}} ({DOC})")
    p.add_argument("--tenant", required=True, metavar="T", help="the claim's tenant")
    p.add_argument("--claimed", required=True, type=Document, metavar="FILE", help="a JSON list of the evidence identifiers the claim names")
    p.add_argument("--trust", required=True, type=Document, metavar="R", help="the trust registry")
    p.add_argument("--manifest", type=Document, metavar="FILE", help="manifest facts {packageId, claimId, assembledAt, ingestedAt}: adds the evidence manifest's digest")

    contracts = add_group(sub, "contract", "read and evaluate work contracts", "tarnwell contract evaluate contract.json environment.json")
    p = add_command(contracts, "summary", cmd_contract_summary, "read a contract and print what identifies it",
                    "tarnwell contract summary contract.json")
    p.add_argument("contract", type=Document, metavar="C", help=f"a contract ({DOC})")
    p = add_command(contracts, "check", cmd_contract_check,
                    "check a contract: the rule it breaks and where (status 2), or a short summary of it",
                    "tarnwell contract check contract.json")
    p.add_argument("contract", type=Document, metavar="C", help=f"a contract ({DOC})")
    p.add_argument("--json", action="store_true", help="print the explanation as JSON (explain_contract)")
    p = add_command(contracts, "evaluate", cmd_contract_evaluate, "evaluate a contract against an environment of facts (not a verification)",
                    "tarnwell contract evaluate contract.json environment.json\n"
                    "tarnwell contract evaluate contract.json environment.json --explain")
    p.add_argument("contract", type=Document, metavar="C", help=f"a contract ({DOC})")
    p.add_argument("environment", type=Document, metavar="ENV", help=f"an environment {{inputs, facts, complete}} ({DOC})")
    p.add_argument("--explain", action="store_true",
                   help="say why: each requirement's reasons, or what would decide an UNKNOWN one; a refusal's rule and place")
    p.add_argument("--json", action="store_true", help="with --explain, print the explanation as JSON (explain_contract)")

    packages = add_group(sub, "package", "assemble and sign wvp-0.2 packages", "tarnwell package assemble parts.json --trust registry.json -o package.json")
    p = add_command(packages, "assemble", cmd_package_assemble, "assemble a package from its parts; it is verified under the registry first",
                    "tarnwell package assemble parts.json --trust registry.json -o package.json")
    p.add_argument("parts", type=Document, metavar="PARTS", help=f"the parts {{tenant, claim, contract, evidence, evaluation}} ({DOC})")
    p.add_argument("--trust", required=True, type=Document, metavar="R", help="the trust registry")
    p.add_argument("-o", "--output", metavar="OUT", help="write the package to OUT (default: standard output)")
    p.add_argument("--report", metavar="FILE", help="also write the package's report to FILE")
    p = add_command(packages, "sign", cmd_package_sign, "add the issuer's signature over a package's decision; it must count under the registry",
                    "tarnwell package sign package.json --seed-file issuer.seed --key-id iss-1 --trust registry.json -o signed.json")
    p.add_argument("package", type=Document, metavar="PACKAGE", help=f"a wvp-0.2 package ({DOC})")
    p.add_argument("--seed-file", required=True, type=Document, metavar="F", help="the issuer key's seed file")
    p.add_argument("--key-id", required=True, metavar="ID", help="the issuer key's identifier in the trust registry")
    p.add_argument("--trust", required=True, type=Document, metavar="R", help="the trust registry")
    p.add_argument("-o", "--output", metavar="OUT", help="write the signed package to OUT (default: standard output)")
    p.add_argument("--report", metavar="FILE", help="also write the signed package's report to FILE")

    p = add_command(sub, "registry", cmd_registry, "check a trust registry and print its keys as the verifier reads them",
                    "tarnwell registry registry.json")
    p.add_argument("registry", type=Document, metavar="REGISTRY", help=f"a trust registry ({DOC})")

    p = add_command(sub, "canonicalize", cmd_canonicalize, "print the canonical text of a JSON text",
                    "tarnwell canonicalize draft.json -o canonical.json")
    p.add_argument("file", type=Document, metavar="FILE", help=f"a JSON text ({DOC})")
    p.add_argument("-o", "--output", metavar="OUT", help="write to OUT (default: standard output)")

    p = add_command(sub, "digest", cmd_digest, "print the SHA-256 of a JSON text's canonical form (for a body: the statement's payload hex)",
                    "tarnwell digest contract.json")
    p.add_argument("file", type=Document, metavar="FILE", help=f"a JSON text ({DOC})")

    p = add_command(sub, "work-unit", cmd_work_unit, "a work unit's identity and, with the tenant's key, its nullifier",
                    "tarnwell work-unit scope.json --tenant acme --values values.json --key-file tenant.key")
    p.add_argument("scope", type=Document, metavar="SCOPE", help=f"the scope {{scope, operation, identity}} ({DOC})")
    p.add_argument("--tenant", required=True, metavar="T", help="the tenant")
    given = p.add_mutually_exclusive_group(required=True)
    given.add_argument("--values", type=Document, metavar="FILE", help="a JSON list of the identifying values, in the scope's order")
    given.add_argument("--inputs", type=Document, metavar="FILE", help="the claim's inputs, a JSON object holding the identifying inputs")
    p.add_argument("--key-file", type=Document, metavar="F", help="the tenant's 32-byte key (a file like a seed file)")

    p = add_command(sub, "info", cmd_info, "print what this build is made of", "tarnwell info")

    p = add_command(sub, "serve", cmd_serve, "serve the module over HTTP under a trust registry (needs tarnwell[serve]; docs/service.md)",
                    "tarnwell serve --trust registry.json --port 8750 --token-file token.txt")
    service.add_arguments(p, byte_count)

    audit_command.add_commands(sub, add_command, add_group, byte_count)
    return parser


def documents(args: argparse.Namespace) -> list[Document]:
    """The document arguments given (declared with type=Document), in any order."""
    values = [x for v in vars(args).values() for x in (v if isinstance(v, list) else [v])]
    return [v for v in values if isinstance(v, Document)]


def byte_count(text: str) -> int:
    """--max-bytes: a number of bytes the module accepts."""
    if not text.isascii() or not text.isdigit() or int(text) > 2**64 - 1:
        raise argparse.ArgumentTypeError(f"a number of bytes from 0 to {2**64 - 1}, not {text!r}")
    return int(text)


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
    if sum(d == "-" for d in documents(args)) > 1:
        raise CliError(USAGE, "standard input (-) can be given for one argument only")
    status: int = args.func(args)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status. No traceback ever reaches the user."""
    reset_stdin()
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
