# What tarnwell offers beyond the module functions of _native; the package
# re-exports each name. Its functions raise _native's NativeError.
from typing import final

__all__ = ["TrustRegistry", "explain_contract"]

@final
class TrustRegistry:
    """A trust registry loaded once, for many calls from any number of threads."""

    def __new__(cls, registry: bytes) -> TrustRegistry: ...
    @property
    def digest(self) -> str:
        """The SHA-256, in hexadecimal, of the registry's canonical text."""
    def __len__(self) -> int: ...
    def __reduce__(self) -> tuple[type[TrustRegistry], tuple[bytes]]:
        """Pickled as the registry's bytes."""
    def keys(self) -> str:
        """The registry's keys, as trust_registry returns them."""
    def check_statement(self, signed: bytes) -> str:
        """Reads one signed statement and authenticates it."""
    def verify_chain(self, statements: bytes, *, anchor: bytes | None = None) -> str:
        """Verifies that statements are consecutive steps of one issuer's stream."""
    def admit(self, tenant: str, claimed: bytes, evidence: bytes, *, manifest: bytes | None = None) -> str:
        """Admits statements, each with its body, as the evidence of one claim."""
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
        """Verifies a package. Returns the outcome as JSON text."""
    def assemble_package(self, parts: bytes) -> tuple[bytes, str]:
        """Assembles a `wvp-0.2` package and verifies it under this registry."""
    def attach_issuer_signature(self, package: bytes, key_id: str, encoded: str) -> tuple[bytes, str]:
        """Adds an issuer signature that must count under this registry."""

def explain_contract(contract: bytes, environment: bytes | None = None) -> str: ...
