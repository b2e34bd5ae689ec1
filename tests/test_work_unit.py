import hashlib
import hmac
import json

import pytest

import tarnwell
from tarnwell import NativeError

SCOPE = {"identity": ["id", "paid"], "operation": "ship", "scope": "orders"}
KEY = bytes(range(32))


def doc(value):
    return json.dumps(value).encode()


def refused(code, message, *args, **kwargs):
    with pytest.raises(NativeError) as info:
        tarnwell.work_unit(*args, **kwargs)
    assert info.value.args == (code, message)


def test_identity_without_key():
    empty = doc({"identity": [], "operation": "ship", "scope": "orders"})
    assert json.loads(tarnwell.work_unit("t1", empty, values=b"[]")) == {
        "identity": '["work-unit-1","t1","orders","ship",[]]',
        "version": "work-unit-1",
    }
    out = tarnwell.work_unit("t1", doc(SCOPE), values=doc(["A-7", True]))
    assert out == '{"identity":"[\\"work-unit-1\\",\\"t1\\",\\"orders\\",\\"ship\\",[\\"A-7\\",true]]","version":"work-unit-1"}'


def test_nullifier_and_commitment_match_hmac_and_sha256():
    unit = json.loads(tarnwell.work_unit("t1", doc(SCOPE), values=doc(["A-7", True]), key=KEY))
    identity = unit["identity"].encode()
    assert unit["nullifier"] == {
        "algorithm": "hmac-sha-256",
        "hex": hmac.new(KEY, b"tarnwell:work-unit-nullifier:v1\n" + identity, hashlib.sha256).hexdigest(),
    }
    assert unit["keyCommitment"] == {
        "algorithm": "sha-256",
        "hex": hashlib.sha256(b"tarnwell:work-unit-key:v1\n" + KEY).hexdigest(),
    }


def test_inputs_and_values_give_the_same_unit():
    by_values = tarnwell.work_unit("t1", doc(SCOPE), values=doc(["A-7", True]), key=KEY)
    by_inputs = tarnwell.work_unit("t1", doc(SCOPE), inputs=b'{ "x": 1, "paid": true, "id": "A-7" }', key=KEY)
    assert by_values == by_inputs


def test_repeated_names_take_the_same_input():
    scope = doc({"identity": ["id", "id"], "operation": "o", "scope": "s"})
    unit = json.loads(tarnwell.work_unit("t", scope, inputs=b'{"id":"x"}'))
    assert unit["identity"] == '["work-unit-1","t","s","o",["x","x"]]'


def test_tenant_is_taken_as_given():
    a = tarnwell.work_unit("Tenant", doc(SCOPE), values=doc(["a", False]))
    b = tarnwell.work_unit("tenant", doc(SCOPE), values=doc(["a", False]))
    assert a != b


SCOPE_MESSAGE = "a scope is an object with exactly the text members scope and operation and a list of input names, identity"


@pytest.mark.parametrize(
    "scope, kwargs, code, message",
    [
        (b"{", {"values": b"[]"}, "WORK_UNIT", "scope: unexpected end of input at byte 1"),
        (doc({**SCOPE, "extra": 1}), {"values": b"[]"}, "WORK_UNIT", SCOPE_MESSAGE),
        (doc({**SCOPE, "identity": [1]}), {"values": b"[]"}, "WORK_UNIT", SCOPE_MESSAGE),
        (doc({**SCOPE, "operation": 1}), {"values": b"[]"}, "WORK_UNIT", SCOPE_MESSAGE),
        (b"[]", {}, "WORK_UNIT", SCOPE_MESSAGE),
        # Both or neither: decided before either document is read.
        (doc(SCOPE), {}, "USAGE", "give exactly one of values and inputs"),
        (doc(SCOPE), {"values": b"{", "inputs": b"{}"}, "USAGE", "give exactly one of values and inputs"),
        (doc(SCOPE), {"values": None, "inputs": None}, "USAGE", "give exactly one of values and inputs"),
        (doc(SCOPE), {"values": b"[1"}, "WORK_UNIT", "values: unexpected end of input at byte 2"),
        (doc(SCOPE), {"inputs": b"x"}, "WORK_UNIT", "inputs: unexpected character at byte 0"),
        (doc(SCOPE), {"values": b"{}"}, "WORK_UNIT", "values is not a list"),
        (doc(SCOPE), {"inputs": b"[]"}, "WORK_UNIT", "claim inputs are a JSON object"),
        (doc(SCOPE), {"inputs": b'{"id":"a"}'}, "WORK_UNIT", "the claim has no input paid, which the scope names"),
        (doc(SCOPE), {"values": b'["a"]'}, "WORK_UNIT", "the scope names 2 identifying input(s), and 1 value(s) were given"),
        (doc(SCOPE), {"values": b'["a", 1]'}, "WORK_UNIT", "the value of identifying input 1 is neither text nor a boolean"),
        (doc(SCOPE), {"values": b'[null, 1]'}, "WORK_UNIT", "the value of identifying input 0 is neither text nor a boolean"),
        (doc(SCOPE), {"values": b'["a", true]', "key": bytes(31)}, "USAGE", "a work-unit key is exactly 32 bytes"),
        (doc(SCOPE), {"values": b'["a", true]', "key": bytes(33)}, "USAGE", "a work-unit key is exactly 32 bytes"),
        (b"[" * 200, {"values": b"[]"}, "RESOURCE_LIMIT", "scope: nested deeper than 128 levels"),
    ],
)
def test_refusals(scope, kwargs, code, message):
    refused(code, message, "t", scope, **kwargs)


def test_bad_scope_is_reported_before_the_key():
    refused("WORK_UNIT", SCOPE_MESSAGE, "t", b"{}", values=b"[]", key=b"short")


def test_argument_types():
    with pytest.raises(TypeError, match="tenant"):
        tarnwell.work_unit(b"t", doc(SCOPE), values=b"[]")
    with pytest.raises(TypeError, match="key"):
        tarnwell.work_unit("t", doc(SCOPE), values=b"[]", key="k" * 32)
    with pytest.raises(TypeError):
        tarnwell.work_unit("t", doc(SCOPE), b"[]")
