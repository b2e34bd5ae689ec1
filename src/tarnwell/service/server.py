"""Starting and stopping the service: settings, the listening socket, uvicorn, signals.

The socket is bound here, before uvicorn starts, so that an address in use
is one error line with status 3 rather than the server's own exit, and so
that `--port 0` can name the port it got. SIGTERM and SIGINT stop the
service gracefully: no new connections, requests under way finish (for up
to `SHUTDOWN_SECONDS`), then the worker threads end; the status is 0 (130
after SIGINT). SIGHUP loads the registry file again.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import importlib.util
import ipaddress
import logging
import os
import signal
import socket
import stat
import sys
from types import FrameType
from typing import Any

from tarnwell import NativeError
from tarnwell.files import EXIT_ERROR, EXIT_INTERRUPTED, EXIT_OK, READER_LIMIT, CliError, file_error, read_input
from tarnwell.policy import Policy
from tarnwell.service import SHUTDOWN_SECONDS, cores, logs

SERVE = "SERVE"  # the service cannot start: a missing extra, an address that cannot be used
TOKEN_LIMIT = 4096


def require_extras() -> None:
    missing = []
    for name in ("starlette", "uvicorn"):
        try:
            __import__(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise CliError(SERVE, f"tarnwell serve needs {' and '.join(missing)}: pip install 'tarnwell[serve]'")


def read_token(path: str) -> bytes:
    """The bearer token: the file's text without the white space around it. Never shown, not even in part."""
    try:
        info = os.stat(path)
    except OSError as e:
        raise file_error(path, e) from None
    data = read_input(path, TOKEN_LIMIT).strip()
    if len(data) > TOKEN_LIMIT:
        raise CliError("FILE", f"{path}: a token file holds at most {TOKEN_LIMIT} bytes")
    if not data:
        raise CliError("FILE", f"{path}: the token file is empty")
    # What a bearer token may hold (RFC 6750's b64token), so that a client can send it as it stands.
    allowed = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/="
    if data.translate(None, allowed):
        raise CliError("FILE", f"{path}: a token is letters, digits and - . _ ~ + / = only")
    if stat.S_ISREG(info.st_mode) and info.st_mode & (stat.S_IRGRP | stat.S_IROTH):
        logs.event("token_file_readable", logging.WARNING, path=path,
                   message=f"{path} can be read by group or others; a token file should be private (chmod 600)")
    return data


def bind(host: str, port: int) -> socket.socket:
    """A listening TCP socket on host:port; CliError when the address cannot be used."""
    try:
        family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                             flags=socket.AI_PASSIVE)[0]
    except socket.gaierror as e:
        raise CliError(SERVE, f"{host}: {e.strerror or 'not an address'}") from None
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(2048)
    except OSError as e:
        sock.close()
        raise CliError(SERVE, f"{host}:{port}: {(e.strerror or 'cannot listen').lower()}") from None
    sock.set_inheritable(False)
    return sock


def is_loopback(host: str) -> bool:
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def run(args: argparse.Namespace) -> int:
    require_extras()
    if args.trust == "-":
        raise CliError("USAGE", "--trust is a file the service can read again, not standard input")
    logs.configure()
    # Imported after the check above: both need the extra.
    import uvicorn

    from tarnwell.service.app import Service, create_app
    from tarnwell.service.registry import RegistryFile

    token = None if args.token_file is None else read_token(args.token_file)
    try:
        registry = RegistryFile(args.trust)
    except NativeError as e:
        raise CliError(str(e.args[0]), f"{args.trust}: {e.args[1]}") from None
    workers = args.workers or cores()
    sock = bind(args.host, args.port)
    host, bound_port = sock.getsockname()[:2]
    if not is_loopback(host) and token is None:
        logs.event("open_to_the_network", logging.WARNING, host=host,
                   message="listening beyond this machine without a bearer token (--token-file)")

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="tarnwell-work")
    service = Service(registry=registry, pool=pool, workers=workers,
                      max_bytes=READER_LIMIT if args.max_bytes is None else args.max_bytes,
                      policy=Policy.from_arguments(args), token=token, reload_interval=args.reload_interval)
    config = uvicorn.Config(
        create_app(service),
        lifespan="on",
        log_config=None,
        access_log=False,
        proxy_headers=False,  # the peer's own address in the log, whatever a header claims
        server_header=False,
        limit_concurrency=args.max_connections,
        timeout_graceful_shutdown=SHUTDOWN_SECONDS,
    )

    class Server(uvicorn.Server):
        def handle_exit(self, sig: int, frame: FrameType | None) -> None:
            service.draining = True
            if not self.should_exit:
                logs.event("stopping", signal=signal.Signals(sig).name)
            super().handle_exit(sig, frame)

    server = Server(config)
    stopped_by: list[int] = []

    def remember(sig: int, frame: Any) -> None:
        # The server raises the signal that stopped it again once it is done:
        # it lands here, and the command ends with its own status.
        stopped_by.append(sig)

    previous = {sig: signal.signal(sig, remember) for sig in (signal.SIGTERM, signal.SIGINT)}
    # Until the application takes SIGHUP over (then it reloads), it must not end the process.
    previous[signal.SIGHUP] = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    r = registry.current.registry
    # uvicorn parses HTTP with httptools (C) when it is installed, else with h11 (Python).
    parser = "httptools" if importlib.util.find_spec("httptools") is not None else "h11"
    service.listening = dict(host=host, port=bound_port, workers=workers, http=parser, registry=r.digest, keys=len(r),
                             token=token is not None,
                             policy=service.policy.describe() if service.policy.given else None, pid=os.getpid())
    try:
        server.run(sockets=[sock])
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        pool.shutdown(wait=True, cancel_futures=True)
        sock.close()
    if not server.started:
        raise CliError(SERVE, "the server did not start (see the lines above)")
    logs.event("stopped")
    sys.stderr.flush()
    return EXIT_INTERRUPTED if signal.SIGINT in stopped_by else EXIT_OK if stopped_by else EXIT_ERROR
