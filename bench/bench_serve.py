"""`tarnwell serve` under load, against the library called directly: a bounded load test on 127.0.0.1.

POST /v1/packages/verify of 100-statement wvp-0.2 packages, a fixed number
of requests per round, against `TrustRegistry.verify` of the same packages
called directly in a thread pool of the same size as the server's worker
threads (the cores available). Both are driven alike: CONCURRENCY callers
(twice the workers, so that a worker never waits for the next request) each
send one request, wait for its answer, and send the next, until the round's
requests are spent; the latency of a request runs from its sending to its
answer. Short rounds of the two take turns, so load from elsewhere on the
machine hits both alike: the ratio is the median of the ratios of rounds
run one after the other, the throughput beside it each side's median round;
latencies are taken over every request of every round. Target: the service
at least 0.8x the direct calls' throughput.

The HTTP client is a minimal keep-alive client over a socket (one connection
per caller, the request's bytes made once), so that what the client costs
takes as little as possible from the server on a small machine; every answer
is checked byte for byte against the direct call's. The server runs in its
own process, logging each request as it always does.

Run: .venv/bin/python bench/bench_serve.py [--quick]
"""

from __future__ import annotations

import os
import re
import socket
import statistics
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import tarnwell  # noqa: E402
import package_builder as pb  # noqa: E402
from serve_process import Served  # noqa: E402

QUICK = "--quick" in sys.argv
REQUESTS = 100 if QUICK else 200  # per round
ROUNDS = 2 if QUICK else 7
WORKERS = len(os.sched_getaffinity(0))
CONCURRENCY = 2 * WORKERS
TARGET = 0.8
LENGTH = re.compile(rb"\r\ncontent-length: *(\d+)", re.I)


def packages() -> list[bytes]:
    """Four distinct packages of 100 statements each."""
    return [pb.enc(pb.signed_package(pb.Draft(evidence=[pb.order(i + 1, amount=str(12 + k)) for i in range(100)])))
            for k in range(4)]


class Connection:
    """One keep-alive connection that sends prepared requests and reads their answers."""

    def __init__(self, host: str, port: int) -> None:
        self.sock = socket.create_connection((host, port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()

    def call(self, request: bytes) -> tuple[int, bytes]:
        self.sock.sendall(request)
        while (end := self.buffer.find(b"\r\n\r\n")) < 0:
            self.receive()
        head = bytes(self.buffer[:end + 2])
        found = LENGTH.search(head)
        assert found is not None, head
        total = end + 4 + int(found.group(1))
        while len(self.buffer) < total:
            self.receive()
        body = bytes(self.buffer[end + 4:total])
        del self.buffer[:total]
        return int(head[9:12]), body

    def receive(self) -> None:
        chunk = self.sock.recv(1 << 17)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buffer += chunk

    def close(self) -> None:
        self.sock.close()


def request(package: bytes) -> bytes:
    return (b"POST /v1/packages/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(package)) + package


def drive(callers: list[Callable[[int], None]]) -> tuple[float, list[float]]:
    """Runs the callers side by side until REQUESTS calls are made: (seconds, latency of each call)."""
    counter = iter(range(REQUESTS))
    lock = threading.Lock()
    latencies: list[float] = []
    failures: list[BaseException] = []

    def loop(call: Callable[[int], None]) -> None:
        mine = []
        try:
            while True:
                with lock:
                    n = next(counter, None)
                if n is None:
                    break
                t = time.perf_counter()
                call(n)
                mine.append(time.perf_counter() - t)
        except BaseException as e:
            failures.append(e)
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=loop, args=(c,)) for c in callers]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise failures[0]
    assert len(latencies) == REQUESTS
    return elapsed, latencies


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def cpu_seconds(pid: int) -> float:
    """The processor time a process has used, in all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@dataclass
class Side:
    callers: list[Callable[[int], None]]
    rates: list[float] = field(default_factory=list)  # requests a second, per round
    latencies: list[float] = field(default_factory=list)
    cpu: float = 0.0  # processor seconds, both processes

    def round(self, server: int) -> None:
        cpu = time.process_time() + cpu_seconds(server)
        elapsed, each = drive(self.callers)
        self.cpu += time.process_time() + cpu_seconds(server) - cpu
        self.rates.append(REQUESTS / elapsed)
        self.latencies.extend(each)


def main() -> None:
    docs = packages()
    requests = [request(p) for p in docs]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder, "registry.json")
        path.write_bytes(pb.trust())
        registry = tarnwell.TrustRegistry(path.read_bytes())
        expected = [registry.verify(p).encode() for p in docs]
        assert all(b'"outcome":"complete"' in e for e in expected)

        load_before = os.getloadavg()[0]
        served = Served("--trust", str(path), "--workers", str(WORKERS))
        pool = ThreadPoolExecutor(max_workers=WORKERS)
        connections = [Connection(served.host, served.port) for _ in range(CONCURRENCY)]
        try:
            def direct_caller(n: int) -> None:
                assert pool.submit(registry.verify, docs[n % len(docs)]).result().encode() == expected[n % len(docs)]

            def service_caller(connection: Connection) -> Callable[[int], None]:
                def call(n: int) -> None:
                    status, body = connection.call(requests[n % len(docs)])
                    assert status == 200 and body == expected[n % len(docs)], (status, body[:200])
                return call

            runs = {"direct": Side([direct_caller] * CONCURRENCY),
                    "service": Side([service_caller(c) for c in connections])}
            for side in runs.values():  # warm up: threads, connections, caches
                drive(side.callers)
            for _ in range(ROUNDS):
                for side in runs.values():
                    side.round(served.process.pid)
        finally:
            for c in connections:
                c.close()
            pool.shutdown()
            status = served.stop()
        load_after = os.getloadavg()[0]
        logged = len(served.events("request"))
        parser = served.events("listening")[0].get("http")

    figures = {name: (statistics.median(side.rates), percentile(side.latencies, 0.5), percentile(side.latencies, 0.99),
                      side.cpu / (ROUNDS * REQUESTS)) for name, side in runs.items()}
    direct, service = figures["direct"], figures["service"]
    ratio = statistics.median(s / d for d, s in zip(runs["direct"].rates, runs["service"].rates))
    print(f"POST /v1/packages/verify of 100-statement packages ({len(docs[0]):,} bytes, report {len(expected[0]):,} bytes) "
          f"on 127.0.0.1: {REQUESTS} requests a round, {ROUNDS} rounds each, taking turns")
    print(f"{WORKERS} worker threads (the cores available), {CONCURRENCY} callers; Python {sys.version.split()[0]}, "
          f"HTTP parsed by {parser}")
    print(f"   {'':44} {'throughput':>12} {'p50':>9} {'p99':>9} {'CPU/request':>12}")
    for label, (rate, p50, p99, cpu) in (("TrustRegistry.verify, thread pool of %d" % WORKERS, direct),
                                         ("tarnwell serve --workers %d (and its client)" % WORKERS, service)):
        print(f"   {label:44} {rate:9.1f}/s {p50 * 1e3:7.2f} ms {p99 * 1e3:7.2f} ms {cpu * 1e3:9.2f} ms")
    print(f"   service / direct: throughput {ratio:.2f}x, the median round's (target at least {TARGET}x: "
          f"{'met' if ratio >= TARGET else 'NOT MET'}), p50 {service[1] / direct[1]:.2f}x, p99 {service[2] / direct[2]:.2f}x")
    print(f"   processor time per request, direct / service: {direct[3] / service[3]:.2f} (the throughput ratio "
          "the processor time allows when the machine is otherwise idle)")
    print(f"   rounds, requests/s: direct {', '.join(f'{r:.0f}' for r in runs['direct'].rates)}; "
          f"service {', '.join(f'{r:.0f}' for r in runs['service'].rates)}")
    print(f"   server: exit status {status}, {logged} request lines logged")
    print(f"load average before {load_before:.2f}, after {load_after:.2f} "
          f"({os.cpu_count()}-core machine shared with other engineers' builds)")


if __name__ == "__main__":
    main()
