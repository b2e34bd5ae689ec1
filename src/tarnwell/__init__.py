"""tarnwell: a verification kernel for claims of completed work.

Every function is pure: JSON texts in (as bytes), canonical JSON text, bytes
or short texts out, or ``NativeError(code, message)`` raised.
"""

from tarnwell import _native
from tarnwell._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = "0.1.0"
