"""The OpenAPI 3.1 description of the service, served at /openapi.json (docs/service.md has the prose)."""

from __future__ import annotations

from typing import Any

ERROR = {"$ref": "#/components/schemas/Error"}
ANY_JSON: dict[str, Any] = {"description": "JSON text, read by the module exactly as sent"}


def json_body(description: str, schema: dict[str, Any] | None = None) -> dict[str, Any]:
    return {"required": True, "description": description,
            "content": {"application/json": {"schema": schema or ANY_JSON}}}


def answer(description: str, schema: dict[str, Any] | None = None, headers: dict[str, Any] | None = None) -> dict[str, Any]:
    out: dict[str, Any] = {"description": description,
                           "content": {"application/json": {"schema": schema or {"type": "object"}}}}
    if headers:
        out["headers"] = headers
    return out


def error(description: str) -> dict[str, Any]:
    return {"description": description, "content": {"application/json": {"schema": ERROR}}}


def text_param(name: str, description: str) -> dict[str, Any]:
    return {"name": name, "in": "query", "required": False, "description": description, "schema": {"type": "string"}}


REGISTRY_HEADER = {"tarnwell-registry": {
    "description": "the digest of the trust registry the request was answered under",
    "schema": {"type": "string", "pattern": "^[0-9a-f]{64}$"}}}

# The errors every endpoint that reads a body may answer with.
BODY_ERRORS = {
    "400": error("a query parameter that is unknown, repeated or malformed (code USAGE)"),
    "401": error("a bearer token is configured and the request does not carry it (code UNAUTHORIZED)"),
    "413": error("the body is longer than the limit (code RESOURCE_LIMIT); refused before it is read"),
    "415": error("the body is not application/json in UTF-8 (code UNSUPPORTED_MEDIA_TYPE)"),
    "422": error("the module raised NativeError: its code and message"),
}


def post(summary: str, body: dict[str, Any], ok: dict[str, Any], params: list[dict[str, Any]] | None = None) -> dict[str, Any]:
    return {"post": {"summary": summary, "parameters": params or [], "requestBody": body,
                     "responses": {"200": ok, **BODY_ERRORS}, "security": [{"bearer": []}, {}]}}


def get(summary: str, ok: dict[str, Any], guarded: bool = True) -> dict[str, Any]:
    op: dict[str, Any] = {"summary": summary, "responses": {"200": ok}}
    if guarded:
        op["responses"]["401"] = error("a bearer token is configured and the request does not carry it")
        op["security"] = [{"bearer": []}, {}]
    return {"get": op}


def document(max_bytes: int) -> dict[str, Any]:
    """The description; `max_bytes` is this server's body limit."""
    verify_params = [
        text_param("protocol", "the protocol the package must be: wvp-0.1 or wvp-0.2"),
        text_param("expect_tenant", "the tenant the evaluation must be for (wvp-0.2)"),
        text_param("expect_contract", "the SHA-256 of the contract the package must carry, 64 lowercase hex digits"),
        text_param("expect_claim", "the claim identifier the package must carry (wvp-0.2)"),
        text_param("record", "a work record kept from an earlier verification (the report's workRecord), as JSON text"),
        {"name": "max_bytes", "in": "query", "required": False,
         "description": f"the largest package accepted, at most this server's limit ({max_bytes} bytes)",
         "schema": {"type": "integer", "minimum": 0}},
    ]
    verdict_headers = {
        **REGISTRY_HEADER,
        "tarnwell-accepted": {"description": "with a policy configured: whether it accepts the package",
                              "schema": {"type": "string", "enum": ["true", "false"]}},
        "tarnwell-verdict": {"description": "with a policy configured: \"accepted\", or \"not accepted: \" and the "
                                            "requirements that failed, separated by \"; \"", "schema": {"type": "string"}},
    }
    return {
        "openapi": "3.1.0",
        "info": {
            "title": "tarnwell",
            "version": "1",
            "description": "A verification kernel for claims of completed work, over HTTP. Every answer of the "
                           "module is returned byte for byte as it returns it; a refusal it answers with (a refused "
                           "package, statement, chain or contract) is a 200, a NativeError a 422.",
        },
        "paths": {
            "/v1/packages/verify": post(
                "Verify a package under the server's trust registry",
                json_body(f"the package text (canonical JSON), at most {max_bytes} bytes"),
                answer("the outcome report, or the refusal object {outcome: refused, refusal: {code, detail}}",
                       {"$ref": "#/components/schemas/Outcome"}, verdict_headers),
                verify_params),
            "/v1/statements/check": post(
                "Read and authenticate one signed statement under the server's registry",
                json_body("the signed statement {signature, statement}"),
                answer("the statement's view (outcome authenticated), or the refusal object", None, REGISTRY_HEADER)),
            "/v1/chains/verify": post(
                "Check that signed statements are consecutive steps of one issuer's stream",
                json_body("a JSON list of signed statements, in stream order", {"type": "array"}),
                answer("the result with the new head (outcome verified), or the refusal object", None, REGISTRY_HEADER),
                [text_param("anchor", "the head an earlier check returned, as JSON text")]),
            "/v1/contracts/evaluate": post(
                "Evaluate a contract against an environment of facts (not a verification)",
                json_body("both documents in one object", {
                    "type": "object", "required": ["contract", "environment"], "additionalProperties": False,
                    "properties": {"contract": ANY_JSON, "environment": ANY_JSON}}),
                answer("the result object (decision, requirements, ignored, conflicts), or {refused: code}")),
            "/v1/canonicalize": post(
                "The canonical text of a JSON text",
                json_body("any JSON text"),
                answer("the canonical text", ANY_JSON)),
            "/v1/digest": post(
                "The SHA-256 of a JSON text's canonical form",
                json_body("any JSON text"),
                answer("the digest object", {"$ref": "#/components/schemas/Digest"})),
            "/v1/registry": get("The trust registry in use", answer("what identifies it", {
                "type": "object", "required": ["digest", "keys", "loadedAt", "lastRefused"],
                "properties": {
                    "digest": {"type": "string", "description": "SHA-256 of the registry's canonical text"},
                    "keys": {"type": "integer"},
                    "loadedAt": {"type": "string", "format": "date-time"},
                    "lastRefused": {"description": "the last reload refused since this registry was loaded, or null",
                                    "oneOf": [{"type": "null"}, {"type": "object", "properties": {
                                        "at": {"type": "string", "format": "date-time"},
                                        "code": {"type": "string"}, "message": {"type": "string"}}}]},
                }})),
            "/healthz": get("The process answers (no token needed)", answer("{status: ok}"), guarded=False),
            "/readyz": {"get": {"summary": "The service takes requests (no token needed)",
                                "responses": {"200": answer("{status: ready}"),
                                              "503": answer("{status: draining}: shutting down")}}},
            "/metrics": {"get": {"summary": "Metrics in the Prometheus text format",
                                 "security": [{"bearer": []}, {}],
                                 "responses": {"200": {"description": "Prometheus text format 0.0.4",
                                                       "content": {"text/plain": {"schema": {"type": "string"}}}},
                                               "401": error("a bearer token is configured and not given")}}},
            "/openapi.json": get("This description", answer("an OpenAPI 3.1 document")),
        },
        "components": {
            "schemas": {
                "Error": {"type": "object", "required": ["code", "message"],
                          "properties": {"code": {"type": "string", "description": "an upper-case code"},
                                         "message": {"type": "string"}}},
                "Digest": {"type": "object", "required": ["algorithm", "hex"],
                           "properties": {"algorithm": {"const": "sha-256"},
                                          "hex": {"type": "string", "pattern": "^[0-9a-f]{64}$"}}},
                "Outcome": {"type": "object", "required": ["outcome"],
                            "properties": {"outcome": {"enum": ["complete", "incomplete", "refused"]}},
                            "description": "the report (docs/report.md) or the refusal object"},
            },
            "securitySchemes": {"bearer": {"type": "http", "scheme": "bearer",
                                           "description": "only when the server was started with --token-file"}},
        },
    }
