"""Trust registries: loading all or nothing, field paths, duplicates in order,
and the keys written back by trust_registry."""

from __future__ import annotations

import json
from typing import Any

import pytest

import tarnwell
from builders import ISSUER, TENANT, Key, public_key_text, registry, seed, wrapped

NINE = '["algorithm", "issuer", "keyId", "publicKey", "revokedAt", "sources", "tenant", "validFrom", "validUntil"]'


def keys_of(doc: bytes) -> list[dict[str, Any]]:
    out = tarnwell.trust_registry(doc)
    assert out == json.dumps(json.loads(out), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return json.loads(out)["keys"]


def refusal(doc: bytes) -> tuple[str, str]:
    with pytest.raises(tarnwell.NativeError) as e:
        tarnwell.trust_registry(doc)
    return e.value.args


def test_empty_registry() -> None:
    assert tarnwell.trust_registry(b'{"keys": []}') == '{"keys":[]}'


def test_keys_written_back() -> None:
    k = Key(sources=["billing", "crm"], valid_until="2024-06-01T00:00:00Z", revoked_at="1969-12-31T23:59:59.999999999Z")
    other = Key(n=2, key_id="k2", algorithm="RSA", public_key="anything", sources=[])
    assert keys_of(registry(k, other)) == [
        {
            "algorithm": "Ed25519",
            "issuer": ISSUER,
            "keyId": "k1",
            "publicKey": public_key_text(seed(1)),
            "revokedAt": "-1.999999999s",
            "sources": ["billing", "crm"],
            "tenant": TENANT,
            "validFrom": "1704067200.000000000s",
            "validUntil": "1717200000.000000000s",
        },
        {
            "algorithm": "RSA",
            "issuer": ISSUER,
            "keyId": "k2",
            "publicKey": "anything",
            "revokedAt": None,
            "sources": [],
            "tenant": TENANT,
            "validFrom": "1704067200.000000000s",
            "validUntil": None,
        },
    ]


def test_absent_and_null_optional_instants_load_the_same() -> None:
    nulls = Key(extra={"validUntil": None, "revokedAt": None})
    assert keys_of(registry(nulls)) == keys_of(registry(Key()))


def entry(**changes: Any) -> dict[str, Any]:
    e = Key().entry()
    for name, value in changes.items():
        if value is ...:
            del e[name]
        else:
            e[name] = value
    return e


READ_FAULTS = [
    # the document
    (b'{"keys": [], "comment": 1}', 'registry does not have exactly the members ["keys"]'),
    (b"[]", "registry is not an object"),
    (b'{"keys": {}}', "registry.keys is not an array"),
    (b'{"keys": [1]}', "registry.keys[0] is not an object"),
    # member sets
    (registry(entry(comment="x")), f"registry.keys[0] does not have exactly the members {NINE}"),
    (registry(entry(keyId=...)), f"registry.keys[0] does not have exactly the members {NINE}"),
    (registry(entry(validFrom=...)), f"registry.keys[0] does not have exactly the members {NINE}"),
    # each member, at its path
    (registry(Key(), Key(n=2, key_id="k2"), entry(publicKey=5)), "registry.keys[2].publicKey is not a string"),
    (registry(entry(keyId=None)), "registry.keys[0].keyId is not a string"),
    (registry(entry(algorithm=[])), "registry.keys[0].algorithm is not a string"),
    (registry(entry(issuer="6f1b8c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b")), "registry.keys[0].issuer is not an object"),
    (registry(entry(issuer=wrapped(ISSUER.upper()))), "registry.keys[0].issuer.value is not a lowercase UUID"),
    (registry(entry(issuer={"value": ISSUER, "x": 1})), 'registry.keys[0].issuer does not have exactly the members ["value"]'),
    (registry(entry(tenant=wrapped(7))), "registry.keys[0].tenant.value is not a string"),
    (registry(entry(sources="billing")), "registry.keys[0].sources is not an array"),
    (registry(entry(sources=["a", 1])), "registry.keys[0].sources[1] is not a string"),
    (registry(entry(validFrom=wrapped("2024-01-01"))), "registry.keys[0].validFrom.value is not the canonical spelling of an instant"),
    (registry(entry(validUntil="2024-01-01T00:00:00Z")), "registry.keys[0].validUntil is not an object"),
    (registry(entry(revokedAt=wrapped("2024-01-01T00:00:00.000Z"))), "registry.keys[0].revokedAt.value is not the canonical spelling of an instant"),
    # reading order within a key: keyId, algorithm, publicKey, issuer, tenant, sources, validFrom, validUntil, revokedAt
    (registry(entry(keyId=1, algorithm=1)), "registry.keys[0].keyId is not a string"),
    (registry(entry(revokedAt=1, validUntil=1, validFrom=1)), "registry.keys[0].validFrom is not an object"),
    (registry(entry(sources=1, tenant=1)), "registry.keys[0].tenant is not an object"),
    # the first failing key ends the loading
    (registry(entry(keyId=1), entry(comment=1)), "registry.keys[0].keyId is not a string"),
]


@pytest.mark.parametrize("doc,message", READ_FAULTS)
def test_read_faults(doc: bytes, message: str) -> None:
    assert refusal(doc) == ("TRUST_REGISTRY", message)


def test_text_faults() -> None:
    assert refusal(b"{") == ("TRUST_REGISTRY", "trust registry: unexpected end of input at byte 1")
    assert refusal(b"[" * 129 + b"]" * 129) == ("RESOURCE_LIMIT", "trust registry: nested deeper than 128 levels")
    with pytest.raises(TypeError, match="'registry'"):
        tarnwell.trust_registry('{"keys": []}')  # type: ignore[arg-type]


DUPLICATES = [
    ([Key(), Key(n=2)], "key identifier k1 occurs more than once"),
    ([Key(), Key(key_id="k2")], "keys k1 and k2 hold the same public key"),
    # one pair matching in both: the identifier is reported
    ([Key(), Key()], "key identifier k1 occurs more than once"),
    # the earliest earlier key decides: k0 matches the third by its public key
    ([Key(n=1, key_id="k0"), Key(n=2, key_id="k1"), Key(n=1, key_id="k1")], "keys k0 and k1 hold the same public key"),
    # ...and by its identifier here
    ([Key(n=1, key_id="k0"), Key(n=3, key_id="k1"), Key(n=3, key_id="k0")], "key identifier k0 occurs more than once"),
    # the first key with a duplicate decides, whatever later keys hold
    ([Key(n=1, key_id="a"), Key(n=2, key_id="b"), Key(n=2, key_id="c"), Key(n=5, key_id="a")], "keys b and c hold the same public key"),
    # keys that are never decoded take part too, by their text
    ([Key(algorithm="x", public_key="p"), Key(n=2, key_id="k2", algorithm="y", public_key="p")], "keys k1 and k2 hold the same public key"),
]


@pytest.mark.parametrize("keys,message", DUPLICATES)
def test_duplicates(keys: list[Key], message: str) -> None:
    assert refusal(registry(*keys)) == ("TRUST_REGISTRY", message)


def test_duplicates_are_found_before_keys_are_decoded() -> None:
    bad = Key(n=1, key_id="bad", public_key="%%%")
    assert refusal(registry(bad, Key(n=2), Key(n=3))) == ("TRUST_REGISTRY", "key identifier k1 occurs more than once")
    assert refusal(registry(Key(n=2), bad)) == ("TRUST_REGISTRY", "key bad: publicKey is not standard base64")


def test_identifiers_are_compared_as_bytes() -> None:
    keys = keys_of(registry(Key(key_id="k1"), Key(n=2, key_id="K1"), Key(n=3, key_id="k1 ")))
    assert [k["keyId"] for k in keys] == ["k1", "K1", "k1 "]


def test_large_registry_loads() -> None:
    keys = [Key(n=i, key_id=f"key-{i}") for i in range(3000)]
    assert len(keys_of(registry(*keys))) == 3000
    # the last pair is the duplicate
    assert refusal(registry(*keys, Key(n=0, key_id="late"))) == ("TRUST_REGISTRY", "keys key-0 and late hold the same public key")


def test_arbitrary_documents_load_or_are_refused() -> None:
    from hypothesis import given, settings
    from hypothesis import strategies as st

    leaves = st.none() | st.booleans() | st.integers() | st.text(max_size=8)
    names = st.sampled_from(["keys", "keyId", "algorithm", "publicKey", "issuer", "tenant", "sources", "validFrom", "value"])

    @settings(max_examples=200, deadline=None)
    @given(st.recursive(leaves, lambda c: st.lists(c, max_size=3) | st.dictionaries(names, c, max_size=9), max_leaves=30))
    def run(doc: Any) -> None:
        try:
            json.loads(tarnwell.trust_registry(json.dumps(doc).encode()))
        except tarnwell.NativeError as e:
            assert e.args[0] == "TRUST_REGISTRY"

    run()
