"""The service's log: one JSON object per line on standard error.

Every record is an object with `time` (UTC, milliseconds), `level` and
`event`, then the event's own members: a request's method, path (never its
query), status, duration, outcome or code; a registry reload's result. Bodies,
queries and request headers are never logged, so neither documents nor the
bearer token reach the log. Messages of the libraries underneath (the HTTP
server) come through as `event` "server" with their `message`.
"""

from __future__ import annotations

import json
import logging
import sys
import time
from typing import Any

LOGGER = "tarnwell.service"


def timestamp(seconds: float) -> str:
    """An instant as RFC 3339 UTC text with milliseconds: "2024-05-01T12:00:00.250Z"."""
    whole = int(seconds)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + f".{int((seconds - whole) * 1000):03d}Z"


class JsonLines(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        fields = getattr(record, "fields", None)
        line: dict[str, Any] = {"time": timestamp(record.created), "level": record.levelname.lower()}
        if isinstance(fields, dict):
            line.update(fields)
        else:
            line["event"] = "server"
            line["message"] = record.getMessage()
        return json.dumps(line, ensure_ascii=False, default=str)


class Stream(logging.StreamHandler):  # type: ignore[type-arg]
    """Standard error; a log line that cannot be written is dropped, never raised into a request."""

    def handleError(self, record: logging.LogRecord) -> None:
        pass


def configure(level: int = logging.INFO) -> logging.Logger:
    """Sends the service's records and the server's to standard error as JSON lines."""
    handler = Stream(sys.stderr)
    handler.setFormatter(JsonLines())
    for name in (LOGGER, "uvicorn", "uvicorn.error"):
        logger = logging.getLogger(name)
        logger.handlers[:] = [handler]
        logger.setLevel(level)
        logger.propagate = False
    # The server's own access log would repeat each request, with its query.
    logging.getLogger("uvicorn.access").disabled = True
    return logging.getLogger(LOGGER)


def event(name: str, level: int = logging.INFO, **fields: Any) -> None:
    logging.getLogger(LOGGER).log(level, name, extra={"fields": {"event": name, **fields}})
