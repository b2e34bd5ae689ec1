"""contract_summary and evaluate_contract as the host sees them: arguments,
raised and returned failures, summaries, and arbitrary documents."""

import hashlib
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnwell
from contract_builders import INT, TIME, contract, enc, env, exists, fld, cmp, inp, pparam, T
from tarnwell import NativeError


def raises(code, message, fn, *args, **kwargs):
    with pytest.raises(NativeError) as info:
        fn(*args, **kwargs)
    assert info.value.args == (code, message)


def rich():
    return contract(
        exists("o", "order", cmp("ge", fld("o", "amount"), inp("minimum"))),
        inputs={"minimum": INT, "deadline": TIME},
        policy={"cap": pparam(INT, "7", "caps", "2024.1")},
        cutoff="deadline",
        id="shipping-sla",
        version="2.1.0+build.7",
    )


def test_summary():
    text = enc(rich())
    summary = json.loads(tarnwell.contract_summary(text))
    canonical = tarnwell.canonicalize(text)
    assert summary == {
        "id": "shipping-sla",
        "version": "2.1.0+build.7",
        "language": "work-contract-1",
        "semantics": "kleene-1",
        "digest": {"algorithm": "sha-256", "hex": hashlib.sha256(canonical).hexdigest()},
        "canonical": canonical.decode(),
    }
    # The summary is canonical text itself.
    out = tarnwell.contract_summary(text)
    assert tarnwell.canonicalize(out.encode()).decode() == out


def reorder(value):
    """The same JSON value with every object's members in reverse order."""
    if isinstance(value, dict):
        return {k: reorder(v) for k, v in reversed(list(value.items()))}
    if isinstance(value, list):
        return [reorder(v) for v in value]
    return value


def test_summary_ignores_member_order_and_white_space():
    c = rich()
    a = tarnwell.contract_summary(json.dumps(c, separators=(",", ":")).encode())
    b = tarnwell.contract_summary(("\r\n\t " + json.dumps(reorder(c), indent=3) + "\n").encode())
    assert a == b


def test_summary_refusals_are_raised():
    raises("CONTRACT_MALFORMED", "the contract was refused", tarnwell.contract_summary, b"[1]")
    raises("CONTRACT_ILL_FORMED", "the contract was refused", tarnwell.contract_summary,
           enc(contract(language="work-contract-2")))
    raises("MALFORMED_JSON", "contract: unexpected end of input at byte 0", tarnwell.contract_summary, b"")
    raises("RESOURCE_LIMIT", "contract: nested deeper than 128 levels", tarnwell.contract_summary,
           b"[" * 129 + b"]" * 129)


def test_evaluate_refusals_are_returned():
    assert tarnwell.evaluate_contract(b"{}", b"{}") == '{"refused":"CONTRACT_MALFORMED"}'
    assert tarnwell.evaluate_contract(enc(contract()), b"[]") == '{"refused":"ENVIRONMENT_MALFORMED"}'
    assert (tarnwell.evaluate_contract(enc(contract(version="")), b"[]")
            == '{"refused":"CONTRACT_ILL_FORMED"}')


def test_evaluate_raises_for_text_that_is_not_json():
    raises("MALFORMED_JSON", "environment: unexpected end of input at byte 0",
           tarnwell.evaluate_contract, enc(contract()), b"")
    # Both texts are read before the contract is checked.
    raises("MALFORMED_JSON", "environment: unexpected character at byte 0",
           tarnwell.evaluate_contract, b"{}", b"nope")
    raises("MALFORMED_JSON", "contract: unexpected character at byte 1",
           tarnwell.evaluate_contract, b"{,", b"nope")
    raises("RESOURCE_LIMIT", "environment: nested deeper than 128 levels",
           tarnwell.evaluate_contract, b"{}", b"[" * 129 + b"]" * 129)


def test_arguments():
    with pytest.raises(TypeError, match="contract"):
        tarnwell.contract_summary("{}")
    with pytest.raises(TypeError, match="environment"):
        tarnwell.evaluate_contract(b"{}", "{}")
    with pytest.raises(TypeError, match="contract"):
        tarnwell.evaluate_contract(bytearray(b"{}"), "{}")
    with pytest.raises(TypeError):
        tarnwell.evaluate_contract(b"{}")
    assert (tarnwell.evaluate_contract(environment=b"{}", contract=b"{}")
            == '{"refused":"CONTRACT_MALFORMED"}')

    class Sub(bytes):
        pass

    assert json.loads(tarnwell.contract_summary(Sub(enc(contract()))))["id"] == "c1"


def test_docstrings():
    assert tarnwell._native.contract_summary.__text_signature__ == "(contract)"
    assert tarnwell._native.evaluate_contract.__text_signature__ == "(contract, environment)"
    assert tarnwell._native.evaluate_contract.__doc__ == (
        "Evaluates a contract against an environment: the language's result\n"
        'object, or `{ "refused": code }`. An evaluation is not a verification.'
    )
    names = tarnwell._native.__all__
    assert names.index("contract_summary") + 1 == names.index("evaluate_contract")
    assert names.index("canonical_digest") < names.index("contract_summary")


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-3, 3) | st.sampled_from(
        ["", "a", "0", "-1", "eq", "and", "order", "kleene-1", "work-contract-1", "text", "int"]),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(
        st.sampled_from(["and", "or", "not", "cmp", "left", "right", "lit", "of", "type", "inputs", "facts",
                         "complete", "id", "kind", "source", "fields", "asOf", "x"]), inner, max_size=4),
    max_leaves=20,
)


def mutations():
    """A valid contract with one member replaced by an arbitrary value."""
    paths = [["requires", 0, "predicate"], ["requires", 0], ["kinds", "order"], ["inputs", "n"], ["policy"],
             ["requires", 0, "predicate", "where"], ["requires", 0, "predicate", "where", "left"], ["evidence"]]
    return st.tuples(st.sampled_from(paths), json_values)


@settings(max_examples=300, deadline=None)
@given(mutations(), json_values)
def test_every_document_gets_a_result_or_a_refusal(mutation, environment):
    c = contract(exists("o", "order", cmp("eq", fld("o", "amount"), inp("n"))), inputs={"n": INT})
    path, value = mutation
    target = c
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    for doc in (c, environment):
        out = json.loads(tarnwell.evaluate_contract(enc(doc), enc(environment)))
        assert set(out) in ({"refused"}, {"conflicts", "decision", "ignored", "requirements"})


def test_deep_and_wide_documents_within_the_reader_limits():
    # Alternating and/not as deep as the reader allows: refused by shape, no crash.
    p = T
    for _ in range(38):  # 76 predicate levels in 114 JSON levels
        p = {"and": [{"not": p}]}
    assert json.loads(tarnwell.evaluate_contract(enc(contract(p)), b"{}")) == {"refused": "CONTRACT_MALFORMED"}
    # 150,000 predicate nodes (1.4 million values): refused by the node limit.
    wide = enc(contract({"or": [T] * 150000}))
    assert tarnwell.evaluate_contract(wide, enc(env())) == '{"refused":"CONTRACT_ILL_FORMED"}'
