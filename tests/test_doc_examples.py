"""Every JSON example in docs/formats.md is still accepted by the module, and the file is current."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tarnwell

ROOT = Path(__file__).resolve().parent.parent
FORMATS = ROOT / "docs" / "formats.md"


def examples() -> dict[str, bytes]:
    text = FORMATS.read_text()
    found = re.findall(r"<!-- example: ([\w-]+) -->\n```json\n(.*?)\n```", text, re.S)
    return {name: body.encode() for name, body in found}


@pytest.fixture(scope="module")
def ex() -> dict[str, bytes]:
    return examples()


def test_every_example_is_checked(ex):
    assert set(ex) == {"registry", "statement", "signed-statement", "evidence-entry", "completeness-body",
                       "claimed", "manifest", "contract", "environment", "parts", "scope", "values"}
    # Every ```json block of the file is a marked example.
    assert FORMATS.read_text().count("```json") == len(ex)


def test_examples_are_accepted(ex):
    trust = ex["registry"]
    tarnwell.trust_registry(trust)

    signed = json.loads(tarnwell.check_statement(ex["signed-statement"], trust=trust))
    assert signed["outcome"] == "authenticated"
    assert json.loads(ex["signed-statement"])["statement"] == json.loads(ex["statement"])
    assert signed["canonical"].encode() == tarnwell.canonicalize(ex["statement"])

    entry = json.loads(ex["evidence-entry"])
    admitted = json.loads(tarnwell.admit("acme", ex["claimed"], b"[" + ex["evidence-entry"] + b"]", trust, manifest=ex["manifest"]))
    assert admitted["outcome"] == "admitted" and "manifestDigest" in admitted
    assert entry["statement"]["statement"]["payload"]["hex"] == tarnwell.payload_digest(json.dumps(entry["body"]).encode())

    tarnwell.contract_summary(ex["contract"])
    result = json.loads(tarnwell.evaluate_contract(ex["contract"], ex["environment"]))
    assert result["decision"] == "SUPPORTED"

    parts = json.loads(ex["parts"])
    assert parts["evidence"][0] == entry and parts["evidence"][1]["body"] == json.loads(ex["completeness-body"])
    _, report = tarnwell.assemble_package(ex["parts"], trust)
    assert json.loads(report)["outcome"] == "complete"

    unit = json.loads(tarnwell.work_unit("acme", ex["scope"], values=ex["values"]))
    assert unit["version"] == "work-unit-1"


def test_formats_file_is_what_the_script_writes():
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "doc-examples.py"), "--check"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
