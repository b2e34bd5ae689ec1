"""The service's metrics, written in the Prometheus text format (version 0.0.4).

Counted on the event loop only (the worker threads hand their answers back to
it), so nothing here takes a lock. Every label value comes from a closed set:
endpoints are the service's routes ("other" for any other path), statuses are
HTTP's, outcomes and codes are the module's or the service's own words; so no
request can make a new series out of its own text.
"""

from __future__ import annotations

import math
from collections import Counter
from typing import Iterable

# Seconds; a 100-statement package takes a few milliseconds.
BUCKETS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0)

Labels = tuple[tuple[str, str], ...]


def escaped(value: str) -> str:
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def series(name: str, labels: Labels) -> str:
    if not labels:
        return name
    return name + "{" + ",".join(f'{k}="{escaped(v)}"' for k, v in labels) + "}"


def number(value: float) -> str:
    if isinstance(value, int) or (math.isfinite(value) and value == int(value) and abs(value) < 1e15):
        return str(int(value))
    return repr(float(value))


class Histogram:
    def __init__(self) -> None:
        self.counts = [0] * len(BUCKETS)
        self.total = 0
        self.sum = 0.0

    def observe(self, seconds: float) -> None:
        self.total += 1
        self.sum += seconds
        for i, bound in enumerate(BUCKETS):
            if seconds <= bound:
                self.counts[i] += 1
                break

    def lines(self, name: str, labels: Labels) -> Iterable[str]:
        cumulative = 0
        for bound, count in zip(BUCKETS, self.counts):
            cumulative += count
            yield f"{series(name + '_bucket', labels + (('le', repr(bound)),))} {cumulative}"
        yield f"{series(name + '_bucket', labels + (('le', '+Inf'),))} {self.total}"
        yield f"{series(name + '_sum', labels)} {number(self.sum)}"
        yield f"{series(name + '_count', labels)} {self.total}"


class Metrics:
    """Counters of requests, answers, codes and reloads, and a latency histogram per endpoint."""

    def __init__(self) -> None:
        self.requests: Counter[Labels] = Counter()
        self.outcomes: Counter[Labels] = Counter()
        self.refusals: Counter[Labels] = Counter()
        self.errors: Counter[Labels] = Counter()
        self.verdicts: Counter[Labels] = Counter()
        self.reloads: Counter[Labels] = Counter()
        self.latency: dict[Labels, Histogram] = {}
        self.in_flight = 0

    def request(self, endpoint: str, status: int, seconds: float, outcome: str | None, code: str | None,
                verdict: bool | None) -> None:
        """One finished request. `code` is a refusal code in a 200 answer, an error code otherwise."""
        at = (("endpoint", endpoint),)
        self.requests[at + (("status", str(status)),)] += 1
        if outcome is not None:
            self.outcomes[at + (("outcome", outcome),)] += 1
        if code is not None:
            (self.refusals if status == 200 else self.errors)[at + (("code", code),)] += 1
        if verdict is not None:
            self.verdicts[(("verdict", "accepted" if verdict else "not_accepted"),)] += 1
        histogram = self.latency.get(at)
        if histogram is None:
            histogram = self.latency[at] = Histogram()
        histogram.observe(seconds)

    def reload(self, action: str) -> None:
        self.reloads[(("result", action),)] += 1

    def render(self, registry_keys: int, registry_digest: str, loaded_at: float) -> str:
        out: list[str] = []

        def counter(name: str, help: str, values: Counter[Labels]) -> None:
            out.append(f"# HELP {name} {help}")
            out.append(f"# TYPE {name} counter")
            out.extend(f"{series(name, labels)} {count}" for labels, count in sorted(values.items()))

        def gauge(name: str, help: str, labels: Labels, value: float) -> None:
            out.append(f"# HELP {name} {help}")
            out.append(f"# TYPE {name} gauge")
            out.append(f"{series(name, labels)} {number(value)}")

        counter("tarnwell_requests_total", "Requests answered, by endpoint and HTTP status.", self.requests)
        counter("tarnwell_outcomes_total", "Answers by outcome: a report's or result's outcome, an evaluation's decision.",
                self.outcomes)
        counter("tarnwell_refusals_total", "Refusals answered (status 200), by code.", self.refusals)
        counter("tarnwell_errors_total", "Errors answered (status 4xx or 5xx), by code.", self.errors)
        counter("tarnwell_policy_verdicts_total", "Verified packages judged by the acceptance policy.", self.verdicts)
        counter("tarnwell_registry_reloads_total", "Registry reloads, by result.", self.reloads)
        name = "tarnwell_request_duration_seconds"
        out.append(f"# HELP {name} Time from the request's arrival to its answer, by endpoint.")
        out.append(f"# TYPE {name} histogram")
        for labels, histogram in sorted(self.latency.items()):
            out.extend(histogram.lines(name, labels))
        gauge("tarnwell_requests_in_flight", "Requests being answered.", (), self.in_flight)
        gauge("tarnwell_registry_keys", "Keys in the registry in use.", (), registry_keys)
        gauge("tarnwell_registry_loaded_timestamp_seconds", "When the registry in use was loaded.", (), loaded_at)
        gauge("tarnwell_registry_info", "The digest of the registry in use.", (("digest", registry_digest),), 1)
        return "\n".join(out) + "\n"
