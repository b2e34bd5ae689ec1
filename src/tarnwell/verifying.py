"""`tarnwell verify` over many packages: the worker, the pool and the order of results.

A `Worker` is made once per process from the run's `Settings`, which hold the
registry loaded once (a `TrustRegistry`: forked workers share the parent's,
a process pool's workers each load it once from its pickled bytes), and turns one package into a `Verified`: its exit
status, its tally word and the text to show, already rendered, so that worker
processes do all the per-package work and the parent only writes. Packages go
to worker processes in batches, and results come back in the order given.
"""

from __future__ import annotations

import json
import os
import pickle
import selectors
import shlex
import signal
import stat
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Generator, Iterator, NoReturn, Sequence

import tarnwell
from tarnwell import NativeError
from tarnwell.files import (
    EXIT_ERROR,
    EXIT_INCOMPLETE,
    EXIT_NOT_ACCEPTED,
    EXIT_OK,
    EXIT_REFUSED,
    READER_LIMIT,
    CliError,
    read_input,
)
from tarnwell.policy import Policy
from tarnwell.summary import NOT_VERIFIED, Style, jsonl_line, quiet_line, summary

# How each package is shown: a summary, one line, the module's text, or one JSON object.
VIEWS = ("summary", "quiet", "json", "jsonl")

OUTCOME_STATUS = {"complete": EXIT_OK, "incomplete": EXIT_INCOMPLETE, "refused": EXIT_REFUSED}

# Refusals that a text which is not a package at all gets; only these earn a hint about what it is.
NOT_A_PACKAGE_CODES = {"NOT_CANONICAL", "UNSUPPORTED_VERSION", "MALFORMED_COMPONENT", "COMPONENT_SET"}
PACKAGE_MEMBERS = ["files", "manifest", "packageCommitment", "packageId", "signatures"]
# Texts up to this size are parsed here to name their members in a hint.
HINT_PARSE_LIMIT = 1 << 20


@dataclass(frozen=True)
class Settings:
    """What every package of one run is verified and shown with; sent once to each worker."""

    trust: tarnwell.TrustRegistry | None = None  # loaded once per run
    options: dict[str, Any] = field(default_factory=dict)  # verify's other keyword arguments
    policy: Policy = Policy()
    view: str = "summary"
    style: Style = Style()

    @property
    def read_limit(self) -> int:
        limit = self.options.get("max_bytes")
        return READER_LIMIT if limit is None else int(limit)


@dataclass(frozen=True)
class Task:
    name: str  # as the user wrote it
    data: bytes | None = None  # standard input, already read; else the worker reads `name`


@dataclass(frozen=True)
class Verified:
    """One package's result, rendered for the view."""

    name: str
    status: int
    outcome: str  # a word of the tally
    out: str | None  # for standard output (without the final line feed)
    err: str | None  # a line for standard error
    accepted: bool | None = None  # the policy's verdict on a verified package, when a policy was given


def check_arguments(settings: Settings) -> None:
    """Raises the module's NativeError when an argument of the run is wrong, before any package is read.

    The module checks every argument (registry, record, protocol, expected
    contract, byte limit) before it reads a package byte, and answers an
    empty text with a refusal: so verifying nothing raises exactly when the
    arguments are wrong, and the error is shown once, not per package.
    """
    verifier(settings.trust)(b"", **settings.options)


def verifier(trust: tarnwell.TrustRegistry | None) -> Callable[..., str]:
    """`verify` under the run's registry, or without one."""
    return trust.verify if trust is not None else tarnwell.verify


class Worker:
    """Verifies and renders packages under one run's settings; made once per process."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        self.verifier = verifier(settings.trust)

    def verify(self, data: bytes) -> str:
        return self.verifier(data, **self.settings.options)

    def run(self, task: Task) -> Verified:
        s = self.settings
        try:
            data = task.data if task.data is not None else read_input(task.name, s.read_limit)
            text = self.verify(data)
        except CliError as e:
            return self.failed(task.name, e.code, e.message.removeprefix(f"{task.name}: "))
        except NativeError as e:
            return self.failed(task.name, str(e.args[0]), str(e.args[1]))
        report = json.loads(text)
        outcome = report["outcome"]
        verdict = s.policy.judge(report) if s.policy.given else None
        status = OUTCOME_STATUS.get(outcome, EXIT_REFUSED)
        err = None
        if verdict is not None and not verdict.accepted and outcome != "refused":
            status = EXIT_NOT_ACCEPTED
            if s.view == "json":
                err = f"NOT_ACCEPTED: {task.name}: {'; '.join(verdict.failed)}"
        if s.view == "json":
            out = text
        elif s.view == "jsonl":
            out = jsonl_line(task.name, text, verdict=verdict)
        elif s.view == "quiet":
            out = quiet_line(task.name, report, verdict, style=s.style)
        else:
            hints = self.hints(task.name, data, report) if outcome == "refused" else []
            shown = verdict if outcome != "refused" else None  # the refusal says it all
            out = "\n".join(summary(task.name, report, shown, hints, s.style, package=data))
        accepted = None if verdict is None or outcome == "refused" else verdict.accepted
        return Verified(task.name, status, outcome, out, err, accepted)

    def failed(self, name: str, code: str, message: str) -> Verified:
        s = self.settings
        out = None
        if s.view == "jsonl":
            out = jsonl_line(name, None, (code, message))
        elif s.view == "quiet":
            out = quiet_line(name, None, error_code=code, style=s.style)
        return Verified(name, EXIT_ERROR, NOT_VERIFIED, out, f"{code}: {name}: {message}")

    def hints(self, name: str, data: bytes, report: dict[str, Any]) -> list[str]:
        """What a refused text is instead, when that is plain: the same package reformatted, or another document."""
        code = (report.get("refusal") or {}).get("code")
        if code not in NOT_A_PACKAGE_CODES:
            return []
        try:
            canonical = tarnwell.canonicalize(data) if code == "NOT_CANONICAL" else data
        except NativeError:
            return []  # not JSON: the refusal says where
        if code == "NOT_CANONICAL":
            again = json.loads(self.verify(canonical))
            if again["outcome"] != "refused":
                return [
                    f"the text is not canonical, but its canonical form verifies ({again['outcome']}): "
                    "it was reformatted (white space, key order or escapes), not tampered with",
                    f"only the canonical text is accepted: tarnwell canonicalize {shlex.quote(name)} -o {shlex.quote(canonical_name(name))}",
                ]
        what = document_kind(canonical)
        return [what] if what else []


def canonical_name(name: str) -> str:
    base = "package" if name == "-" else os.path.splitext(os.path.basename(name))[0]
    return f"{base}.canonical.json"


def document_kind(text: bytes) -> str | None:
    """What a canonical text is, when it is plainly not a package; None when it may be one."""
    try:
        tarnwell.trust_registry(text)
        return "this is a trust registry, not a package: give it with --trust"
    except NativeError:
        pass
    if json.loads(tarnwell.check_statement(text))["outcome"] != "refused":
        return "this is a signed evidence statement, not a package (see tarnwell statement check)"
    try:
        tarnwell.contract_summary(text)
        return "this is a work contract, not a package (see tarnwell contract check)"
    except NativeError:
        pass
    if text[:1] != b"{":
        kind = {b"[": "an array", b'"': "a string"}.get(text[:1], "a number, true, false or null")
        return f"this JSON text is {kind}; a package is an object with the members {', '.join(PACKAGE_MEMBERS)}"
    if len(text) > HINT_PARSE_LIMIT:
        return None
    try:
        members = list(json.loads(text))
    except (ValueError, RecursionError):
        return None
    if "manifest" in members or "files" in members:
        return None
    shown = ", ".join(json.dumps(m) for m in members[:8]) + (", ..." if len(members) > 8 else "")
    return (f"this JSON object has the members {shown or 'none'}; "
            f"a package has {', '.join(PACKAGE_MEMBERS)}")


# Worker processes.

_worker: Worker | None = None


def start_worker(settings: Settings) -> None:
    """A pool's initializer: the process's one Worker."""
    global _worker
    _worker = Worker(settings)
    # Ctrl-C is the parent's to handle; a worker stops when the pool does.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def run_batch(tasks: Sequence[Task]) -> list[Verified]:
    assert _worker is not None, "start_worker runs first"
    return [_worker.run(t) for t in tasks]


# Batch numbers go to the workers in one write to a pipe, which is atomic up to 4,096 bytes.
MOST_BATCHES = 1024


def batches(tasks: Sequence[Task], jobs: int, most: int = 64, most_bytes: int = 1 << 22) -> list[list[Task]]:
    """Consecutive tasks grouped so that small packages are not sent one by one, while each
    worker still gets about eight batches (so that the last ones end close together) of at
    most `most` packages (so that progress shows; more only beyond 1,024 batches); a batch
    closes early once its files reach `most_bytes`, so large packages still spread."""
    per = max(1, min(most, -(-len(tasks) // (jobs * 8))), -(-len(tasks) // MOST_BATCHES))
    out: list[list[Task]] = []
    current: list[Task] = []
    size = 0
    for i, t in enumerate(tasks):
        current.append(t)
        size += len(t.data) if t.data is not None else file_size(t.name)
        room = len(out) + 1 + -(-(len(tasks) - i - 1) // per) <= MOST_BATCHES  # the rest still fits in full batches
        if len(current) >= per or (size >= most_bytes and room):
            out.append(current)
            current, size = [], 0
    if current:
        out.append(current)
    return out


def file_size(path: str) -> int:
    try:
        info = os.stat(path)
    except OSError:
        return 0
    return info.st_size if stat.S_ISREG(info.st_mode) else 0


def verify_all(tasks: Sequence[Task], settings: Settings, jobs: int, step: Callable[[], None]) -> Generator[Verified, None, None]:
    """Every task's result, in the order given; `step` is called as each package is done."""
    if jobs == 1 or len(tasks) == 1:
        worker = Worker(settings)
        for task in tasks:
            result = worker.run(task)
            step()
            yield result
        return
    groups = batches(tasks, jobs)
    ready: dict[int, list[Verified]] = {}
    next_shown = 0
    run = forked if hasattr(os, "fork") else pooled
    for i, results in run(groups, settings, min(jobs, len(groups))):
        ready[i] = results
        for _ in results:
            step()
        while next_shown in ready:
            yield from ready.pop(next_shown)
            next_shown += 1


def forked(groups: list[list[Task]], settings: Settings, jobs: int) -> Iterator[tuple[int, list[Verified]]]:
    """(batch number, results) as worker processes finish them, in any order.

    Forked workers share one pipe of batch numbers, each taking the next as it
    is free, and answer on a pipe of their own. A fork is cheap and needs none
    of the process pool's imports, which would cost more than verifying many
    small packages.
    """
    assert len(groups) <= MOST_BATCHES
    numbers_in, numbers_out = os.pipe()
    # One atomic write into an empty pipe, before any worker reads: each 4-byte read takes one whole number.
    os.write(numbers_out, b"".join(i.to_bytes(4, "little") for i in range(len(groups))))
    os.close(numbers_out)
    for stream in (sys.stdout, sys.stderr):  # nothing buffered may be written twice
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass  # the next write reports it
    children: dict[int, int] = {}  # answer pipe -> process
    try:
        for _ in range(jobs):
            answer_in, answer_out = os.pipe()
            pid = os.fork()
            if pid == 0:  # the worker: never returns
                os.close(answer_in)
                serve(groups, settings, numbers_in, answer_out)
            os.close(answer_out)
            children[answer_in] = pid
        os.close(numbers_in)
        numbers_in = -1
        done = 0
        with selectors.DefaultSelector() as waiting:
            for fd in children:
                waiting.register(fd, selectors.EVENT_READ)
            readers = {fd: AnswerReader(fd) for fd in children}
            while done < len(groups):
                if not waiting.get_map():
                    raise RuntimeError("a worker process ended before its packages were verified")
                for key, _ in waiting.select():
                    answers = readers[key.fd].read()
                    if answers is None:
                        waiting.unregister(key.fd)
                    for answer in answers or []:
                        if isinstance(answer, str):
                            raise RuntimeError(f"a worker process failed: {answer}")
                        done += 1
                        yield answer
    finally:
        if numbers_in != -1:
            os.close(numbers_in)
        for fd, pid in children.items():
            os.close(fd)
            try:
                os.kill(pid, signal.SIGTERM)  # gone already, unless the run was cut short
            except ProcessLookupError:
                pass
            os.waitpid(pid, 0)


def serve(groups: list[list[Task]], settings: Settings, numbers: int, answers: int) -> NoReturn:
    """A forked worker: takes batch numbers until none is left, answers each with its results."""
    status = 0
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the parent's to handle
        worker = Worker(settings)
        while len(raw := os.read(numbers, 4)) == 4:
            i = int.from_bytes(raw, "little")
            send(answers, (i, [worker.run(t) for t in groups[i]]))
    except BaseException as e:  # a fault of this program: the parent reports it
        status = 1
        try:
            send(answers, f"{type(e).__name__}: {e}")
        except BaseException:
            pass
    finally:
        os._exit(status)  # no cleanup of the parent's state, no flush of its buffers


def send(fd: int, value: object) -> None:
    data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    view = memoryview(len(data).to_bytes(8, "little") + data)
    while view:
        view = view[os.write(fd, view):]


class AnswerReader:
    """Length-prefixed pickles from one worker's pipe."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.buffer = bytearray()

    def read(self) -> list[Any] | None:
        """The answers complete so far; None at the end of the pipe."""
        chunk = os.read(self.fd, 1 << 20)
        if not chunk:
            return None
        self.buffer += chunk
        out = []
        while len(self.buffer) >= 8:
            size = int.from_bytes(self.buffer[:8], "little")
            if len(self.buffer) < 8 + size:
                break
            out.append(pickle.loads(self.buffer[8:8 + size]))
            del self.buffer[:8 + size]
        return out


def pooled(groups: list[list[Task]], settings: Settings, jobs: int) -> Iterator[tuple[int, list[Verified]]]:
    """The same through a process pool, where processes cannot be forked."""
    import concurrent.futures

    pool = concurrent.futures.ProcessPoolExecutor(max_workers=jobs, initializer=start_worker, initargs=(settings,))
    try:
        futures = {pool.submit(run_batch, g): i for i, g in enumerate(groups)}
        for f in concurrent.futures.as_completed(futures):
            yield futures[f], f.result()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
