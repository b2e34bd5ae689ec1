"""`tarnwell serve`, called as a client calls it: a real server in a subprocess on a loopback port.

Every answer is compared with the module function on the same input: the
body byte for byte where the module answers, `{code, message}` equal to the
`NativeError`'s arguments where it raises. Beside that: the acceptance
policy's headers, the body limit, content types and the query, the bearer
token, the registry replaced while requests run (and on SIGHUP), the metrics,
a graceful stop, and the errors that keep the service from starting.
"""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path
from typing import Any, Callable

import pytest

pytest.importorskip("starlette", reason="tarnwell serve needs the extra tarnwell[serve]")
pytest.importorskip("uvicorn", reason="tarnwell serve needs the extra tarnwell[serve]")

import tarnwell  # noqa: E402
from tarnwell import NativeError  # noqa: E402
from tarnwell.policy import Policy  # noqa: E402
import builders as b  # noqa: E402
import contract_builders as cb  # noqa: E402
import package_builder as pb  # noqa: E402
from serve_process import Reply, Served  # noqa: E402

CHAIN_KEY = b.Key(n=5, key_id="chain1")  # signs for the statement builder's source
TRUST = b.registry(pb.EVIDENCE_KEY, pb.ISSUER_KEY, CHAIN_KEY)
WITHOUT_ISSUER = b.registry(pb.EVIDENCE_KEY, CHAIN_KEY)
POLICY = Policy(decision="SUPPORTED", signers=1)
POLICY_FLAGS = ["--require-decision", "SUPPORTED", "--require-signers", "1"]


def packages() -> dict[str, bytes]:
    complete = pb.signed_package()
    refused = pb.edited(complete)
    next(f["content"] for f in refused["files"] if f["path"] == "decision.json")["decision"] = "CONTRADICTED"
    done = [pb.Evidence(pb.uuid(n), pb.complete_body("order", as_of="1714564800"), source=s) for n, s in ((3, "erp"), (4, "crm"))]
    contradicted = pb.signed_package(pb.Draft(evidence=[pb.order(1, amount="5"), *done]))
    return {
        "complete": pb.enc(complete),
        "refused": pb.enc(pb.reseal(refused)),
        "contradicted": pb.enc(contradicted),
        "order": pb.enc(pb.signed_package(pb.OrderDraft())),
        "unsigned": pb.enc(dict(complete, signatures=[])),
    }


PACKAGES = packages()
COMPLETE = PACKAGES["complete"]
REPORT = json.loads(tarnwell.verify(COMPLETE, trust=TRUST))
STEPS = b.stream_steps(0, 3, key=CHAIN_KEY)
HEAD = json.loads(tarnwell.verify_chain(b.text(STEPS[:2]), TRUST))["head"]
CONTRACT = cb.contract(pb.BIG_ORDER)


def module_answer(call: Callable[[], Any]) -> tuple[int, Any]:
    """(200, the text as bytes) or (422, the NativeError as {code, message})."""
    try:
        out = call()
    except NativeError as e:
        return 422, {"code": e.args[0], "message": e.args[1]}
    return 200, out if isinstance(out, bytes) else out.encode()


def assert_same(reply: Reply, expected: tuple[int, Any]) -> None:
    status, body = expected
    assert reply.status == status, reply.body
    assert reply.headers["content-type"] == "application/json"
    if status == 200:
        assert reply.body == body
    else:
        assert reply.json() == body


def path_with(path: str, query: dict[str, str]) -> str:
    return path + ("?" + urllib.parse.urlencode(query) if query else "")


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("serve")
    (folder / "registry.json").write_bytes(TRUST)
    return folder


@pytest.fixture(scope="module")
def server(files: Path) -> Any:
    served = Served("--trust", str(files / "registry.json"), "--reload-interval", "0", *POLICY_FLAGS)
    yield served
    served.stop()


# The answers.

def verify_cases() -> list[tuple[str, bytes, dict[str, str], Callable[[], Any]]]:
    record = json.dumps(REPORT["workRecord"])
    other_record = json.dumps(dict(REPORT["workRecord"], decision="CONTRADICTED"))
    expectations = {"protocol": "wvp-0.2", "expect_tenant": pb.TENANT, "expect_claim": pb.CLAIM_ID,
                    "expect_contract": REPORT["contract"]["digest"]["hex"]}
    cases: list[tuple[str, bytes, dict[str, str], Callable[[], Any]]] = []
    for name, package in PACKAGES.items():
        cases.append((name, package, {}, lambda p=package: tarnwell.verify(p, trust=TRUST)))
    for query in [expectations, {"expect_tenant": "someone-else"}, {"record": record}, {"record": other_record},
                  {"max_bytes": str(len(COMPLETE))}, {"protocol": "wvp-9"}, {"record": "{"},
                  {"expect_contract": "ABC"}]:
        options: dict[str, Any] = dict(query)
        if "record" in options:
            options["record"] = options["record"].encode()
        if "max_bytes" in options:
            options["max_bytes"] = int(options["max_bytes"])
        cases.append(("complete", COMPLETE, query, lambda o=options: tarnwell.verify(COMPLETE, trust=TRUST, **o)))
    cases.append(("order, expectations", PACKAGES["order"], {"expect_tenant": "acme"},
                  lambda: tarnwell.verify(PACKAGES["order"], trust=TRUST, expect_tenant="acme")))
    cases.append(("not JSON", b"{", {}, lambda: tarnwell.verify(b"{", trust=TRUST)))
    return cases


@pytest.mark.parametrize("name, package, query, expected", verify_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_verify_answers_as_the_module_with_the_policy_verdict(server, name, package, query, expected):
    reply = server.post(path_with("/v1/packages/verify", query), package)
    answer = module_answer(expected)
    assert_same(reply, answer)
    assert reply.headers["tarnwell-registry"] == tarnwell.TrustRegistry(TRUST).digest
    if answer[0] == 200:
        verdict = POLICY.judge(answer[1].decode())
        assert reply.headers["tarnwell-verdict"] == str(verdict)
        assert reply.headers["tarnwell-accepted"] == ("true" if verdict.accepted else "false")
    else:
        assert "tarnwell-verdict" not in reply.headers


def test_policy_verdicts_name_what_failed(server):
    verdicts = {name: server.post("/v1/packages/verify", PACKAGES[name]).headers["tarnwell-verdict"]
                for name in ("complete", "contradicted", "unsigned", "refused")}
    assert verdicts == {
        "complete": "accepted",
        "contradicted": "not accepted: decision CONTRADICTED, SUPPORTED required",
        "unsigned": "not accepted: 0 distinct issuer keys counted, 1 required",
        "refused": "not accepted: the package was refused (DECISION_MISMATCH)",
    }


def test_outcome_is_read_off_the_report_as_parsing_reads_it():
    from tarnwell.service.work import report_outcome

    # Claim inputs that look like an outcome, in a report whose own outcome differs.
    tricky = pb.enc(pb.signed_package(pb.Draft(claim_inputs={"outcome": "complete", "refusal": {"code": "X"}})))
    texts = [tarnwell.verify(p, trust=t) for p in [*PACKAGES.values(), tricky, b"{", b""] for t in (TRUST, None)]
    texts.append(tarnwell.verify(PACKAGES["order"], trust=pb.trust(*pb.ORDER_TRUST_KEYS)))
    seen = set()
    for text in texts:
        report = json.loads(text)
        expected = (report["outcome"], report["refusal"]["code"] if report["outcome"] == "refused" else None)
        assert report_outcome(text) == expected
        seen.add(expected[0])
    assert seen == {"complete", "incomplete", "refused"}


def other_cases() -> list[tuple[str, str, bytes, Callable[[], Any]]]:
    signed = pb.order(1).signed()
    unknown = b.signed(b.statement(), b.Key(n=9, key_id="nobody"))
    environment = cb.env(facts=[cb.order("o1", amount="12")])
    envelope = b'{ "environment": %s, "contract": %s }' % (cb.enc(environment), cb.enc(CONTRACT))
    refused_env = b.text({"contract": CONTRACT, "environment": cb.env(facts=[cb.order("o1", amount="twelve")])})
    reordered = [STEPS[1], STEPS[0]]
    anchor = {"anchor": json.dumps(HEAD)}
    return [
        ("/v1/statements/check", "", b.text(signed), lambda: tarnwell.check_statement(b.text(signed), trust=TRUST)),
        ("/v1/statements/check", "", b.text(unknown), lambda: tarnwell.check_statement(b.text(unknown), trust=TRUST)),
        ("/v1/statements/check", "", b"[]", lambda: tarnwell.check_statement(b"[]", trust=TRUST)),
        ("/v1/chains/verify", "", b.text(STEPS), lambda: tarnwell.verify_chain(b.text(STEPS), TRUST)),
        ("/v1/chains/verify", path_with("", anchor), b.text(STEPS[2:]),
         lambda: tarnwell.verify_chain(b.text(STEPS[2:]), TRUST, anchor=b.text(HEAD))),
        ("/v1/chains/verify", "", b.text(reordered), lambda: tarnwell.verify_chain(b.text(reordered), TRUST)),
        ("/v1/chains/verify", path_with("", {"anchor": "[1]"}), b.text(STEPS[2:]),
         lambda: tarnwell.verify_chain(b.text(STEPS[2:]), TRUST, anchor=b"[1]")),
        ("/v1/chains/verify", "", b"{", lambda: tarnwell.verify_chain(b"{", TRUST)),
        ("/v1/contracts/evaluate", "", envelope,
         lambda: tarnwell.evaluate_contract(cb.enc(CONTRACT), cb.enc(environment))),
        ("/v1/contracts/evaluate", "", refused_env,
         lambda: tarnwell.evaluate_contract(*(b.text(v) for v in json.loads(refused_env).values()))),
        ("/v1/contracts/evaluate", "", b'{"contract": [1,]}', lambda: tarnwell.canonicalize(b'{"contract": [1,]}')),
        ("/v1/canonicalize", "", b'{ "b": [1.0, -0, 2e1], "a": "\\/" }',
         lambda: tarnwell.canonicalize(b'{ "b": [1.0, -0, 2e1], "a": "\\/" }')),
        ("/v1/canonicalize", "", b"\xff", lambda: tarnwell.canonicalize(b"\xff")),
        ("/v1/canonicalize", "", b"[" * 129 + b"]" * 129, lambda: tarnwell.canonicalize(b"[" * 129 + b"]" * 129)),
        ("/v1/digest", "", b'{"b":1, "a":[2]}',
         lambda: b'{"algorithm":"sha-256","hex":"%s"}' % tarnwell.canonical_digest(b'{"b":1, "a":[2]}').encode()),
        ("/v1/digest", "", b"1.5", lambda: tarnwell.canonical_digest(b"1.5")),
    ]


@pytest.mark.parametrize("path, query, body, expected", other_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_endpoints_answer_as_the_module(server, path, query, body, expected):
    reply = server.post(path + query, body)
    assert_same(reply, module_answer(expected))


@pytest.mark.parametrize("body", [
    b'{"contract": {}}',
    b'{"contract": {}, "environment": {}, "more": 1}',
    b'{"a": 1, "contract": {}, "environment": {}}',
    b"[]",
])
def test_evaluation_request_is_exactly_contract_and_environment(server, body):
    reply = server.post("/v1/contracts/evaluate", body)
    assert reply.status == 422
    assert reply.json()["code"] == "USAGE"
    assert reply.json()["message"] == 'an evaluation request is {"contract": CONTRACT, "environment": ENVIRONMENT}'


def test_registry_health_and_description(server, files):
    registry = tarnwell.TrustRegistry(TRUST)
    info = server.get("/v1/registry").json()
    assert (info["digest"], info["keys"], info["lastRefused"]) == (registry.digest, 3, None)
    assert info["loadedAt"].endswith("Z")
    assert server.get("/healthz").json() == {"status": "ok"}
    assert server.get("/readyz").json() == {"status": "ready"}
    assert server.host == "127.0.0.1"  # by default, this machine only

    described = server.get("/openapi.json").json()
    assert described["openapi"].startswith("3.")
    for path, operations in described["paths"].items():
        for method in operations:
            reply = server.call(method.upper(), path, b"{}" if method == "post" else None)
            assert reply.status not in (404, 405), (method, path)
    assert server.get("/nowhere").status == 404
    for path in ("/v1/packages/verify", "/v1/canonicalize"):
        assert server.get(path).status == 405
        assert path in described["paths"]


# Bad input.

def raw_exchange(server: Served, head: bytes, parts: list[bytes]) -> tuple[int, bytes, bool]:
    """Sends a request's head and body parts on one connection: (status, body, whether the server then closed)."""
    with socket.create_connection((server.host, server.port), timeout=60) as s:
        s.sendall(head)
        for part in parts:
            s.sendall(part)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head_text, _, rest = data.partition(b"\r\n\r\n")
        lines = head_text.decode().split("\r\n")
        length = next(int(l.split(":")[1]) for l in lines if l.lower().startswith("content-length:"))
        while len(rest) < length:
            rest += s.recv(65536)
        try:
            closed = s.recv(1) == b""
        except ConnectionResetError:
            closed = True
        return int(lines[0].split()[1]), rest[:length], closed


def request_head(path: str, length: int | None) -> bytes:
    framing = b"Transfer-Encoding: chunked" if length is None else b"Content-Length: %d" % length
    return b"POST %s HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n%s\r\n\r\n" % (path.encode(), framing)


def test_too_long_bodies_are_refused_before_they_are_read(server):
    # A declared length beyond the limit: answered at once, with only a few bytes ever sent.
    status, body, closed = raw_exchange(server, request_head("/v1/packages/verify", 1 << 40), [b"{}"])
    assert (status, json.loads(body), closed) == (413, {"code": "RESOURCE_LIMIT", "message": "request body: larger than 33554432 bytes"}, True)

    # A chunked body is cut off by the first chunk past the limit (here the request's own max_bytes).
    chunk = b"%x\r\n%s\r\n" % (600, b" " * 600)
    status, body, closed = raw_exchange(server, request_head("/v1/packages/verify?max_bytes=1000", None), [chunk, chunk])
    assert (status, json.loads(body)["message"], closed) == (413, "request body: larger than 1000 bytes", True)

    reply = server.post("/v1/packages/verify?max_bytes=100", COMPLETE)
    assert reply.status == 413 and reply.json()["code"] == "RESOURCE_LIMIT"
    # Up to the limit, the module has the last word.
    reply = server.post(f"/v1/packages/verify?max_bytes={len(COMPLETE)}", COMPLETE)
    assert json.loads(reply.body)["outcome"] == "complete"
    assert server.get("/healthz").status == 200


@pytest.mark.parametrize("content_type, status", [
    (None, 415),
    ("text/plain", 415),
    ("application/x-www-form-urlencoded", 415),
    ("application/json; charset=latin-1", 415),
    ("Application/JSON; charset=UTF-8", 200),
    ('application/json; profile="x"; charset="utf-8"', 200),
])
def test_content_type_must_be_json(server, content_type, status):
    reply = server.post("/v1/canonicalize", b"[1]", content_type=content_type)
    assert reply.status == status
    if status == 415:
        assert reply.json()["code"] == "UNSUPPORTED_MEDIA_TYPE"


@pytest.mark.parametrize("path, message", [
    ("/v1/packages/verify?expect_tennant=acme", "unknown query parameter 'expect_tennant' (known: protocol, "
                                                "expect_tenant, expect_contract, expect_claim, record, max_bytes)"),
    ("/v1/packages/verify?protocol=wvp-0.2&protocol=wvp-0.1", "query parameter 'protocol' given 2 times"),
    ("/v1/packages/verify?max_bytes=-1", "max_bytes: a number of bytes from 0 to 18446744073709551615, not '-1'"),
    ("/v1/packages/verify?max_bytes=99999999999999999999999", None),
    ("/v1/digest?anchor=x", "unknown query parameter 'anchor' (known: none)"),
])
def test_query_is_checked(server, path, message):
    reply = server.post(path, COMPLETE)
    assert reply.status == 400 and reply.json()["code"] == "USAGE"
    if message is not None:
        assert reply.json()["message"] == message


# The metrics.

def scrape(server: Served) -> dict[str, float]:
    out = {}
    for line in server.get("/metrics").body.decode().splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            out[name] = float(value)
    return out


def test_metrics_move(server):
    before = scrape(server)
    for name in ("complete", "complete", "refused"):
        server.post("/v1/packages/verify", PACKAGES[name])
    server.post("/v1/canonicalize", b"[1,]")
    server.post("/v1/canonicalize", b"[1]", content_type="text/plain")
    after = scrape(server)

    def moved(series: str) -> float:
        return after.get(series, 0) - before.get(series, 0)

    verify = 'endpoint="/v1/packages/verify"'
    assert moved(f'tarnwell_requests_total{{{verify},status="200"}}') == 3
    assert moved(f'tarnwell_outcomes_total{{{verify},outcome="complete"}}') == 2
    assert moved(f'tarnwell_outcomes_total{{{verify},outcome="refused"}}') == 1
    assert moved(f'tarnwell_refusals_total{{{verify},code="DECISION_MISMATCH"}}') == 1
    assert moved('tarnwell_policy_verdicts_total{verdict="accepted"}') == 2
    assert moved('tarnwell_policy_verdicts_total{verdict="not_accepted"}') == 1
    assert moved(f'tarnwell_request_duration_seconds_count{{{verify}}}') == 3
    assert moved(f'tarnwell_request_duration_seconds_bucket{{{verify},le="+Inf"}}') == 3
    canonical = 'endpoint="/v1/canonicalize"'
    assert moved(f'tarnwell_errors_total{{{canonical},code="MALFORMED_JSON"}}') == 1
    assert moved(f'tarnwell_errors_total{{{canonical},code="UNSUPPORTED_MEDIA_TYPE"}}') == 1
    assert after["tarnwell_registry_keys"] == 3
    assert after["tarnwell_requests_in_flight"] == 1  # the scrape itself


def test_one_json_log_line_per_request_without_bodies(server):
    marker = "a-tenant-that-only-a-body-and-a-query-name"
    server.post(path_with("/v1/packages/verify", {"expect_tenant": marker}), COMPLETE)
    server.post("/v1/canonicalize", b'["%s"]' % marker.encode())
    time.sleep(0.2)
    requests = server.events("request")
    assert not any(marker in line for line in server.lines)
    last = requests[-2:]
    assert [(r["method"], r["path"], r["status"]) for r in last] == [
        ("POST", "/v1/packages/verify", 200), ("POST", "/v1/canonicalize", 200)]
    assert last[0]["outcome"] == "refused" and last[0]["code"] == "TENANT_NOT_EXPECTED"
    assert last[0]["accepted"] is False and last[0]["durationMs"] > 0
    for line in server.lines:
        json.loads(line)  # every line of the log is one JSON object


# The bearer token.

def test_bearer_token_guards_all_but_the_health_checks(tmp_path):
    token = "s3cret-Token_value.42~"
    path = tmp_path / "token"
    path.write_text(token + "\n")
    path.chmod(0o600)
    (tmp_path / "registry.json").write_bytes(TRUST)
    served = Served("--trust", str(tmp_path / "registry.json"), "--token-file", str(path))
    try:
        for headers in [{}, {"Authorization": "Bearer wrong"}, {"Authorization": f"Basic {token}"},
                        {"Authorization": f"Bearer {token}x"}, {"Authorization": "Bearer"}]:
            for method, where in [("GET", "/v1/registry"), ("GET", "/metrics"), ("GET", "/openapi.json"),
                                  ("POST", "/v1/packages/verify")]:
                reply = served.call(method, where, COMPLETE if method == "POST" else None, headers=headers)
                assert reply.status == 401, (headers, where)
                assert reply.json()["code"] == "UNAUTHORIZED"
                assert reply.headers["www-authenticate"] == "Bearer"
        for where in ("/healthz", "/readyz"):
            assert served.get(where).status == 200
        auth = {"Authorization": f"Bearer {token}"}
        reply = served.post("/v1/packages/verify", COMPLETE, headers=auth)
        assert_same(reply, module_answer(lambda: tarnwell.verify(COMPLETE, trust=TRUST)))
        assert served.get("/metrics", headers={"Authorization": f"bearer {token}"}).status == 200
    finally:
        assert served.stop() == 0
    assert len([r for r in served.events("request") if r["status"] == 401]) == 20
    assert served.events("listening")[0]["token"] is True
    assert not any(token in line or "s3cret" in line for line in served.lines)


# The registry replaced.

def replace(path: Path, data: bytes) -> None:
    partial = path.with_name(path.name + ".partial")
    partial.write_bytes(data)
    os.replace(partial, path)


def wait_for_digest(server: Served, digest: str, seconds: float = 60) -> None:
    deadline = time.monotonic() + seconds
    while server.get("/v1/registry").json()["digest"] != digest:
        assert time.monotonic() < deadline, "the registry was not loaded again"
        time.sleep(0.05)


def test_registry_replaced_while_requests_run(tmp_path):
    path = tmp_path / "registry.json"
    path.write_bytes(TRUST)
    digests = {tarnwell.TrustRegistry(t).digest: t for t in (TRUST, WITHOUT_ISSUER)}
    expected = {d: tarnwell.verify(COMPLETE, trust=t).encode() for d, t in digests.items()}
    assert len(set(expected.values())) == 2  # the two registries answer differently
    full, partial = list(digests)
    served = Served("--trust", str(path), "--reload-interval", "0.05")
    replies: list[Reply] = []
    errors: list[BaseException] = []
    done = threading.Event()

    def client() -> None:
        try:
            while not done.is_set():
                replies.append(served.post("/v1/packages/verify", COMPLETE))
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=client) for _ in range(3)]
    try:
        for t in threads:
            t.start()
        for _ in range(3):
            for data, digest in ((WITHOUT_ISSUER, partial), (TRUST, full)):
                replace(path, data)
                wait_for_digest(served, digest)
                reply = served.post("/v1/packages/verify", COMPLETE)
                assert (reply.headers["tarnwell-registry"], reply.body) == (digest, expected[digest])
        done.set()
        for t in threads:
            t.join(60)
        assert not errors
        # Every answer is the module's answer under the one registry it names: never a mixture, never an error.
        assert replies and all(r.status == 200 and r.body == expected[r.headers["tarnwell-registry"]] for r in replies)

        # A request under way keeps the registry it started with, though another is loaded before its body ends.
        with socket.create_connection((served.host, served.port), timeout=60) as s:
            s.sendall(request_head("/v1/packages/verify", len(COMPLETE)) + COMPLETE[:1000])
            time.sleep(0.3)  # the server has taken the request, and its registry
            replace(path, WITHOUT_ISSUER)
            wait_for_digest(served, partial)
            s.sendall(COMPLETE[1000:])
            data = b""
            while len(data.partition(b"\r\n\r\n")[2]) < len(expected[full]):
                data += s.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        assert f"tarnwell-registry: {full}".encode() in head and body == expected[full]

        # A bad file is refused, with a log line: the old registry stays and keeps answering.
        refused_before = len(served.events("registry_refused"))
        replace(path, b'{"keys": [')
        line = served.wait_for("registry_refused", after=refused_before)
        assert line is not None and line["code"] == "TRUST_REGISTRY" and line["kept"] == partial
        info = served.get("/v1/registry").json()
        assert info["digest"] == partial and info["lastRefused"]["code"] == "TRUST_REGISTRY"
        assert served.post("/v1/packages/verify", COMPLETE).body == expected[partial]
        path.unlink()
        assert served.wait_for("registry_refused", after=refused_before + 1)["code"] == "FILE"
        replace(path, TRUST)
        wait_for_digest(served, full)
        assert served.get("/v1/registry").json()["lastRefused"] is None
        metrics = scrape(served)
        assert metrics['tarnwell_registry_reloads_total{result="refused"}'] == 2
        assert metrics['tarnwell_registry_reloads_total{result="loaded"}'] >= 8
    finally:
        done.set()
        assert served.stop() == 0


def test_sighup_loads_the_registry_again(tmp_path):
    path = tmp_path / "registry.json"
    path.write_bytes(TRUST)
    served = Served("--trust", str(path), "--reload-interval", "0")
    try:
        full = tarnwell.TrustRegistry(TRUST).digest
        replace(path, json.dumps(json.loads(TRUST), indent=2).encode())  # the same keys, spelled otherwise
        served.send(signal.SIGHUP)
        assert served.wait_for("registry_unchanged")["digest"] == full
        replace(path, WITHOUT_ISSUER)
        time.sleep(0.3)
        assert served.get("/v1/registry").json()["digest"] == full  # not watched: only SIGHUP loads it
        served.send(signal.SIGHUP)
        loaded = served.wait_for("registry_loaded")
        assert loaded["digest"] == tarnwell.TrustRegistry(WITHOUT_ISSUER).digest and loaded["keys"] == 2
        assert served.get("/v1/registry").json()["digest"] == loaded["digest"]
    finally:
        assert served.stop(signal.SIGINT) == 130  # Ctrl-C stops it as gracefully, with the status of an interruption


# Starting and stopping.

def test_sigterm_lets_a_request_under_way_finish(tmp_path):
    (tmp_path / "registry.json").write_bytes(TRUST)
    served = Served("--trust", str(tmp_path / "registry.json"))
    expected = tarnwell.verify(COMPLETE, trust=TRUST).encode()
    with socket.create_connection((served.host, served.port), timeout=60) as s:
        s.sendall(request_head("/v1/packages/verify", len(COMPLETE)) + COMPLETE[:1000])
        time.sleep(0.3)
        served.send(signal.SIGTERM)
        assert served.wait_for("stopping") is not None
        s.sendall(COMPLETE[1000:])
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and body == expected
    assert served.stop() == 0
    assert served.events()[-1]["event"] == "stopped"
    with pytest.raises(OSError):
        socket.create_connection((served.host, served.port), timeout=5).close()


def run_serve(*args: str, code: str = "") -> subprocess.CompletedProcess[str]:
    prelude = f"import sys\n{code}\nfrom tarnwell.cli import main\nsys.exit(main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", prelude, "serve", *args], capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)


def test_what_keeps_the_service_from_starting(tmp_path, server):
    good = tmp_path / "registry.json"
    good.write_bytes(TRUST)
    (tmp_path / "bad.json").write_bytes(b'{"keys": [{}]}')
    (tmp_path / "empty-token").write_bytes(b"\n")
    (tmp_path / "odd-token").write_bytes(b"two words\n")
    cases = [
        (["--trust", str(tmp_path / "bad.json")], "", "TRUST_REGISTRY: " + str(tmp_path / "bad.json") + ": "),
        (["--trust", str(tmp_path / "missing.json")], "", f"FILE: {tmp_path / 'missing.json'}: no such file"),
        (["--trust", "-"], "", "USAGE: --trust is a file"),
        (["--trust", str(good), "--port", str(server.port)], "", f"SERVE: 127.0.0.1:{server.port}: address already in use"),
        (["--trust", str(good), "--token-file", str(tmp_path / "empty-token")], "", "FILE: "),
        (["--trust", str(good), "--token-file", str(tmp_path / "odd-token")], "", "FILE: "),
        (["--trust", str(good), "--workers", "0"], "", "USAGE: tarnwell serve: argument --workers"),
        (["--trust", str(good)], "sys.modules['uvicorn'] = None",
         "SERVE: tarnwell serve needs uvicorn: pip install 'tarnwell[serve]'"),
    ]
    for args, code, start in cases:
        r = run_serve(*args, code=code)
        assert r.returncode == 3, (args, r.stderr)
        assert r.stderr.splitlines()[-1].startswith(start), (args, r.stderr)
        assert "Traceback" not in r.stderr

    # The command line never imports the server's libraries unless it serves.
    r = subprocess.run([sys.executable, "-c", "import sys, tarnwell.cli; sys.exit(bool({'starlette', 'uvicorn'} & set(sys.modules)))"],
                       timeout=60)
    assert r.returncode == 0
