# What tarnwell offers beyond the module functions of _native; the package
# re-exports each name. Its functions raise _native's NativeError.
__all__ = [
    "explain_contract",
]

def explain_contract(contract: bytes, environment: bytes | None = None) -> str: ...
