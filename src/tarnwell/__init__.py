"""tarnwell: a verification kernel for claims of completed work.

Every function is pure: JSON texts in (as bytes), canonical JSON text, bytes
or short texts out, or ``NativeError(code, message)`` raised.

The command line is ``tarnwell`` (or ``python -m tarnwell``); see docs/cli.md.
"""

from tarnwell._native import (
    NativeError,
    admit,
    assemble_package,
    attach_issuer_signature,
    build_info,
    canonical_digest,
    canonicalize,
    check_statement,
    contract_summary,
    decision_signing_input,
    ed25519_public_key,
    ed25519_sign,
    evaluate_contract,
    payload_digest,
    statement_signing_input,
    trust_registry,
    verify,
    verify_chain,
    work_unit,
)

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
]
__version__ = "0.1.0"
