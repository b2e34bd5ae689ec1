"""A long-running verifier's trust registry: loaded once, shared by a thread
pool, replaced as a whole when its file changes (docs/services.md).

Run:  python examples/registry_service.py [REGISTRY PACKAGE...]
      (default: examples/demo/registry.json and examples/demo/package.json)

It copies the registry to a temporary folder, verifies the packages from a
pool of threads, rewrites the file three times (the same keys reformatted, a
key fewer, half a file) and shows what each reload did. Only the standard library and
tarnwell are used.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import shutil
import sys
import tempfile
import threading
from pathlib import Path

import tarnwell

DEMO = Path(__file__).resolve().parent / "demo"


class RegistryHolder:
    """The service's one registry. Requests read `registry` once each; only reloads take the lock."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.stamp: tuple[int, int, int] | None = None
        self.registry: tarnwell.TrustRegistry | None = None
        self.lock = threading.Lock()
        self.reload()

    def reload(self) -> str:
        """Loads the file if it changed; a file that does not load leaves the registry as it was."""
        with self.lock:
            info = os.stat(self.path)
            stamp = (info.st_mtime_ns, info.st_size, info.st_ino)
            if stamp == self.stamp:
                return "file unchanged"
            try:
                loaded = tarnwell.TrustRegistry(self.path.read_bytes())
            except tarnwell.NativeError as e:
                return f"kept the old registry: {e.args[0]}: {e.args[1]}"
            self.stamp = stamp
            if self.registry is not None and loaded.digest == self.registry.digest:
                return "same keys, kept the old registry"
            self.registry = loaded  # one assignment: requests in flight keep the one they hold
            return f"loaded {len(loaded)} keys, digest {loaded.digest[:16]}"


def handle(holder: RegistryHolder, package: bytes) -> str:
    registry = holder.registry  # once per request
    assert registry is not None
    report = json.loads(registry.verify(package))
    return report["outcome"] if report["outcome"] != "refused" else f"refused: {report['refusal']['code']}"


def replace_file(path: Path, text: bytes) -> None:
    """Writes beside the file, then renames over it: readers never see half a registry."""
    partial = path.with_suffix(".partial")
    partial.write_bytes(text)
    os.replace(partial, path)


def main(argv: list[str]) -> int:
    source = Path(argv[0]) if argv else DEMO / "registry.json"
    packages = [Path(p).read_bytes() for p in argv[1:]] or [(DEMO / "package.json").read_bytes()] * 8
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder, "registry.json")
        shutil.copyfile(source, path)
        holder = RegistryHolder(path)
        print(f"start: {len(holder.registry or ())} keys, digest {holder.registry.digest[:16] if holder.registry else '-'}")
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            print("verified:", ", ".join(pool.map(lambda p: handle(holder, p), packages)))

            keys = json.loads(path.read_bytes())["keys"]
            members_reversed = [dict(reversed(list(k.items()))) for k in keys]
            replace_file(path, json.dumps({"keys": members_reversed}, indent=2).encode())
            print("reformatted:", holder.reload())

            replace_file(path, json.dumps({"keys": keys[1:]}).encode())
            print("a key fewer:", holder.reload())
            print("verified:", ", ".join(pool.map(lambda p: handle(holder, p), packages)))

            replace_file(path, b'{"keys": [')
            print("broken file:", holder.reload())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
