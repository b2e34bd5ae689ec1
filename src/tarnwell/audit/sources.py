"""What an audit reads: the files named by its sources.

A source is a file, a folder (every `*.json` below it), a glob pattern
(`**` crosses folders), or an fsspec URL of any of the three (`s3://`,
`gs://`, `memory://`, ...), which needs fsspec. Local paths are made
absolute, so a run resumed from another folder names the same files. Each
source's files come sorted, and a file named twice is audited once. A file
that does not exist is still listed: the audit records it as an error.
"""

from __future__ import annotations

import glob
import os
from typing import Iterator, Sequence

GLOB_CHARS = frozenset("*?[")


class SourceError(Exception):
    """A source that cannot be listed (fsspec missing, an unknown protocol, a listing that failed)."""


def is_url(source: str) -> bool:
    head, sep, _ = source.partition("://")
    return bool(sep) and head.replace("+", "").replace("-", "").replace(".", "").isalnum()


def normal(source: str) -> str:
    """The source as the run records it."""
    return source if is_url(source) else os.path.abspath(source)


def files(sources: Sequence[str]) -> Iterator[str]:
    """Every file of the sources, each once."""
    seen: set[str] = set()
    for source in sources:
        listed = remote(source) if is_url(source) else local(source)
        for path in listed:
            if path not in seen:
                seen.add(path)
                yield path


def local(source: str) -> list[str]:
    if GLOB_CHARS & set(source):
        out: list[str] = []
        for match in sorted(glob.glob(source, recursive=True)):
            out.extend(below(match) if os.path.isdir(match) else [os.path.abspath(match)])
        return out
    if os.path.isdir(source):
        return below(source)
    return [os.path.abspath(source)]


def below(folder: str) -> list[str]:
    """Every `*.json` under a folder that is not itself a folder (a broken link is listed, and recorded as an error)."""
    out = []
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        out.extend(os.path.abspath(os.path.join(root, n)) for n in names if n.endswith(".json"))
    return sorted(out)


def remote(source: str) -> list[str]:
    try:
        import fsspec  # type: ignore[import-untyped]
    except ImportError:
        raise SourceError(f"{source}: reading URLs needs fsspec: pip install 'tarnwell[audit]'") from None
    try:
        fs, path = fsspec.core.url_to_fs(source)
        if GLOB_CHARS & set(path):
            found = sorted(fs.glob(path))
            out: list[str] = []
            for p in found:
                out.extend(sorted(q for q in fs.find(p) if q.endswith(".json")) if fs.isdir(p) else [p])
        elif fs.isdir(path):
            out = sorted(q for q in fs.find(path) if q.endswith(".json"))
        else:
            out = [path]
    except (ValueError, ImportError, OSError) as e:
        raise SourceError(f"{source}: {e}") from None
    return [fs.unstrip_protocol(p) for p in out]
