"""Type stubs for the native core of tarnwell."""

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
]

class NativeError(Exception):
    """An operation could not be carried out. `args` is `(code, message)`."""

    args: tuple[str, str]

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
    """Verifies a package. Returns the outcome as JSON text."""
def canonicalize(input: bytes) -> bytes:
    """The `tarnwell-json-v1` canonical text of a JSON text."""
def canonical_digest(input: bytes) -> str:
    """The SHA-256, in hexadecimal, of a JSON text's canonical form."""
def trust_registry(registry: bytes) -> str:
    """Checks a trust registry and returns its keys, as the verifier reads them."""
def contract_summary(contract: bytes) -> str:
    """Reads a Work Contract Language 1 contract and returns what identifies it."""
def evaluate_contract(contract: bytes, environment: bytes) -> str:
    """Evaluates a contract against an environment: the language's result object, or `{ "refused": code }`. An evaluation is not a verification."""
def work_unit(
    tenant: str,
    scope: bytes,
    *,
    values: bytes | None = None,
    inputs: bytes | None = None,
    key: bytes | None = None,
) -> str:
    """A work unit's identity and, given the tenant's key, its nullifier and the key's commitment. Give `values` (in the scope's order) or claim `inputs`."""
def ed25519_public_key(seed: bytes) -> str:
    """The public key of an Ed25519 seed, as a trust registry spells it: base64 of the DER `SubjectPublicKeyInfo`."""
def ed25519_sign(seed: bytes, message: bytes) -> str:
    """An Ed25519 signature over `message`, in standard base64."""
def statement_signing_input(statement: bytes) -> bytes:
    """The bytes a signer signs for an evidence statement: the statement domain followed by the statement's canonical text."""
def payload_digest(body: bytes) -> str:
    """The digest of an evidence body: what a statement's `payload` states."""
def check_statement(signed: bytes, *, trust: bytes | None = None) -> str:
    """Reads one signed statement and, given a registry, authenticates it."""
def verify_chain(statements: bytes, trust: bytes, *, anchor: bytes | None = None) -> str:
    """Verifies that statements are consecutive steps of one issuer's stream."""
def admit(
    tenant: str,
    claimed: bytes,
    evidence: bytes,
    trust: bytes,
    *,
    manifest: bytes | None = None,
) -> str:
    """Admits statements, each with its body, as the evidence of one claim."""
def assemble_package(parts: bytes, trust: bytes) -> tuple[bytes, str]:
    """Assembles a `wvp-0.2` package and verifies it under `trust`. Returns the package text and the report, or raises if the verifier would not reproduce the package's decision completely."""
def decision_signing_input(package: bytes) -> bytes:
    """The bytes an issuer signs to stand behind a package's decision."""
def attach_issuer_signature(package: bytes, key_id: str, encoded: str, trust: bytes) -> tuple[bytes, str]:
    """Adds an issuer signature that must count under `trust`."""
def build_info() -> str:
    """What this build is made of."""
