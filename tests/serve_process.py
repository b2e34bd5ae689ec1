"""A real `tarnwell serve` in a subprocess on a free loopback port, and a small HTTP client for it.

The server is started with `--port 0`, so the system picks a free port and
the server names it in its first log line (no race between choosing a port
and binding it). Its standard error (the JSON log) is read by a thread into
`lines`. The client is the standard library's `http.client`, one connection
per call. Shared by tests/test_service.py and bench/bench_serve.py.
"""

from __future__ import annotations

import http.client
import json
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any

START_SECONDS = 120  # generous: under the sanitizers an interpreter starts slowly


@dataclass
class Reply:
    status: int
    headers: dict[str, str]  # names in lower case
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)


class Served:
    """`tarnwell serve ARGS --port 0` until `stop()`; `port` and the log lines it wrote."""

    def __init__(self, *args: str, env: dict[str, str] | None = None) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tarnwell", "serve", "--port", "0", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env,
        )
        self.lines: list[str] = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self.read_log, daemon=True)
        self.reader.start()
        listening = self.wait_for("listening", START_SECONDS)
        if listening is None:
            self.stop()
            raise RuntimeError("the server did not start:\n" + "\n".join(self.lines))
        self.host: str = listening["host"]
        self.port: int = listening["port"]

    def read_log(self) -> None:
        assert self.process.stderr is not None
        for raw in self.process.stderr:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def events(self, name: str | None = None) -> list[dict[str, Any]]:
        out = []
        for line in list(self.lines):
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and (name is None or record.get("event") == name):
                out.append(record)
        return out

    def wait_for(self, name: str, seconds: float = 30, after: int = 0) -> dict[str, Any] | None:
        """The first log record of event `name` beyond the first `after` of them, waiting up to `seconds`."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while True:
                found = self.events(name)
                if len(found) > after:
                    return found[after]
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reader.is_alive()):
                    return None
                self.changed.wait(min(left, 0.2))

    def connect(self, timeout: float = 60) -> http.client.HTTPConnection:
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def call(self, method: str, path: str, body: bytes | None = None, headers: dict[str, str] | None = None,
             content_type: str | None = "application/json") -> Reply:
        sent = dict(headers or {})
        if content_type is not None and body is not None:
            sent.setdefault("Content-Type", content_type)
        connection = self.connect()
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            data = response.read()
            return Reply(response.status, {k.lower(): v for k, v in response.getheaders()}, data)
        finally:
            connection.close()

    def post(self, path: str, body: bytes, **kw: Any) -> Reply:
        return self.call("POST", path, body, **kw)

    def get(self, path: str, **kw: Any) -> Reply:
        return self.call("GET", path, **kw)

    def send(self, sig: int) -> None:
        self.process.send_signal(sig)

    def stop(self, sig: int = signal.SIGTERM, seconds: float = 60) -> int:
        """Stops the server with `sig`; its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.reader.join(10)
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()
        return status
