"""The service's ASGI application (Starlette): its endpoints, and the front every request passes.

`Front`, around everything, times each request, checks the bearer token (all
paths but the health checks), counts it in the metrics and writes its log
line. The endpoints check what they can before reading a byte of the body
(content type, query, declared length), read the body up to its limit and no
further, take the registry once, and hand the module call to the worker
threads (`work`): nothing of the module runs on the event loop.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import hmac
import json
import logging
import signal
import time
from dataclasses import dataclass, field
from typing import Any, AsyncIterator, Awaitable, Callable

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import ClientDisconnect, Request
from starlette.responses import Response
from starlette.routing import Route
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from tarnwell.policy import Policy
from tarnwell.service import logs, work
from tarnwell.service.metrics import Metrics
from tarnwell.service.openapi import document as openapi_document
from tarnwell.service.registry import LOADED, SAME_KEYS, UNCHANGED, Reload, RegistryFile

JSON = "application/json"
UNGUARDED = frozenset({"/healthz", "/readyz"})  # the health checks answer without the token
NOTE = "tarnwell.note"  # the scope key of a request's `Note`


@dataclass
class Service:
    """What every request shares: the registry, the worker threads, the settings and the metrics."""

    registry: RegistryFile
    pool: concurrent.futures.ThreadPoolExecutor
    workers: int
    max_bytes: int
    policy: Policy = Policy()
    token: bytes | None = None
    reload_interval: float = 2.0
    metrics: Metrics = field(default_factory=Metrics)
    draining: bool = False
    tasks: set[asyncio.Task[None]] = field(default_factory=set)  # reloads under way, held until done
    listening: dict[str, Any] = field(default_factory=dict)  # the log line that says the service is up

    def start_reload(self) -> None:
        """A reload on SIGHUP: always loads the file, changed or not."""
        task = asyncio.get_running_loop().create_task(self.reload(force=True))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def run(self, job: Callable[..., work.Answer], *args: Any) -> work.Answer:
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self.pool, work.call, job, *args)

    async def reload(self, force: bool) -> None:
        """Loads the registry file again (in a worker thread), logs and counts what happened."""
        loop = asyncio.get_running_loop()
        result: Reload = await loop.run_in_executor(self.pool, self.registry.reload, force)
        if result.action == UNCHANGED:  # the file was not read
            return
        self.metrics.reload(result.action)
        kept, path = result.loaded.registry, self.registry.path
        if result.action == LOADED:
            logs.event("registry_loaded", path=path, digest=kept.digest, keys=len(kept))
        elif result.action == SAME_KEYS:
            logs.event("registry_unchanged", path=path, digest=kept.digest)
        elif result.refusal is not None:
            logs.event("registry_refused", logging.WARNING, path=path, code=result.refusal.code,
                       message=result.refusal.message, kept=kept.digest)


@dataclass
class Note:
    """What an endpoint tells the front about its request, for the log line and the metrics."""

    outcome: str | None = None
    code: str | None = None
    verdict: bool | None = None
    registry: str | None = None  # the digest of the registry the request used


class Problem(Exception):
    """A request refused before its body is read (whole): answered as {code, message}, and the connection
    closed rather than what is left of the body read."""

    def __init__(self, status: int, code: str, message: str) -> None:
        super().__init__(code, message)
        self.answer = work.problem(status, code, message)


def respond(answer: work.Answer, note: Note, close: bool = False) -> Response:
    note.outcome, note.code, note.verdict = answer.outcome, answer.code, answer.verdict
    headers = dict(answer.headers)
    if note.registry is not None:
        headers["tarnwell-registry"] = note.registry
    if close:
        headers["connection"] = "close"
    return Response(answer.body, answer.status, headers, JSON)


# Reading a request.

def query(request: Request, known: tuple[str, ...]) -> dict[str, str]:
    """The query's parameters, each at most once and each one known."""
    params = request.query_params
    out: dict[str, str] = {}
    for name in params.keys():
        if name not in known:
            allowed = ", ".join(known) if known else "none"
            raise Problem(400, "USAGE", f"unknown query parameter {name!r} (known: {allowed})")
        values = params.getlist(name)
        if len(values) != 1:
            raise Problem(400, "USAGE", f"query parameter {name!r} given {len(values)} times")
        out[name] = values[0]
    return out


def byte_count(name: str, text: str) -> int:
    if not text.isascii() or not text.isdigit() or int(text) > 2**64 - 1:
        raise Problem(400, "USAGE", f"{name}: a number of bytes from 0 to {2**64 - 1}, not {text!r}")
    return int(text)


def check_content_type(request: Request) -> None:
    given = request.headers.get("content-type")
    if given is None:
        raise Problem(415, "UNSUPPORTED_MEDIA_TYPE", "a request body is application/json; no Content-Type was given")
    media, *params = given.split(";")
    charset = "utf-8"
    for param in params:
        name, _, value = param.partition("=")
        if name.strip().lower() == "charset":
            charset = value.strip().strip('"').lower()
    if media.strip().lower() != JSON or charset not in ("utf-8", "utf8"):
        raise Problem(415, "UNSUPPORTED_MEDIA_TYPE", f"a request body is application/json (UTF-8), not {given[:100]!r}")


async def read_body(request: Request, limit: int) -> bytes:
    """The body, refused with 413 as soon as it is known to be longer than `limit`: by its declared length
    before a byte is read, or by the first chunk that goes past it."""
    declared = request.headers.get("content-length")
    if declared is not None:
        if not declared.isascii() or not declared.isdigit():
            raise Problem(400, "USAGE", "Content-Length is not a number")
        if int(declared) > limit:
            raise Problem(413, "RESOURCE_LIMIT", f"request body: larger than {limit} bytes")
    chunks: list[bytes] = []
    got = 0
    async for chunk in request.stream():
        got += len(chunk)
        if got > limit:
            raise Problem(413, "RESOURCE_LIMIT", f"request body: larger than {limit} bytes")
        chunks.append(chunk)
    return b"".join(chunks)


def service_of(request: Request) -> Service:
    service: Service = request.app.state.service
    return service


def note_of(request: Request) -> Note:
    note = request.scope.get(NOTE)
    return note if isinstance(note, Note) else Note()


Handler = Callable[[Request], Awaitable[Response]]


def endpoint(handler: Handler) -> Handler:
    """Answers a `Problem` as {code, message}."""

    async def answered(request: Request) -> Response:
        try:
            return await handler(request)
        except Problem as p:
            return respond(p.answer, note_of(request), close=True)

    answered.__name__ = handler.__name__
    answered.__doc__ = handler.__doc__
    return answered


# The endpoints that call the module.

VERIFY_QUERY = ("protocol", "expect_tenant", "expect_contract", "expect_claim", "record", "max_bytes")


@endpoint
async def verify_package(request: Request) -> Response:
    service, note = service_of(request), note_of(request)
    check_content_type(request)
    params = query(request, VERIFY_QUERY)
    options: dict[str, Any] = {k: v for k, v in params.items() if k not in ("record", "max_bytes")}
    limit = service.max_bytes
    if "max_bytes" in params:
        options["max_bytes"] = byte_count("max_bytes", params["max_bytes"])
        limit = min(limit, options["max_bytes"])
    if "record" in params:
        options["record"] = params["record"].encode()
    registry = service.registry.current.registry  # once: a reload from here on does not concern this request
    note.registry = registry.digest
    package = await read_body(request, limit)
    return respond(await service.run(work.verify_package, registry, package, options, service.policy), note)


@endpoint
async def check_statement(request: Request) -> Response:
    service, note = service_of(request), note_of(request)
    check_content_type(request)
    query(request, ())
    registry = service.registry.current.registry
    note.registry = registry.digest
    signed = await read_body(request, service.max_bytes)
    return respond(await service.run(work.check_statement, registry, signed), note)


@endpoint
async def verify_chain(request: Request) -> Response:
    service, note = service_of(request), note_of(request)
    check_content_type(request)
    anchor = query(request, ("anchor",)).get("anchor")
    registry = service.registry.current.registry
    note.registry = registry.digest
    statements = await read_body(request, service.max_bytes)
    anchor_text = None if anchor is None else anchor.encode()
    return respond(await service.run(work.verify_chain, registry, statements, anchor_text), note)


def body_only(job: Callable[[bytes], work.Answer]) -> Handler:
    """An endpoint whose one document is the body and that needs no registry."""

    @endpoint
    async def handler(request: Request) -> Response:
        service = service_of(request)
        check_content_type(request)
        query(request, ())
        body = await read_body(request, service.max_bytes)
        return respond(await service.run(job, body), note_of(request))

    handler.__name__ = job.__name__
    return handler


# The endpoints about the service itself.

def json_response(value: Any, status: int = 200) -> Response:
    return Response(json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode(), status, media_type=JSON)


async def registry_info(request: Request) -> Response:
    file = service_of(request).registry
    loaded = file.current
    refusal = file.refusal
    return json_response({
        "digest": loaded.registry.digest,
        "keys": len(loaded.registry),
        "loadedAt": logs.timestamp(loaded.loaded_at),
        "lastRefused": None if refusal is None else {
            "at": logs.timestamp(refusal.at), "code": refusal.code, "message": refusal.message},
    })


async def healthz(request: Request) -> Response:
    return json_response({"status": "ok"})


async def readyz(request: Request) -> Response:
    if service_of(request).draining:
        return json_response({"status": "draining"}, 503)
    return json_response({"status": "ready"})


async def metrics(request: Request) -> Response:
    service = service_of(request)
    loaded = service.registry.current
    text = service.metrics.render(len(loaded.registry), loaded.registry.digest, loaded.loaded_at)
    return Response(text.encode(), 200, media_type="text/plain; version=0.0.4; charset=utf-8")


async def openapi(request: Request) -> Response:
    return json_response(openapi_document(service_of(request).max_bytes))


ROUTES = [
    Route("/v1/packages/verify", verify_package, methods=["POST"]),
    Route("/v1/statements/check", check_statement, methods=["POST"]),
    Route("/v1/chains/verify", verify_chain, methods=["POST"]),
    Route("/v1/contracts/evaluate", body_only(work.evaluate_contract), methods=["POST"]),
    Route("/v1/canonicalize", body_only(work.canonicalize), methods=["POST"]),
    Route("/v1/digest", body_only(work.digest), methods=["POST"]),
    Route("/v1/registry", registry_info, methods=["GET"]),
    Route("/healthz", healthz, methods=["GET"]),
    Route("/readyz", readyz, methods=["GET"]),
    Route("/metrics", metrics, methods=["GET"]),
    Route("/openapi.json", openapi, methods=["GET"]),
]
PATHS = frozenset(route.path for route in ROUTES)


async def http_error(request: Request, exc: Exception) -> Response:
    """Starlette's own refusals (no such path, a method the path does not take) as {code, message}."""
    status = exc.status_code if isinstance(exc, HTTPException) else 500
    code = {404: "NOT_FOUND", 405: "METHOD_NOT_ALLOWED"}.get(status, "HTTP_ERROR")
    message = {404: f"no endpoint {request.url.path[:200]!r}",
               405: f"{request.url.path} does not take {request.method}"}.get(status, str(getattr(exc, "detail", "")))
    headers = dict(getattr(exc, "headers", None) or {})
    headers["connection"] = "close"  # the body, if any, was not read
    note_of(request).code = code
    return Response(work.error_body(code, message), status, headers, JSON)


# The front.

def bearer(scope: Scope) -> bytes | None:
    for name, value in scope["headers"]:
        if name == b"authorization":
            scheme, _, token = value.partition(b" ")
            return token.strip() if scheme.lower() == b"bearer" else None
    return None


class Front:
    """Around every request: the token, the timing, the metrics and the log line."""

    def __init__(self, app: ASGIApp, service: Service) -> None:
        self.app = app
        self.service = service

    def authorized(self, scope: Scope) -> bool:
        token = self.service.token
        if token is None or scope["path"] in UNGUARDED:
            return True
        given = bearer(scope)
        # Compared in constant time; a token of another length fails the same way.
        return given is not None and hmac.compare_digest(given, token)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        service = self.service
        start = time.perf_counter()
        note = scope[NOTE] = Note()
        status = 0

        async def sent(message: Message) -> None:
            nonlocal status
            if message["type"] == "http.response.start":
                status = message["status"]
            await send(message)

        service.metrics.in_flight += 1
        try:
            if not self.authorized(scope):
                note.code = "UNAUTHORIZED"
                response = Response(work.error_body("UNAUTHORIZED", "a valid bearer token is required"), 401,
                                    {"www-authenticate": "Bearer", "connection": "close"}, JSON)
                await response(scope, receive, sent)
            else:
                await self.app(scope, receive, sent)
        except ClientDisconnect:
            note.code, status = "CLIENT_DISCONNECTED", 499
        except Exception as e:  # a fault of ours: answered if it still can be, never carried to the server
            note.code = "INTERNAL"
            logs.event("internal_error", logging.ERROR, path=scope["path"], error=type(e).__name__)
            if status == 0:
                status = 500
                with contextlib.suppress(Exception):
                    await Response(work.error_body("INTERNAL", type(e).__name__), 500, {"connection": "close"},
                                   JSON)(scope, receive, send)
        finally:
            service.metrics.in_flight -= 1
            seconds = time.perf_counter() - start
            path = scope["path"]
            service.metrics.request(path if path in PATHS else "other", status, seconds, note.outcome, note.code,
                                    note.verdict)
            line: dict[str, Any] = {"method": scope["method"], "path": path[:200], "status": status,
                                    "durationMs": round(seconds * 1000, 3)}
            if note.outcome is not None:
                line["outcome"] = note.outcome
            if note.code is not None:
                line["code"] = note.code
            if note.verdict is not None:
                line["accepted"] = note.verdict
            if note.registry is not None:
                line["registry"] = note.registry[:16]
            client = scope.get("client")
            if client:
                line["client"] = f"{client[0]}:{client[1]}"
            logs.event("request", **line)


# The application.

def create_app(service: Service) -> Starlette:
    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        loop = asyncio.get_running_loop()
        watcher = loop.create_task(watch(service)) if service.reload_interval > 0 else None
        hangup = False
        with contextlib.suppress(ValueError, RuntimeError, NotImplementedError):  # not the main thread
            loop.add_signal_handler(signal.SIGHUP, service.start_reload)
            hangup = True
        logs.event("listening", **service.listening)
        try:
            yield
        finally:
            if hangup:
                loop.remove_signal_handler(signal.SIGHUP)
                signal.signal(signal.SIGHUP, signal.SIG_IGN)  # a late SIGHUP must not end a stopping service
            if watcher is not None:
                watcher.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await watcher

    app = Starlette(
        routes=ROUTES,
        middleware=[Middleware(Front, service=service)],
        exception_handlers={HTTPException: http_error},
        lifespan=lifespan,
    )
    app.state.service = service
    return app


async def watch(service: Service) -> None:
    """Looks at the registry file's stamp every `reload_interval` seconds; loads it when it changed."""
    while True:
        await asyncio.sleep(service.reload_interval)
        try:
            await service.reload(force=False)
        except Exception as e:  # keep watching whatever one look did
            logs.event("internal_error", logging.ERROR, path=service.registry.path, error=type(e).__name__)
