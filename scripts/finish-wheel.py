"""Checks a repaired wheel and adds the license texts of what it bundles.

auditwheel records each library it copied in, with the system package it
came from and that package's exact version, in the wheel's software bill of
materials (.dist-info/sboms/auditwheel.cdx.json). This checks that libsodium
and libcrypto are among them, puts each package's copyright and license text
beside the record (.dist-info/licenses/<package>.txt, from
/usr/share/doc/<package>/copyright or /usr/share/licenses/<package>/), and
prints what the wheel bundles.

Usage: python scripts/finish-wheel.py dist/tarnwell-....whl
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import sys
import zipfile
from pathlib import Path


def license_text(package: str) -> bytes | None:
    debian = Path("/usr/share/doc", package, "copyright")
    if debian.is_file():
        return debian.read_bytes()
    other = Path("/usr/share/licenses", package)  # Fedora and others
    files = sorted(p for p in other.glob("*") if p.is_file()) if other.is_dir() else []
    return b"\n".join(p.read_bytes() for p in files) or None


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def main(wheel: str) -> None:
    with zipfile.ZipFile(wheel) as z:
        entries = {info.filename: (info, z.read(info)) for info in z.infolist()}
    info_dir = next(n.split("/")[0] for n in entries if n.split("/")[0].endswith(".dist-info"))
    sbom = entries.get(f"{info_dir}/sboms/auditwheel.cdx.json")
    if sbom is None:
        sys.exit(f"{wheel}: auditwheel wrote no record of the bundled libraries")
    libs = [os.path.basename(n) for n in entries if ".libs/" in n and not n.endswith("/")]
    for lib in ("libsodium", "libcrypto"):
        if not any(name.startswith(lib + "-") for name in libs):
            sys.exit(f"{wheel}: {lib} is not bundled")
    # The first component is the wheel itself.
    components = json.loads(sbom[1])["components"][1:]
    added = {}
    for c in components:
        text = license_text(c["name"])
        if text is None:
            print(f"warning: no license text found for {c['name']}", file=sys.stderr)
        else:
            added[f"{info_dir}/licenses/{c['name']}.txt"] = text
    record = f"{info_dir}/RECORD"
    record_info, record_data = entries.pop(record)
    lines = [line for line in record_data.decode().splitlines(keepends=True)
             if line.split(",")[0] not in added and line.split(",")[0] != record]
    lines += [record_line(name, data) for name, data in added.items()] + [f"{record},,\n"]
    tmp = wheel + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for name, (info, data) in entries.items():
            if name not in added:
                z.writestr(info, data)
        for name, data in added.items():
            info = zipfile.ZipInfo(name, date_time=record_info.date_time)
            info.external_attr = 0o100644 << 16  # a regular file, rw-r--r--
            z.writestr(info, data, zipfile.ZIP_DEFLATED)
        z.writestr(record_info, "".join(lines))
    os.replace(tmp, wheel)
    bundled = ", ".join(f"{c['name']} {c['version']}" for c in components)
    print(f"wheel: {wheel} (bundles {bundled}; their license texts in {info_dir}/licenses/)", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1])
