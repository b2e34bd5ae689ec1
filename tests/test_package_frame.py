"""The package frame: canonical reading and the frame checks in their order,
each refusal reached with the earlier checks passing; and
decision_signing_input, which runs the same frame for any protocol."""

from __future__ import annotations

import json

import pytest

import tarnwell
from builders import canonical
from package_builder import (
    DECISION_DOMAIN,
    PATHS,
    Draft,
    digest,
    edited,
    enc,
    refusal,
    seal,
    signed_package,
)

MANIFEST4 = '["canonicalVersion", "files", "packageVersion", "protocol"]'
PACKAGE5 = '["files", "manifest", "packageCommitment", "packageId", "signatures"]'


@pytest.fixture(scope="module")
def package():
    return signed_package()


def resealed_manifest(pkg):
    """Commitment and identifier recomputed after editing the manifest."""
    pkg["packageCommitment"] = digest(pkg["manifest"])
    pkg["packageId"] = "wvp:sha-256:" + pkg["packageCommitment"]["hex"]
    return pkg


def test_valid_package_passes_the_frame(package):
    assert refusal(package) is None
    empty = edited(package)
    empty["signatures"] = []
    assert refusal(empty) is None


@pytest.mark.parametrize(
    "text, detail",
    [
        (b"", "unexpected end of input at byte 0"),
        (b'{"b":1,"a":2}', "not in canonical form: differs from the canonical text at byte 2"),
        (b'{"a": 1}', "not in canonical form: differs from the canonical text at byte 5"),
        (b'{"a":1.0}', "not in canonical form: differs from the canonical text at byte 6"),
        (b'{"a":1,"a":1}', "duplicate object key at byte 7"),
    ],
)
def test_not_canonical(text, detail):
    assert refusal(text) == ("NOT_CANONICAL", detail)


def test_not_canonical_comes_before_the_manifest(package):
    # Valid JSON, a foreign manifest and an extra blank: only the text is judged.
    bad = edited(package)
    bad["manifest"]["packageVersion"] = 3
    text = enc(bad).replace(b'"files":', b'"files": ', 1)
    assert refusal(text)[0] == "NOT_CANONICAL"


def set_path(obj, path, value):
    *head, last = path
    for k in head:
        obj = obj[k]
    if value is KeyError:
        del obj[last]
    else:
        obj[last] = value


VERSION = "manifest.packageVersion is not 2"


@pytest.mark.parametrize(
    "path, value, detail",
    [
        (["manifest", "packageVersion"], 1, VERSION),
        (["manifest", "packageVersion"], "2", VERSION),
        (["manifest", "packageVersion"], KeyError, VERSION),
        (["manifest"], [], VERSION),
        (["manifest"], KeyError, VERSION),
        (["manifest", "protocol"], KeyError, "manifest.protocol is not stated"),
        (["manifest", "protocol"], 2, "manifest.protocol is not stated"),
        (["manifest", "protocol"], "wvp-0.3", "unknown protocol wvp-0.3; known: wvp-0.1, wvp-0.2"),
        (["manifest", "protocol"], "WVP-0.2", "unknown protocol WVP-0.2; known: wvp-0.1, wvp-0.2"),
        (["manifest", "canonicalVersion"], "tarnwell-json-v2", "manifest.canonicalVersion is not tarnwell-json-v1"),
        (["manifest", "canonicalVersion"], KeyError, "manifest.canonicalVersion is not tarnwell-json-v1"),
    ],
)
def test_version_checks(package, path, value, detail):
    bad = edited(package)
    set_path(bad, path, value)
    assert refusal(bad) == ("UNSUPPORTED_VERSION", detail)


def test_version_checks_come_before_the_member_sets(package):
    bad = edited(package)
    bad["extra"] = 1
    bad["manifest"]["packageVersion"] = 3
    assert refusal(bad) == ("UNSUPPORTED_VERSION", VERSION)


def test_expected_protocol(package):
    other = edited(package)
    other["manifest"]["protocol"] = "wvp-0.1"
    assert refusal(other, protocol="wvp-0.2") == ("UNSUPPORTED_VERSION", "the package is wvp-0.1, not wvp-0.2")
    assert refusal(package, protocol="wvp-0.1") == ("UNSUPPORTED_VERSION", "the package is wvp-0.2, not wvp-0.1")
    assert refusal(package, protocol="wvp-0.2") is None


@pytest.mark.parametrize(
    "path, value, detail",
    [
        (["extra"], 1, "package does not have exactly the members " + PACKAGE5),
        (["signatures"], KeyError, "package does not have exactly the members " + PACKAGE5),
        (["manifest", "extra"], 1, "manifest does not have exactly the members " + MANIFEST4),
        (["manifest", "files"], {}, "manifest.files is not an array"),
        (["manifest", "files", 0], "x", "manifest.files[0] is not an object"),
        (["manifest", "files", 1, "hash"], "x", "manifest.files[1].hash is not an object"),
        (["manifest", "files", 1, "hash", "hex"], 7, "manifest.files[1].hash.hex is not a string"),
        (["manifest", "files", 2, "path"], None, "manifest.files[2].path is not a string"),
        (["files"], None, "files is not an array"),
        (["files", 3, "extra"], 1, 'files[3] does not have exactly the members ["content", "path"]'),
        (["files", 4, "path"], 4, "files[4].path is not a string"),
        (["signatures"], {}, "signatures is not an array"),
        (["signatures", 0, "keyId"], 5, "signatures[0].keyId is not a string"),
        (["signatures", 0, "extra"], "", 'signatures[0] does not have exactly the members ["encoded", "keyId", "scheme"]'),
        (["packageCommitment"], "x", "packageCommitment is not an object"),
        (["packageCommitment", "algorithm"], None, "packageCommitment.algorithm is not a string"),
        (["packageId"], 1, "packageId is not a string"),
    ],
)
def test_frame_members(package, path, value, detail):
    bad = edited(package)
    set_path(bad, path, value)
    assert refusal(bad) == ("MALFORMED_COMPONENT", detail)


def test_manifest_is_read_before_the_files(package):
    bad = edited(package)
    bad["files"] = None
    bad["manifest"]["files"] = None
    assert refusal(bad) == ("MALFORMED_COMPONENT", "manifest.files is not an array")


FILES_SET = "files are not the protocol's six components, in order"
MANIFEST_SET = "manifest.files are not the protocol's six components, in order"


@pytest.mark.parametrize("which", ["files", "manifest"])
@pytest.mark.parametrize("change", ["drop", "swap", "rename", "add"])
def test_component_set(package, which, change):
    bad = edited(package)
    entries = bad["files"] if which == "files" else bad["manifest"]["files"]
    if change == "drop":
        entries.pop()
    elif change == "swap":
        entries[0], entries[1] = entries[1], entries[0]
    elif change == "rename":
        entries[3]["path"] = "evidence/Bodies.json"
    else:
        entries.append(dict(entries[0]))
    if which == "manifest":
        resealed_manifest(bad)
    assert refusal(bad) == ("COMPONENT_SET", FILES_SET if which == "files" else MANIFEST_SET)


def test_files_set_is_judged_before_the_manifest_set(package):
    bad = edited(package)
    bad["files"].pop()
    bad["manifest"]["files"].pop()
    assert refusal(bad) == ("COMPONENT_SET", FILES_SET)


def test_commitment_chain(package):
    """Changing a component, then its manifest hash, then the commitment."""
    bad = edited(package)
    bad["files"][2]["content"]["decision"] = "CONTRADICTED"
    assert refusal(bad) == ("COMPONENT_DIGEST", "decision.json is not the content its manifest entry commits to")
    bad["manifest"]["files"][2]["hash"] = digest(bad["files"][2]["content"])
    assert refusal(bad) == ("COMMITMENT_MISMATCH", "packageCommitment is not the digest of the manifest")
    bad["packageCommitment"] = digest(bad["manifest"])
    assert refusal(bad) == ("COMMITMENT_MISMATCH", "packageId does not follow from the package commitment")
    bad["packageId"] = "wvp:sha-256:" + bad["packageCommitment"]["hex"]
    # The frame now holds; the decision is refused later, with a registry.
    assert refusal(bad) is None


@pytest.mark.parametrize("index", range(6))
def test_each_component_digest(package, index):
    bad = edited(package)
    bad["files"][index]["content"] = {"changed": True}
    assert refusal(bad) == ("COMPONENT_DIGEST", f"{PATHS[index]} is not the content its manifest entry commits to")


@pytest.mark.parametrize(
    "spelling",
    [
        lambda d: {"algorithm": "sha-256", "hex": d["hex"].upper()},
        lambda d: {"algorithm": "SHA-256", "hex": d["hex"]},
        lambda d: {"algorithm": "sha-256", "hex": d["hex"][:-1]},
        lambda d: {"algorithm": "sha-256", "hex": d["hex"] + "0"},
    ],
)
def test_digest_spellings_that_never_match(package, spelling):
    bad = edited(package)
    bad["manifest"]["files"][0]["hash"] = spelling(bad["manifest"]["files"][0]["hash"])
    resealed_manifest(bad)
    assert refusal(bad) == ("COMPONENT_DIGEST", "claim.json is not the content its manifest entry commits to")
    good = edited(package)
    good["packageCommitment"] = spelling(good["packageCommitment"])
    assert refusal(good) == ("COMMITMENT_MISMATCH", "packageCommitment is not the digest of the manifest")


def test_package_id_is_exact(package):
    bad = edited(package)
    bad["packageId"] = bad["packageId"].replace("wvp:", "WVP:")
    assert refusal(bad) == ("COMMITMENT_MISMATCH", "packageId does not follow from the package commitment")


# decision_signing_input


def test_decision_signing_input(package):
    decision = package["files"][2]["content"]
    out = tarnwell.decision_signing_input(enc(package))
    assert out[:27] == b"tarnwell:wvp-decision:v0.2\n"
    assert out == DECISION_DOMAIN["wvp-0.2"] + canonical(decision)
    unsigned = edited(package)
    unsigned["signatures"] = []
    assert tarnwell.decision_signing_input(enc(unsigned)) == out


def test_decision_signing_input_follows_the_decision():
    comps = Draft().components()
    first = tarnwell.decision_signing_input(enc(seal(comps)))
    comps["decision.json"]["requirements"] = []
    assert tarnwell.decision_signing_input(enc(seal(comps))) != first


def test_decision_signing_input_any_protocol():
    # The frame does not read the components: a wvp-0.1 frame around anything
    # gets the wvp-0.1 domain.
    comps = {p: {"n": i} for i, p in enumerate(PATHS)}
    out = tarnwell.decision_signing_input(enc(seal(comps, protocol="wvp-0.1")))
    assert out == b'tarnwell:wvp-decision:v0.1\n{"n":2}'


@pytest.mark.parametrize(
    "text, message",
    [
        (b"{}", "refused: UNSUPPORTED_VERSION: manifest.packageVersion is not 2"),
        (b"{ }", "refused: NOT_CANONICAL: not in canonical form: differs from the canonical text at byte 1"),
        (b"[", "refused: NOT_CANONICAL: unexpected end of input at byte 1"),
    ],
)
def test_decision_signing_input_refusals(text, message):
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.decision_signing_input(text)
    assert e.value.args == ("MALFORMED_PACKAGE", message)


def test_decision_signing_input_limits():
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.decision_signing_input(b"[" * 129 + b"]" * 129)
    assert e.value.args == ("RESOURCE_LIMIT", "nested deeper than 128 levels")
    with pytest.raises(TypeError, match="package"):
        tarnwell.decision_signing_input("{}")


def test_frame_failure_needs_no_registry(package):
    bad = edited(package)
    bad["files"][1]["content"] = "not a contract"
    bad["manifest"]["files"][1]["hash"] = digest("not a contract")
    resealed_manifest(bad)
    # Signing does not read the components.
    assert tarnwell.decision_signing_input(enc(bad)).startswith(DECISION_DOMAIN["wvp-0.2"])
    assert json.loads(tarnwell.verify(enc(bad)))["outcome"] == "refused"
