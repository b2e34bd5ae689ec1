"""What the service's worker threads do: one module call per request, and its answer.

Every function here runs in the service's thread pool, never on the event
loop: the module's calls release the interpreter lock while they work, and
the little Python around them (reading a report's outcome, judging it under
the policy) is cheap beside them. Each returns an `Answer`: the HTTP status,
the body (the module's own text, byte for byte, wherever the module answers)
and what the request's log line and the metrics say about it. A
`NativeError` becomes a 422 answer `{code, message}`; a refusal the module
returns as its answer (a refused package, statement or chain, a contract the
language refuses) is a 200: it is an answer, not an error.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Callable

import tarnwell
from tarnwell import NativeError
from tarnwell.policy import Policy


@dataclass(frozen=True)
class Answer:
    """An HTTP answer with what its log line says: the outcome, or a refusal or error code."""

    status: int
    body: bytes
    outcome: str | None = None
    code: str | None = None
    headers: dict[str, str] = field(default_factory=dict)
    verdict: bool | None = None  # the policy's, when one is configured


def error_body(code: str, message: str) -> bytes:
    # ASCII, so that any message is valid JSON whatever it quotes.
    return json.dumps({"code": code, "message": message}, separators=(",", ":")).encode()


def problem(status: int, code: str, message: str) -> Answer:
    return Answer(status, error_body(code, message), code=code)


def call(job: Callable[..., Answer], *args: Any) -> Answer:
    """Runs one job: a `NativeError` is the caller's 422, anything else escaping is a fault of ours (500)."""
    try:
        return job(*args)
    except NativeError as e:
        code, message = str(e.args[0]), str(e.args[1])
        return problem(422, code, message)
    except Exception as e:  # never expected; the loop logs its type, never the input
        return problem(500, "INTERNAL", f"{type(e).__name__}")


def judged(text: str, outcome_of: Callable[[dict[str, Any]], tuple[str | None, str | None]]) -> Answer:
    """A 200 answer carrying the module's text, with the outcome and code its log line names."""
    outcome, code = outcome_of(json.loads(text))
    return Answer(200, text.encode(), outcome, code)


def outcome_member(result: dict[str, Any]) -> tuple[str | None, str | None]:
    """`outcome`, and the refusal code when refused (packages, statements, chains)."""
    outcome = result.get("outcome")
    code = (result.get("refusal") or {}).get("code") if outcome == "refused" else None
    return outcome, code


def decision_member(result: dict[str, Any]) -> tuple[str | None, str | None]:
    """An evaluation: its decision, or "refused" with the language's code."""
    if "refused" in result:
        return "refused", result["refused"]
    return result.get("decision"), None


REFUSED_HEAD = '{"outcome":"refused","refusal":{"code":"'
OUTCOME_MEMBER = '"outcome":"'


def report_outcome(text: str) -> tuple[str, str | None]:
    """A report's outcome and, when refused, its code, read off the canonical text without parsing it all.

    A refusal object begins with its outcome and code (members in canonical
    order). In a report, the top-level `outcome` is the first member of that
    name: the members before it (`claim`, `components`, `contract`,
    `expectationsMet`) hold no member of that name, and no string holds an
    unescaped quote. A service answers hundreds of reports a second, and
    parsing each one would hold the interpreter lock a while for nothing.
    """
    if text.startswith(REFUSED_HEAD):
        start = len(REFUSED_HEAD)
        return "refused", text[start:text.index('"', start)]
    start = text.index(OUTCOME_MEMBER) + len(OUTCOME_MEMBER)
    return text[start:text.index('"', start)], None


# The jobs.

def verify_package(registry: tarnwell.TrustRegistry, package: bytes, options: dict[str, Any], policy: Policy) -> Answer:
    text = registry.verify(package, **options)
    outcome, code = report_outcome(text)
    if not policy.given:
        return Answer(200, text.encode(), outcome, code)
    verdict = policy.judge(json.loads(text))
    headers = {
        "tarnwell-accepted": "true" if verdict.accepted else "false",
        # The requirements' texts are the policy's own words and codes: ASCII.
        "tarnwell-verdict": str(verdict).encode("ascii", "backslashreplace").decode(),
    }
    return Answer(200, text.encode(), outcome, code, headers, verdict.accepted)


def check_statement(registry: tarnwell.TrustRegistry, signed: bytes) -> Answer:
    return judged(registry.check_statement(signed), outcome_member)


def verify_chain(registry: tarnwell.TrustRegistry, statements: bytes, anchor: bytes | None) -> Answer:
    return judged(registry.verify_chain(statements, anchor=anchor), outcome_member)


# The request of an evaluation, read as canonical text: exactly these two
# members, in this order (canonical order), with no space anywhere.
EVALUATION_HEAD = '{"contract":'
EVALUATION_MIDDLE = ',"environment":'
EVALUATION_SHAPE = 'an evaluation request is {"contract": CONTRACT, "environment": ENVIRONMENT}'


def evaluate_contract(body: bytes) -> Answer:
    """Evaluates the request's contract against its environment.

    The request is read by the module (its errors are the module's, with byte
    offsets into the request); each member is then cut out of the request's
    canonical text and handed on as it stands, so the module evaluates the
    very values the client sent, never a re-encoding of them.
    """
    text = tarnwell.canonicalize(body).decode()
    if not text.startswith(EVALUATION_HEAD):
        return problem(422, "USAGE", EVALUATION_SHAPE)
    decoder = json.JSONDecoder()
    start = len(EVALUATION_HEAD)
    _, end = decoder.raw_decode(text, start)
    if not text.startswith(EVALUATION_MIDDLE, end):
        return problem(422, "USAGE", EVALUATION_SHAPE)
    second = end + len(EVALUATION_MIDDLE)
    _, stop = decoder.raw_decode(text, second)
    if stop != len(text) - 1:
        return problem(422, "USAGE", EVALUATION_SHAPE)
    contract, environment = text[start:end].encode(), text[second:stop].encode()
    return judged(tarnwell.evaluate_contract(contract, environment), decision_member)


def canonicalize(body: bytes) -> Answer:
    return Answer(200, tarnwell.canonicalize(body))


def digest(body: bytes) -> Answer:
    hex_digits = tarnwell.canonical_digest(body)
    return Answer(200, b'{"algorithm":"sha-256","hex":"%s"}' % hex_digits.encode())
