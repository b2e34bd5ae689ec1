"""tarnwell: a verification kernel for claims of completed work.

Every function is pure: JSON texts in (as bytes), canonical JSON text, bytes
or short texts out, or ``NativeError(code, message)`` raised. Each is the
native function of the same name (``tarnwell._native``) under a docstring
that describes its arguments, result and errors; the formats are in docs/.
Every function raises TypeError, never NativeError, for an argument of the
wrong type (documents are ``bytes``), and ``NativeError("RESOURCE_LIMIT",
...)`` for a JSON text beyond the reader's limits (33554432 bytes, 128
levels, 2000000 values, 4096 digits in one integer).

``TrustRegistry`` loads a trust registry once, for services that verify
against the same registry all day: its methods are the functions that take
``trust``, answering exactly as they do (docs/services.md).
``explain_contract`` says why a contract or an environment is refused, and
why each requirement has its value (docs/contract.md). Both come from the
second extension module, ``tarnwell._ext``, and raise the same
``NativeError``.

The command line is ``tarnwell`` (or ``python -m tarnwell``); see docs/cli.md.
"""

from __future__ import annotations

import copyreg
from typing import Any, Callable

from tarnwell import _ext, _native
from tarnwell._native import NativeError

# The module's own order: the exception, then the functions as registered.
__all__ = [
    "NativeError",
    "verify",
    "canonicalize",
    "canonical_digest",
    "trust_registry",
    "contract_summary",
    "evaluate_contract",
    "work_unit",
    "ed25519_public_key",
    "ed25519_sign",
    "statement_signing_input",
    "payload_digest",
    "check_statement",
    "verify_chain",
    "admit",
    "assemble_package",
    "decision_signing_input",
    "attach_issuer_signature",
    "build_info",
    # Beyond the module functions (tarnwell._ext).
    "TrustRegistry",
    "explain_contract",
]
__version__ = "0.1.0"


def _native_error(code: str, message: str) -> NativeError:
    return NativeError(code, message)


def _reduce_native_error(error: NativeError) -> tuple[Callable[..., NativeError], tuple[Any, ...], Any]:
    # The class lives in `_native`, which pickle cannot import by that name:
    # rebuild it through this package, so a NativeError crosses a process
    # pool as itself (with its notes or other attributes, if any).
    return (_native_error, tuple(error.args), error.__dict__ or None)


copyreg.pickle(NativeError, _reduce_native_error)


def verify(
    package: bytes,
    *,
    trust: bytes | None = None,
    protocol: str | None = None,
    expect_tenant: str | None = None,
    expect_contract: str | None = None,
    expect_claim: str | None = None,
    record: bytes | None = None,
    max_bytes: int | None = None,
) -> str:
    """Verifies a package. Returns the outcome as JSON text.

    Arguments:
        package: the package text (wvp-0.1 or wvp-0.2), which must be canonical.
        trust: the trust registry; without it nothing is authenticated, the
            decision is not recomputed and the outcome is at best "incomplete".
        protocol: "wvp-0.1" or "wvp-0.2": the protocol the package must be.
        expect_tenant, expect_claim: the tenant and claim identifier the
            package must be for (wvp-0.2).
        expect_contract: the SHA-256 (64 lowercase hex digits) of the contract
            the package must carry (wvp-0.2).
        record: a work record kept from an earlier verification (the report's
            `workRecord`), which the package's own record must equal (wvp-0.2).
        max_bytes: the largest package text read (default 33554432).

    Returns:
        The report as canonical JSON text, whose `outcome` is "complete" or
        "incomplete", or the refusal object {"outcome": "refused", "refusal":
        {"code", "detail"}} when a check failed (docs/report.md). "complete"
        means verified, not accepted: the decision may be CONTRADICTED.

    Raises:
        NativeError: before the package is read, `TRUST_REGISTRY`,
            `WORK_RECORD` or `USAGE` for a wrong argument; `RESOURCE_LIMIT`
            for a package beyond the reader's limits; `EXPECTATIONS_UNDEFINED`
            or `RECORD_UNDEFINED` for expectations or a record given for a
            wvp-0.1 package.
    """
    return _native.verify(package, trust=trust, protocol=protocol, expect_tenant=expect_tenant,
                          expect_contract=expect_contract, expect_claim=expect_claim, record=record,
                          max_bytes=max_bytes)


def canonicalize(input: bytes) -> bytes:
    """The `tarnwell-json-v1` canonical text of a JSON text.

    Arguments:
        input: any JSON text (UTF-8). Numbers must be integers in effect
            (`1.0` and `2e1` are written `1` and `20`; `1.5` is refused).

    Returns:
        The canonical text: members sorted, no white space, minimal escapes.

    Raises:
        NativeError: `MALFORMED_JSON` ("input: ... at byte N") for text that
            is not acceptable JSON; `RESOURCE_LIMIT` beyond the limits.
    """
    return _native.canonicalize(input)


def canonical_digest(input: bytes) -> str:
    """The SHA-256, in hexadecimal, of a JSON text's canonical form.

    Arguments:
        input: any JSON text.

    Returns:
        64 lowercase hexadecimal digits.

    Raises:
        NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT`, as `canonicalize`.
    """
    return _native.canonical_digest(input)


def trust_registry(registry: bytes) -> str:
    """Checks a trust registry and returns its keys, as the verifier reads them.

    Arguments:
        registry: the registry text {"keys": [...]} (docs/formats.md).

    Returns:
        JSON text {"keys": [...]}, one object per key in registry order, with
        instants written as "<seconds>.<nine digits>s".

    Raises:
        NativeError: `TRUST_REGISTRY` naming the first problem (a member, a
            duplicate identifier or public key, a key that is not a usable
            Ed25519 point); `RESOURCE_LIMIT`.
    """
    return _native.trust_registry(registry)


def contract_summary(contract: bytes) -> str:
    """Reads a Work Contract Language 1 contract and returns what identifies it.

    Arguments:
        contract: the contract text.

    Returns:
        JSON text with the contract's identity, digest and canonical text.

    Raises:
        NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT` for the text;
            `CONTRACT_MALFORMED` or `CONTRACT_ILL_FORMED` for a contract the
            language refuses.
    """
    return _native.contract_summary(contract)


def evaluate_contract(contract: bytes, environment: bytes) -> str:
    """Evaluates a contract against an environment: the language's result object, or `{ "refused": code }`.

    An evaluation is not a verification: the facts are taken as given.

    Arguments:
        contract: the contract text.
        environment: the environment {inputs, facts, complete}.

    Returns:
        JSON text: the result object (decision, requirements, ignored,
        conflicts), or {"refused": code} for a contract or environment the
        language refuses.

    Raises:
        NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT` for either text.
    """
    return _native.evaluate_contract(contract, environment)


def work_unit(
    tenant: str,
    scope: bytes,
    *,
    values: bytes | None = None,
    inputs: bytes | None = None,
    key: bytes | None = None,
) -> str:
    """A work unit's identity and, given the tenant's key, its nullifier and the key's commitment.

    Arguments:
        tenant: the tenant.
        scope: the scope {scope, operation, identity}.
        values: a JSON list of the identifying values, in the scope's order;
            or instead
        inputs: the claim's inputs, an object holding the identifying inputs.
        key: the tenant's 32-byte key; adds the nullifier and commitment.

    Returns:
        JSON text with `identity` and `version` (and, with a key,
        `nullifier` and `keyCommitment`).

    Raises:
        NativeError: `USAGE` when not exactly one of values and inputs is
            given, or a key that is not 32 bytes; `WORK_UNIT` for a scope,
            values or inputs that are refused; `RESOURCE_LIMIT`.
    """
    return _native.work_unit(tenant, scope, values=values, inputs=inputs, key=key)


def ed25519_public_key(seed: bytes) -> str:
    """The public key of an Ed25519 seed, as a trust registry spells it: base64 of the DER `SubjectPublicKeyInfo`.

    Arguments:
        seed: the 32-byte seed.

    Returns:
        The registry's `publicKey` text (60 characters).

    Raises:
        NativeError: `USAGE` for a seed that is not 32 bytes.
    """
    return _native.ed25519_public_key(seed)


def ed25519_sign(seed: bytes, message: bytes) -> str:
    """An Ed25519 signature over `message`, in standard base64.

    Arguments:
        seed: the 32-byte seed of the signing key.
        message: the bytes signed, for example a `statement_signing_input`
            or a `decision_signing_input`.

    Returns:
        The 64-byte signature in standard base64.

    Raises:
        NativeError: `USAGE` for a seed that is not 32 bytes.
    """
    return _native.ed25519_sign(seed, message)


def statement_signing_input(statement: bytes) -> bytes:
    """The bytes a signer signs for an evidence statement: the statement domain followed by the statement's canonical text.

    Arguments:
        statement: the statement, without its signature.

    Returns:
        "tarnwell:evidence-statement:v1\\n" followed by the canonical text.

    Raises:
        NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT` for the text.
    """
    return _native.statement_signing_input(statement)


def payload_digest(body: bytes) -> str:
    """The digest of an evidence body: what a statement's `payload` states.

    Arguments:
        body: the evidence body.

    Returns:
        64 lowercase hexadecimal digits: the SHA-256 of the canonical text.

    Raises:
        NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT` for the text.
    """
    return _native.payload_digest(body)


def check_statement(signed: bytes, *, trust: bytes | None = None) -> str:
    """Reads one signed statement and, given a registry, authenticates it.

    Arguments:
        signed: the signed statement {signature, statement}.
        trust: the trust registry; without it the statement is only read.

    Returns:
        JSON text: the statement's view, with `outcome` "well_formed" or
        "authenticated", or the refusal object when it is refused (an
        unreadable statement is a refusal, not an exception).

    Raises:
        NativeError: `TRUST_REGISTRY` or `RESOURCE_LIMIT` for the registry.
    """
    return _native.check_statement(signed, trust=trust)


def verify_chain(statements: bytes, trust: bytes, *, anchor: bytes | None = None) -> str:
    """Verifies that statements are consecutive steps of one issuer's stream.

    Arguments:
        statements: a JSON list of signed statements, in stream order.
        trust: the trust registry.
        anchor: the `head` an earlier check returned; without it the stream
            must start at step 0.

    Returns:
        JSON text: the result with the new `head`, or the refusal object.

    Raises:
        NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT` for a text;
            `TRUST_REGISTRY`; `USAGE` for an anchor or list of the wrong shape.
    """
    return _native.verify_chain(statements, trust, anchor=anchor)


def admit(tenant: str, claimed: bytes, evidence: bytes, trust: bytes, *, manifest: bytes | None = None) -> str:
    """Admits statements, each with its body, as the evidence of one claim.

    Arguments:
        tenant: the claim's tenant.
        claimed: a JSON list of the evidence identifiers the claim names.
        evidence: a JSON list of entries {statement, body}.
        trust: the trust registry.
        manifest: manifest facts {packageId, claimId, assembledAt,
            ingestedAt}; adds the evidence manifest's digest to the result.

    Returns:
        JSON text: the admitted evidence, or the refusal object.

    Raises:
        NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT` for a text;
            `TRUST_REGISTRY`; `USAGE` for a list or entry of the wrong shape.
    """
    return _native.admit(tenant, claimed, evidence, trust, manifest=manifest)


def assemble_package(parts: bytes, trust: bytes) -> tuple[bytes, str]:
    """Assembles a `wvp-0.2` package and verifies it under `trust`.

    Arguments:
        parts: the parts {tenant, claim, contract, evidence, evaluation}.
        trust: the trust registry the package is verified under.

    Returns:
        (package text, report text): the package as canonical text and its
        report, as `verify` gives it under `trust`.

    Raises:
        NativeError: `ASSEMBLY_INPUT` for parts that are not usable;
            `ASSEMBLY_REFUSED` when the verifier would not reproduce the
            package's decision completely; `TRUST_REGISTRY`; `RESOURCE_LIMIT`.
    """
    return _native.assemble_package(parts, trust)


def decision_signing_input(package: bytes) -> bytes:
    """The bytes an issuer signs to stand behind a package's decision.

    Arguments:
        package: the package text (nothing in it is authenticated here).

    Returns:
        The protocol's decision domain line followed by the canonical text of
        decision.json.

    Raises:
        NativeError: `MALFORMED_PACKAGE` ("refused: CODE: message") for a
            package whose frame is refused; `RESOURCE_LIMIT`.
    """
    return _native.decision_signing_input(package)


def attach_issuer_signature(package: bytes, key_id: str, encoded: str, trust: bytes) -> tuple[bytes, str]:
    """Adds an issuer signature that must count under `trust`.

    Arguments:
        package: a wvp-0.2 package text.
        key_id: the issuer key's identifier in the registry.
        encoded: the signature over `decision_signing_input(package)`, in
            standard base64.
        trust: the trust registry.

    Returns:
        (package text, report text) of the signed package.

    Raises:
        NativeError: `ASSEMBLY_INPUT` for a package that cannot be signed;
            `ASSEMBLY_REFUSED` when the signature would not count or the
            signed package would not verify; `TRUST_REGISTRY`; `RESOURCE_LIMIT`.
    """
    return _native.attach_issuer_signature(package, key_id, encoded, trust)


def build_info() -> str:
    """What this build is made of.

    Returns:
        JSON text: the version, the verifier's name, the upstream and its
        revision, and the versions of the formats and protocols it reads.
    """
    return _native.build_info()


class TrustRegistry:
    """A trust registry loaded once, for many calls from any number of threads.

    Every function that takes `trust` reads and checks the whole registry on
    each call; a `TrustRegistry` does that once. Its methods are those
    functions less the `trust` argument, and return byte for byte what they
    return given the same registry bytes, raising the same errors. It never
    changes once loaded: share one object between threads (calls run in
    parallel, without the interpreter lock) and replace it as a whole to
    reload. It pickles as its registry bytes, loaded again on the other side.

    Arguments:
        registry: the registry text {"keys": [...]} (docs/formats.md).

    Raises:
        NativeError: exactly as `trust_registry` raises for the same text:
            `TRUST_REGISTRY` naming the first problem; `RESOURCE_LIMIT`.
    """

    __slots__ = ("_loaded",)

    def __init__(self, registry: bytes) -> None:
        self._loaded = _ext.TrustRegistry(registry)

    @property
    def digest(self) -> str:
        """The SHA-256, in hexadecimal, of the registry's canonical text: `canonical_digest(registry)`.

        Two registries with the same digest hold the same keys in the same
        order, however their texts are spaced or their members ordered:
        compare digests to tell whether a reload changed anything.
        """
        return self._loaded.digest

    def __len__(self) -> int:
        """The number of keys (an empty registry loads, and holds none)."""
        return len(self._loaded)

    def __repr__(self) -> str:
        return f"<tarnwell.TrustRegistry of {len(self)} keys, digest {self.digest[:16]}>"

    def __reduce__(self) -> tuple[Callable[[bytes], TrustRegistry], tuple[bytes]]:
        # The registry's bytes as given; the other side loads them again.
        return (TrustRegistry, self._loaded.__reduce__()[1])

    def __copy__(self) -> TrustRegistry:
        return self  # immutable

    def __deepcopy__(self, memo: dict[int, Any]) -> TrustRegistry:
        return self

    def keys(self) -> str:
        """The registry's keys, as the verifier reads them: what `trust_registry` returns.

        Returns:
            JSON text {"keys": [...]}, one object per key in registry order.
        """
        return self._loaded.keys()

    def check_statement(self, signed: bytes) -> str:
        """Reads one signed statement and authenticates it under this registry: `check_statement(signed, trust=...)`.

        Arguments:
            signed: the signed statement {signature, statement}.

        Returns:
            JSON text: the statement's view with `outcome` "authenticated",
            or the refusal object when it is refused (an unreadable
            statement is a refusal, not an exception).

        Raises:
            NativeError: never for the registry, which is already loaded.
        """
        return self._loaded.check_statement(signed)

    def verify_chain(self, statements: bytes, *, anchor: bytes | None = None) -> str:
        """Verifies that statements are consecutive steps of one issuer's stream: `verify_chain(statements, trust, anchor=...)`.

        Arguments:
            statements: a JSON list of signed statements, in stream order.
            anchor: the `head` an earlier check returned; without it the stream
                must start at step 0.

        Returns:
            JSON text: the result with the new `head`, or the refusal object.

        Raises:
            NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT` for a text;
                `USAGE` for an anchor or list of the wrong shape.
        """
        return self._loaded.verify_chain(statements, anchor=anchor)

    def admit(self, tenant: str, claimed: bytes, evidence: bytes, *, manifest: bytes | None = None) -> str:
        """Admits statements, each with its body, as the evidence of one claim: `admit(tenant, claimed, evidence, trust, manifest=...)`.

        Arguments:
            tenant: the claim's tenant.
            claimed: a JSON list of the evidence identifiers the claim names.
            evidence: a JSON list of entries {statement, body}.
            manifest: manifest facts {packageId, claimId, assembledAt,
                ingestedAt}; adds the evidence manifest's digest to the result.

        Returns:
            JSON text: the admitted evidence, or the refusal object.

        Raises:
            NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT` for a text;
                `USAGE` for a list or entry of the wrong shape.
        """
        return self._loaded.admit(tenant, claimed, evidence, manifest=manifest)

    def verify(
        self,
        package: bytes,
        *,
        protocol: str | None = None,
        expect_tenant: str | None = None,
        expect_contract: str | None = None,
        expect_claim: str | None = None,
        record: bytes | None = None,
        max_bytes: int | None = None,
    ) -> str:
        """Verifies a package under this registry: `verify(package, trust=...)`. Returns the outcome as JSON text.

        Arguments:
            package: the package text (wvp-0.1 or wvp-0.2), which must be canonical.
            protocol: "wvp-0.1" or "wvp-0.2": the protocol the package must be.
            expect_tenant, expect_claim: the tenant and claim identifier the
                package must be for (wvp-0.2).
            expect_contract: the SHA-256 (64 lowercase hex digits) of the contract
                the package must carry (wvp-0.2).
            record: a work record kept from an earlier verification (the report's
                `workRecord`), which the package's own record must equal (wvp-0.2).
            max_bytes: the largest package text read (default 33554432).

        Returns:
            The report as canonical JSON text, whose `outcome` is "complete" or
            "incomplete", or the refusal object (docs/report.md).

        Raises:
            NativeError: before the package is read, `WORK_RECORD` or `USAGE`
                for a wrong argument; `RESOURCE_LIMIT` for a package beyond the
                reader's limits; `EXPECTATIONS_UNDEFINED` or `RECORD_UNDEFINED`
                for expectations or a record given for a wvp-0.1 package.
        """
        return self._loaded.verify(package, protocol=protocol, expect_tenant=expect_tenant,
                                   expect_contract=expect_contract, expect_claim=expect_claim, record=record,
                                   max_bytes=max_bytes)

    def assemble_package(self, parts: bytes) -> tuple[bytes, str]:
        """Assembles a `wvp-0.2` package and verifies it under this registry: `assemble_package(parts, trust)`.

        Arguments:
            parts: the parts {tenant, claim, contract, evidence, evaluation}.

        Returns:
            (package text, report text): the package as canonical text and its
            report, as `verify` gives it under this registry.

        Raises:
            NativeError: `ASSEMBLY_INPUT` for parts that are not usable;
                `ASSEMBLY_REFUSED` when the verifier would not reproduce the
                package's decision completely; `RESOURCE_LIMIT`.
        """
        return self._loaded.assemble_package(parts)

    def attach_issuer_signature(self, package: bytes, key_id: str, encoded: str) -> tuple[bytes, str]:
        """Adds an issuer signature that must count under this registry: `attach_issuer_signature(package, key_id, encoded, trust)`.

        Arguments:
            package: a wvp-0.2 package text.
            key_id: the issuer key's identifier in the registry.
            encoded: the signature over `decision_signing_input(package)`, in
                standard base64.

        Returns:
            (package text, report text) of the signed package.

        Raises:
            NativeError: `ASSEMBLY_INPUT` for a package that cannot be signed;
                `ASSEMBLY_REFUSED` when the signature would not count or the
                signed package would not verify; `RESOURCE_LIMIT`.
        """
        return self._loaded.attach_issuer_signature(package, key_id, encoded)


def explain_contract(contract: bytes, environment: bytes | None = None) -> str:
    """Why a contract or an environment is refused, or, given an environment, why each requirement has its value.

    What `contract_summary` and `evaluate_contract` answer with a bare code,
    this explains for the people who write contracts and claims
    (docs/contract.md, "Explanations").

    Arguments:
        contract: the contract text.
        environment: the environment {inputs, facts, complete}; without it
            the contract alone is checked.

    Returns:
        JSON text. A refusal: {"refused": code, "rule", "path", "message"},
        naming the first broken rule and where it is. A well-formed contract
        without an environment: its summary (id, version, requirements,
        inputs, kinds, nodes, quantifierDepth, mostFacts). With an
        environment: the result object of `evaluate_contract`, each
        requirement with its "reasons": the comparisons and quantifier
        witnesses that made it TRUE or FALSE, or what would decide an
        UNKNOWN one (a kind not known to be complete, an optional field a
        fact lacks, a conflict left unresolved).

    Raises:
        NativeError: `MALFORMED_JSON` or `RESOURCE_LIMIT` for either text.
    """
    return _ext.explain_contract(contract, environment)
