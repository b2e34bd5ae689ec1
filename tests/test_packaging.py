"""The wheel and the source archive as a user meets them: the repaired wheel
in a fresh virtual environment, loading its own libsodium and libcrypto; a
second build that compiles nothing; a source build without a library that
says which package to install. `make test` builds the wheel and passes it in
TARNWELL_WHEEL; CI must not run without it."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import venv
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
WHEEL = os.environ.get("TARNWELL_WHEEL", "")

if not WHEEL:
    if os.environ.get("CI"):
        pytest.fail("TARNWELL_WHEEL is not set: CI runs the packaging tests through make test", pytrace=False)
    pytest.skip("make test builds the wheel and passes it in TARNWELL_WHEEL", allow_module_level=True)


def run(args: list[str], **kwargs) -> subprocess.CompletedProcess[str]:  # type: ignore[no-untyped-def]
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=900, **kwargs)


@pytest.fixture(scope="module")
def installed(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A fresh virtual environment holding the wheel and nothing else."""
    env_dir = tmp_path_factory.mktemp("fresh") / "venv"
    venv.create(env_dir, with_pip=True)
    # No index: the wheel must install from itself alone.
    r = run([str(env_dir / "bin" / "python"), "-m", "pip", "install", "--quiet", "--no-index", WHEEL])
    assert r.returncode == 0, r.stdout + r.stderr
    return env_dir


@pytest.fixture(scope="module")
def probe(installed: Path, tmp_path_factory: pytest.TempPathFactory) -> dict:  # type: ignore[type-arg]
    # Run away from the source tree, so that only the installed package can be imported.
    r = run([str(installed / "bin" / "python"), str(ROOT / "tests" / "wheel_probe.py"), str(ROOT / "examples" / "demo")],
            cwd=tmp_path_factory.mktemp("elsewhere"))
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def test_the_wheel_is_tagged_for_this_machines_glibc() -> None:
    glibc = os.confstr("CS_GNU_LIBC_VERSION").split()[1].replace(".", "_")  # type: ignore[union-attr]
    name = Path(WHEEL).name
    assert name.startswith("tarnwell-0.1.0-cp310-abi3-") and name.endswith(".whl")
    assert f"manylinux_{glibc}_{os.uname().machine}" in name.split("-")[-1].split(".")


def test_the_module_loads_the_libraries_inside_the_wheel(probe: dict) -> None:  # type: ignore[type-arg]
    libs = os.path.join(os.path.dirname(probe["package"]), "tarnwell.libs")
    for name in ("libsodium", "libcrypto"):
        # One copy of each, the wheel's: the system's is not mapped at all.
        assert len(probe[name]) == 1, probe[name]
        assert os.path.dirname(probe[name][0]) == libs, probe[name]


def test_the_wheel_records_the_versions_and_licenses_it_bundles(probe: dict) -> None:  # type: ignore[type-arg]
    recorded = probe["recorded"]
    assert probe["licenses"] == sorted(f"{name}.txt" for name in recorded)
    sodium = next(v for k, v in recorded.items() if k.startswith("libsodium"))
    crypto = next(v for k, v in recorded.items() if k.startswith(("libssl", "openssl")))
    # The record holds the system package's version (1.0.18-1+deb12u1); its
    # first part is what the loaded library itself reports.
    assert probe["loaded"]["libsodium"] == sodium.split("-")[0]
    assert probe["loaded"]["libcrypto"].split()[1] == crypto.split("-")[0]


def test_build_info_and_the_demo_package_verify(probe: dict, installed: Path) -> None:  # type: ignore[type-arg]
    info = json.loads(probe["build_info"])
    assert info["version"] == "0.1.0" and re.fullmatch(r"[0-9a-f]{40}", info["upstreamRevision"])
    assert probe["report"].encode() == (ROOT / "examples" / "demo" / "report.json").read_bytes()
    demo = ROOT / "examples" / "demo"
    r = run([str(installed / "bin" / "tarnwell"), "verify", str(demo / "package.json"),
             "--trust", str(demo / "registry.json")])
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_wheel_needs_nothing_else_and_names_the_service_extra(installed: Path) -> None:
    python = str(installed / "bin" / "python")
    r = run([python, "-c", "import json; from importlib import metadata; print(json.dumps(metadata.requires('tarnwell')))"])
    requires = json.loads(r.stdout)  # the requirement texts
    assert requires and all("extra ==" in line for line in requires), requires
    demo = ROOT / "examples" / "demo"
    r = run([str(installed / "bin" / "tarnwell"), "serve", "--trust", str(demo / "registry.json")])
    assert r.returncode == 3
    assert r.stderr == "SERVE: tarnwell serve needs starlette and uvicorn: pip install 'tarnwell[serve]'\n"


def test_a_second_build_compiles_nothing() -> None:
    objects = list((ROOT / "build" / "cmake").rglob("*.o"))
    assert objects, "make test builds in build/cmake"
    before = max(o.stat().st_mtime_ns for o in objects)
    r = run(["make", "-s", "wheel", f"PYTHON={sys.executable}"], cwd=ROOT)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "nothing compiled" in r.stderr
    assert max(o.stat().st_mtime_ns for o in (ROOT / "build" / "cmake").rglob("*.o")) == before
    assert Path(WHEEL).exists()


SODIUM_LINE = "missing build dependencies: apt-get install libsodium-dev (Debian, Ubuntu) or dnf install libsodium-devel (Fedora)"
CRYPTO_LINE = "missing build dependencies: apt-get install libssl-dev (Debian, Ubuntu) or dnf install openssl-devel (Fedora)"


@pytest.fixture(scope="module")
def sdist() -> Path:
    r = run(["make", "-s", "sdist", f"PYTHON={sys.executable}"], cwd=ROOT)
    assert r.returncode == 0, r.stdout + r.stderr
    return ROOT / "dist" / "tarnwell-0.1.0.tar.gz"


@pytest.mark.parametrize(
    "hide, line",
    [
        # pkg-config looking in an empty folder finds no libsodium.
        ({"PKG_CONFIG_LIBDIR": "{empty}"}, SODIUM_LINE),
        ({"-C": "cmake.define.CMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON"}, CRYPTO_LINE),
    ],
    ids=["libsodium", "libcrypto"],
)
def test_a_source_build_without_a_library_names_the_package(sdist: Path, tmp_path: Path, hide: dict, line: str) -> None:  # type: ignore[type-arg]
    env = dict(os.environ)
    args = [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index",
            "-w", str(tmp_path / "out"), str(sdist)]
    for key, value in hide.items():
        if key.startswith("-"):
            args[-1:-1] = [key, value]
        else:
            env[key] = value.format(empty=tmp_path)
    r = run(args, env=env)
    assert r.returncode != 0
    output = r.stdout + r.stderr
    assert [l.strip() for l in output.splitlines() if l.strip() == line] == [line], output
    # One line, not the find modules' traces.
    assert "Call Stack" not in output and "FindPkgConfig" not in output, output
