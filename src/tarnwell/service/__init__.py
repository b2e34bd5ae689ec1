"""`tarnwell serve`: the kernel as an HTTP service, for hosts in any language (docs/service.md).

An ASGI application (Starlette, `app`) served by uvicorn (`server`), from
the extra `tarnwell[serve]`; neither is imported until the service starts,
so the package and the rest of the command line need neither. The registry
is loaded once and replaced whole when its file changes (`registry`); the
module's calls run in worker threads (`work`); `metrics`, `logs` and
`openapi` are what the service reports about itself. This file holds the
command's arguments and its entry point.
"""

from __future__ import annotations

import argparse
import importlib
import os

from tarnwell.policy import add_policy_arguments

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8750
DEFAULT_RELOAD_INTERVAL = 2.0
DEFAULT_MAX_CONNECTIONS = 64
SHUTDOWN_SECONDS = 30  # how long requests under way may take to finish after SIGTERM


def cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def positive(text: str) -> int:
    if not text.isascii() or not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"a whole number, 1 or more, not {text!r}")
    return int(text)


def port(text: str) -> int:
    if not text.isascii() or not text.isdigit() or int(text) > 65535:
        raise argparse.ArgumentTypeError(f"a port from 0 to 65535, not {text!r}")
    return int(text)


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value <= 86400:
        raise argparse.ArgumentTypeError(f"a number of seconds from 0 to 86400, not {text!r}")
    return value


def add_arguments(p: argparse.ArgumentParser, byte_count: object) -> None:
    """The flags of `tarnwell serve`; `byte_count` is the command line's reader of a number of bytes."""
    p.add_argument("--trust", required=True, metavar="REGISTRY",
                   help="the trust registry file; loaded again when it changes, or on SIGHUP")
    p.add_argument("--host", default=DEFAULT_HOST,
                   help=f"the address to listen on (default {DEFAULT_HOST}: this machine only)")
    p.add_argument("--port", type=port, default=DEFAULT_PORT,
                   help=f"the port (default {DEFAULT_PORT}; 0 takes a free one, named in the log)")
    p.add_argument("--workers", type=positive, metavar="N", default=None,
                   help=f"threads that run the module's calls (default: the cores available, here {cores()})")
    p.add_argument("--max-bytes", metavar="N", type=byte_count, default=None,  # type: ignore[arg-type]
                   help="the largest request body, and so package, accepted (default 33554432)")
    p.add_argument("--token-file", metavar="FILE",
                   help="require this bearer token (the file's text) on every endpoint but /healthz and /readyz")
    p.add_argument("--reload-interval", type=seconds, metavar="SECONDS", default=DEFAULT_RELOAD_INTERVAL,
                   help=f"how often to look whether the registry file changed (default {DEFAULT_RELOAD_INTERVAL:g}; "
                        "0: only on SIGHUP)")
    p.add_argument("--max-connections", type=positive, metavar="N", default=DEFAULT_MAX_CONNECTIONS,
                   help=f"connections served at once; more are answered 503 (default {DEFAULT_MAX_CONNECTIONS})")
    add_policy_arguments(p, "acceptance policy (verify's: each verified package is judged, and the verdict "
                            "answered in the headers Tarnwell-Accepted and Tarnwell-Verdict)")


def serve(args: argparse.Namespace) -> int:
    """Runs the service until SIGTERM or SIGINT; the exit status."""
    # Imported by name, so that nothing (the interpreter or a type checker)
    # reaches starlette and uvicorn before the service starts.
    server = importlib.import_module("tarnwell.service.server")
    status: int = server.run(args)
    return status
