"""Runs inside a fresh virtual environment that holds only the installed
wheel (tests/test_packaging.py): prints, as JSON, which files the loader
mapped for the module's libraries, the versions those libraries report and
the versions and license texts the wheel records, build_info(), and the demo package's report.
Nothing here imports hashlib or ssl, whose own libcrypto would blur the
picture."""

from __future__ import annotations

import ctypes
import json
import os
import sys
from importlib import metadata
from pathlib import Path

import tarnwell


def mapped() -> list[str]:
    with open("/proc/self/maps") as f:
        rows = (line.split(maxsplit=5) for line in f)
        return sorted({row[5].strip() for row in rows if len(row) == 6 and row[5].startswith("/")})


def library_version(path: str, function: str, *args: int) -> str:
    lib = ctypes.CDLL(path)
    call = getattr(lib, function)
    call.restype = ctypes.c_char_p
    call.argtypes = [ctypes.c_int] * len(args)
    return call(*args).decode()


demo = Path(sys.argv[1])
files = mapped()
sodium = [p for p in files if os.path.basename(p).startswith("libsodium")]
crypto = [p for p in files if os.path.basename(p).startswith("libcrypto")]
dist = metadata.distribution("tarnwell")
sbom = json.loads(dist.read_text("sboms/auditwheel.cdx.json") or "{}")
print(json.dumps({
    "package": os.path.dirname(tarnwell.__file__),
    "libsodium": sodium,
    "libcrypto": crypto,
    "loaded": {
        "libsodium": library_version(sodium[0], "sodium_version_string") if sodium else None,
        # OpenSSL_version(OPENSSL_VERSION): "OpenSSL 3.0.13 30 Jan 2024"
        "libcrypto": library_version(crypto[0], "OpenSSL_version", 0) if crypto else None,
    },
    "recorded": {c["name"]: c["version"] for c in sbom.get("components", [])[1:]},
    "licenses": sorted(f.name for f in dist.files or [] if f.parent.name == "licenses" and f.locate().is_file()),
    "build_info": tarnwell.build_info(),
    "report": tarnwell.verify((demo / "package.json").read_bytes(), trust=(demo / "registry.json").read_bytes(),
                              expect_tenant="acme-facilities"),
}))
