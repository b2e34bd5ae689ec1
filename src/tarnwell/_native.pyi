"""Type stubs for the native core of tarnwell."""

__all__: list[str]

class NativeError(Exception):
    """An operation could not be carried out. `args` is `(code, message)`."""

    args: tuple[str, str]

def canonicalize(input: bytes) -> bytes: ...
def canonical_digest(input: bytes) -> str: ...
def payload_digest(body: bytes) -> str: ...
def build_info() -> str: ...
def work_unit(
    tenant: str,
    scope: bytes,
    *,
    values: bytes | None = None,
    inputs: bytes | None = None,
    key: bytes | None = None,
) -> str: ...
