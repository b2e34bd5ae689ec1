"""Files and streams of the command line: bounded reads, safe writes, one-line errors.

Every document is read with a byte limit and never beyond it: at most the
limit plus one byte, so that the module sees a text that is too long and
refuses it with its own code, while the rest of a huge file, a device or a
pipe is never read. Documents written with `-o` go to a temporary file in the
same folder, renamed into place only when complete. A write to standard
output that fails (closed, full) is the user's environment, not a fault: it
ends the command with one `OUTPUT` line.
"""

from __future__ import annotations

import os
import stat
import sys
import tempfile
from typing import BinaryIO, NoReturn

EXIT_OK = 0
EXIT_INCOMPLETE = 1
EXIT_REFUSED = 2
EXIT_ERROR = 3
EXIT_NOT_ACCEPTED = 4
EXIT_INTERRUPTED = 130

FILE = "FILE"  # a file that cannot be used: missing, a directory, unreadable, wrong shape
USAGE = "USAGE"
OUTPUT = "OUTPUT"  # standard output or standard error cannot be written

SEED_BYTES = 32
READER_LIMIT = 33554432  # the module's byte limit for every document (and verify's default)
# The module refuses a text of 4 GiB or more whatever limit it is given, so no
# read goes further even under a larger --max-bytes.
LARGEST_TEXT = (1 << 32) - 1


class CliError(Exception):
    """A problem to report as one line `CODE: message`, ending the command."""

    def __init__(self, code: str, message: str, status: int = EXIT_ERROR) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.status = status


class Document(str):
    """A command-line argument that names a document to read: a path, or - for standard input.

    Used as the argparse `type` of every such argument, so the arguments are
    tagged where they are declared (only one of them may be -).
    """


def reason(e: OSError) -> str:
    """What went wrong with a file, in a few lower-case words."""
    if isinstance(e, IsADirectoryError):
        return "is a directory"
    if isinstance(e, FileNotFoundError):
        return "no such file"
    if isinstance(e, PermissionError):
        return "permission denied"
    if isinstance(e, FileExistsError):
        return "already exists"
    return (e.strerror or "cannot be used").lower()


def file_error(path: str, e: OSError) -> CliError:
    return CliError(FILE, f"{path}: {reason(e)}")


# Reading.

_stdin_taken = False


def reset_stdin() -> None:
    global _stdin_taken
    _stdin_taken = False


def read_at_most(f: BinaryIO, most: int, size_hint: int = 0) -> bytes:
    """Up to `most` bytes of f, in chunks that grow with what arrives (never one buffer of `most`)."""
    chunks = []
    got = 0
    step = size_hint + 1 if size_hint > 0 else 1 << 16
    while got < most:
        chunk = f.read(min(step, most - got))
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
        step = min(max(step, 1 << 16) * 2, 1 << 24)
    return b"".join(chunks)


def read_input(path: str, limit: int = READER_LIMIT) -> bytes:
    """The bytes of a file, or of standard input for `-` (once per command): at most limit + 1 of them.

    A text longer than `limit` comes back cut at limit + 1 bytes: the module,
    given that limit, refuses it exactly as it would the whole text.
    """
    global _stdin_taken
    most = min(limit, LARGEST_TEXT) + 1
    if path == "-":
        if _stdin_taken:
            raise CliError(USAGE, "standard input (-) can be given for one argument only")
        _stdin_taken = True
        if sys.stdin is None:
            raise CliError(FILE, "-: standard input is closed")
        try:
            return read_at_most(sys.stdin.buffer, most)
        except OSError as e:
            raise file_error("-", e) from None
    try:
        with open(path, "rb") as f:
            info = os.fstat(f.fileno())
            return read_at_most(f, most, info.st_size if stat.S_ISREG(info.st_mode) else 0)
    except OSError as e:
        raise file_error(path, e) from None


def read_optional(path: str | None) -> bytes | None:
    return None if path is None else read_input(path)


def read_seed(path: str, what: str = "seed file") -> bytes:
    """A 32-byte secret (an Ed25519 seed or a work-unit key) from a file of exactly those raw bytes.

    At most 33 bytes are read. The content never appears in a message: only its length does.
    """
    mode = 0
    size = None
    if path != "-":
        try:
            info = os.stat(path)
        except OSError as e:
            raise file_error(path, e) from None
        mode = info.st_mode
        if stat.S_ISDIR(mode):
            raise CliError(FILE, f"{path}: is a directory")
        if stat.S_ISREG(mode):
            size = info.st_size
    data = read_input(path, SEED_BYTES)
    if len(data) != SEED_BYTES:
        holds = f"{len(data)} bytes" if len(data) <= SEED_BYTES else (f"{size} bytes" if size and size > SEED_BYTES else f"more than {SEED_BYTES} bytes")
        raise CliError(FILE, f"{path}: not a {what}: it holds {holds}, a {what} holds exactly {SEED_BYTES} raw bytes")
    if path != "-" and mode & (stat.S_IRGRP | stat.S_IROTH):
        warn(f"warning: {path} can be read by group or others; a {what} should be private (chmod 600 {path})")
    return data


# Writing.

def output_failed(e: OSError | None) -> NoReturn:
    """Standard output cannot be written: one line, status 3.

    Standard output is pointed at the null device first, so that the
    interpreter's own flush at exit finds nothing left to fail on.
    """
    what = "standard output is closed" if e is None else f"standard output: {reason(e)}"
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    except OSError:
        pass
    raise CliError(OUTPUT, what)


def write_out(data: bytes) -> None:
    if sys.stdout is None:
        output_failed(None)
    try:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        raise  # the reader went away: main() ends quietly
    except OSError as e:
        output_failed(e)
    except ValueError:  # a closed file object
        output_failed(None)


def say(text: str) -> None:
    """A line of readable output on standard output."""
    write_out(text.encode("utf-8", "surrogateescape") + b"\n")


def warn(text: str) -> None:
    """A line on standard error; nowhere if standard error cannot be written."""
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def stdout_is_terminal() -> bool:
    return sys.stdout is not None and sys.stdout.isatty()


def write_document(data: bytes, out: str | None) -> None:
    """A document (canonical text) exactly as returned, so that it can be digested or read by the next command.

    To standard output (a line feed is added only on a terminal, for the
    prompt's sake), or to the file `out`, replaced only once the new content
    is complete.
    """
    if out is None or out == "-":
        if sys.stdout is None:
            output_failed(None)
        write_out(data + (b"\n" if stdout_is_terminal() else b""))
        return
    try:
        replace_file(out, data)
    except OSError as e:
        raise file_error(out, e) from None


def replace_file(path: str, data: bytes) -> None:
    """Writes `data` to `path` through a temporary file in the same folder, renamed over it when complete.

    An interrupted or failed write (a full disk, a file-size limit) leaves
    `path` as it was and no temporary file behind. A path that is not a
    regular file (a device, a pipe, /dev/stdout) is written directly, as it
    cannot be replaced; a symbolic link keeps pointing where it did, and the
    file it points to is replaced.
    """
    try:
        existing: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        if stat.S_ISDIR(existing.st_mode):
            raise IsADirectoryError(path)
        with open(path, "wb") as f:
            f.write(data)
        return
    target = os.path.realpath(path)
    folder, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
            os.fchmod(f.fileno(), stat.S_IMODE(existing.st_mode) if existing is not None else 0o666 & ~current_umask())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
