"""The service's one trust registry, loaded from its file and replaced whole when the file changes.

`current` is one attribute holding a `Loaded` (the `TrustRegistry` and when
it was loaded). A request reads it once and uses that object to the end, so a
reload, which replaces the attribute in one assignment, never changes the
registry under a request in flight: the old one lives as long as a request
holds it. A file that does not load (missing, half written, refused by the
module) leaves `current` as it was; the refusal is kept for `/v1/registry`
and the log. Reloads take a lock against each other; requests never do.
"""

from __future__ import annotations

import os
import threading
import time
from dataclasses import dataclass

import tarnwell
from tarnwell import NativeError
from tarnwell.files import CliError, file_error, read_input

# What a reload did.
LOADED = "loaded"  # a registry with other keys replaced the old one
SAME_KEYS = "same_keys"  # the file changed, its registry did not: the old object stays
UNCHANGED = "unchanged"  # the file's stamp is the same: not read
REFUSED = "refused"  # the file did not load: the old registry stays


@dataclass(frozen=True)
class Loaded:
    registry: tarnwell.TrustRegistry
    loaded_at: float  # seconds since the epoch


@dataclass(frozen=True)
class Refusal:
    at: float
    code: str
    message: str


@dataclass(frozen=True)
class Reload:
    """What one reload did, for the log and the metrics."""

    action: str
    loaded: Loaded
    refusal: Refusal | None = None


Stamp = tuple[int, int, int, int]
MISSING: Stamp = (-1, -1, -1, -1)  # the file could not be looked at


def stamp_of(path: str) -> Stamp:
    info = os.stat(path)
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)


def load(path: str) -> tarnwell.TrustRegistry:
    """The registry of the file; raises CliError for the file, NativeError for its text."""
    return tarnwell.TrustRegistry(read_input(path))


class RegistryFile:
    """The registry loaded from `path`; raises like `load` when the first loading fails."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.lock = threading.Lock()
        self.stamp: Stamp | None = self.try_stamp()
        self.current = Loaded(load(path), time.time())
        self.refusal: Refusal | None = None

    def try_stamp(self) -> Stamp | None:
        try:
            return stamp_of(self.path)
        except OSError:
            return None

    def reload(self, force: bool = False) -> Reload:
        """Loads the file again if its stamp changed (or always, with `force`). Blocking: run it off the event loop.

        The stamp is taken before the file is read, so a change made while it
        is read is seen by the next check. A refused file is not read again
        until it changes (or `force`), so a bad file is reported once.
        """
        with self.lock:
            try:
                stamp = stamp_of(self.path)
            except OSError as e:
                if self.stamp == MISSING and not force:
                    return Reload(UNCHANGED, self.current)
                error = file_error(self.path, e)
                return self.refused(error.code, error.message, MISSING)
            if stamp == self.stamp and not force:
                return Reload(UNCHANGED, self.current)
            try:
                registry = load(self.path)
            except CliError as e:
                return self.refused(e.code, e.message, stamp)
            except NativeError as e:
                return self.refused(str(e.args[0]), str(e.args[1]), stamp)
            self.stamp = stamp
            self.refusal = None
            if registry.digest == self.current.registry.digest:
                return Reload(SAME_KEYS, self.current)
            self.current = Loaded(registry, time.time())  # the one assignment
            return Reload(LOADED, self.current)

    def refused(self, code: str, message: str, stamp: Stamp) -> Reload:
        self.stamp = stamp
        self.refusal = Refusal(time.time(), code, message)
        return Reload(REFUSED, self.current, self.refusal)
