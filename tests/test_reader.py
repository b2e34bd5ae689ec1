"""The strict JSON reader, seen through canonicalize: errors with their exact
messages and byte offsets, the four resource limits at and just over each
bound, number forms, and large inputs that must finish with the right result."""

import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnwell
from tarnwell import NativeError


def refusal(text: bytes) -> tuple[str, str]:
    with pytest.raises(NativeError) as info:
        tarnwell.canonicalize(text)
    return info.value.args


def malformed(message: str) -> tuple[str, str]:
    return ("MALFORMED_JSON", "input: " + message)


def limit(text: str) -> tuple[str, str]:
    return ("RESOURCE_LIMIT", "input: " + text)


# (input, message after "input: ")
SYNTAX_ERRORS = [
    # end of input
    (b"", "unexpected end of input at byte 0"),
    (b" \t\r\n", "unexpected end of input at byte 4"),
    (b"[", "unexpected end of input at byte 1"),
    (b"[1,", "unexpected end of input at byte 3"),
    (b"[1 ", "unexpected end of input at byte 3"),
    (b"{", "unexpected end of input at byte 1"),
    (b'{"a"', "unexpected end of input at byte 4"),
    (b'{"a":', "unexpected end of input at byte 5"),
    (b'{"a":1', "unexpected end of input at byte 6"),
    (b'{"a":1,', "unexpected end of input at byte 7"),
    (b'"abc', "unexpected end of input at byte 4"),
    (b'"ab\\', "unexpected end of input at byte 4"),
    (b'"\\u12', "unexpected end of input at byte 5"),
    (b'"\\ud800\\u00', "unexpected end of input at byte 11"),
    # unexpected character
    (b"[1,]", "unexpected character at byte 3"),
    (b"[1 2]", "unexpected character at byte 3"),
    (b"[1}", "unexpected character at byte 2"),
    (b"[,1]", "unexpected character at byte 1"),
    (b'{"a":1,}', "unexpected character at byte 7"),
    (b"{a:1}", "unexpected character at byte 1"),
    (b"{1:2}", "unexpected character at byte 1"),
    (b'{"a" 1}', "unexpected character at byte 5"),
    (b'{"a":1 "b":2}', "unexpected character at byte 7"),
    (b'{"a":1]', "unexpected character at byte 6"),
    (b"+1", "unexpected character at byte 0"),
    (b".5", "unexpected character at byte 0"),
    (b"NaN", "unexpected character at byte 0"),
    (b"Infinity", "unexpected character at byte 0"),
    (b"True", "unexpected character at byte 0"),
    (b"nul", "unexpected character at byte 0"),
    (b"[tru]", "unexpected character at byte 1"),
    (b"fals", "unexpected character at byte 0"),
    (b"\xef\xbb\xbf{}", "unexpected character at byte 0"),  # byte-order mark
    (b"\x0b1", "unexpected character at byte 0"),  # vertical tab is not whitespace
    (b"\x0c1", "unexpected character at byte 0"),
    (b"'a'", "unexpected character at byte 0"),
    (b"[1]//", "data after the value at byte 3"),
    # malformed numbers
    (b"-", "malformed number at byte 0"),
    (b"01", "malformed number at byte 0"),
    (b"-00", "malformed number at byte 0"),
    (b"[5, -01]", "malformed number at byte 4"),
    (b"-Infinity", "malformed number at byte 0"),
    (b"1.", "malformed number at byte 2"),
    (b"1.e5", "malformed number at byte 2"),
    (b"1e", "malformed number at byte 2"),
    (b"1e+", "malformed number at byte 3"),
    (b"[1E-]", "malformed number at byte 4"),
    (b"1.5e", "malformed number at byte 4"),
    # escapes
    (b'"\\x"', "malformed escape sequence at byte 1"),
    (b'"ab\\U0041"', "malformed escape sequence at byte 3"),
    (b'"\\u12G4"', "malformed escape sequence at byte 5"),
    (b'"\\ud800\\u00G0"', "malformed escape sequence at byte 11"),
    (b'"\\\'"', "malformed escape sequence at byte 1"),
    # control characters inside strings
    (b'"a\tb"', "unescaped control character in a string at byte 2"),
    (b'"\x00"', "unescaped control character in a string at byte 1"),
    (b'["ok", "x\x1f"]', "unescaped control character in a string at byte 9"),
    (b'"\\u00e9\n"', "unescaped control character in a string at byte 7"),
    # data after the value
    (b"true false", "data after the value at byte 5"),
    (b"truex", "data after the value at byte 4"),
    (b"{}}", "data after the value at byte 2"),
    (b"1 2", "data after the value at byte 2"),
    (b'"a""b"', "data after the value at byte 3"),
    (b"[]  x", "data after the value at byte 4"),
    # numbers that are not integers
    (b"1.5", "number at byte 0 is not an integer"),
    (b"1e-1", "number at byte 0 is not an integer"),
    (b"0.5", "number at byte 0 is not an integer"),
    (b"[0, -1.25e1]", "number at byte 4 is not an integer"),
    (b"1e-99999999999999999999999", "number at byte 0 is not an integer"),
    (b"10.01e1", "number at byte 0 is not an integer"),
    # unpaired surrogates
    (b'"\\ud800"', "unpaired surrogate escape at byte 1"),
    (b'"\\udc00"', "unpaired surrogate escape at byte 1"),
    (b'["\\ud83dx"]', "unpaired surrogate escape at byte 2"),
    (b'"\\ud800\\u0041"', "unpaired surrogate escape at byte 1"),
    (b'"\\ud800\\ud800"', "unpaired surrogate escape at byte 1"),
    (b'"\\ud800\\n"', "unpaired surrogate escape at byte 1"),
    (b'"ab\\uDE00\\uD83D"', "unpaired surrogate escape at byte 3"),
    # duplicate keys: the later key's quote of the first pair in sorted order
    (b'{"a":1,"a":2}', "duplicate object key at byte 7"),
    (b'{"b":1,"b":2,"a":3,"a":4}', "duplicate object key at byte 19"),
    (b'{"a":1,"\\u0061":2}', "duplicate object key at byte 7"),
    (b'[{"x":{"k":1,"k":2}}]', "duplicate object key at byte 13"),
    # invalid UTF-8: the length of the longest valid prefix
    (b"\xc0\x80", "invalid UTF-8 at byte 0"),
    (b'"a\xff"', "invalid UTF-8 at byte 2"),
    (b'"\xe2\x82', "invalid UTF-8 at byte 1"),
    (b'"\xed\xa0\x80"', "invalid UTF-8 at byte 1"),  # encoded surrogate
    (b'"\xf4\x90\x80\x80"', "invalid UTF-8 at byte 1"),  # above U+10FFFF
    (b'"\xe0\x80\xaf"', "invalid UTF-8 at byte 1"),  # overlong
    (b'"\xf0\x8f\xbf\xbf"', "invalid UTF-8 at byte 1"),  # overlong
    (b'"\xf5\x80\x80\x80"', "invalid UTF-8 at byte 1"),
    (b'"\x80"', "invalid UTF-8 at byte 1"),
    (b'"\xc3\xa9\xc3"', "invalid UTF-8 at byte 3"),
    (b'"\xe2\x28\xa1"', "invalid UTF-8 at byte 1"),
]


@pytest.mark.parametrize("text, message", SYNTAX_ERRORS, ids=[repr(t)[:40] for t, _ in SYNTAX_ERRORS])
def test_reader_error_message_and_offset(text, message):
    assert refusal(text) == malformed(message)


UTF8_CHARS = ["a", " ", "\u00e9", "\u07ff", "\u0800", "\u6771", "\uffff", "\U00010000", "\U0001f600", "\U0010ffff"]
UTF8_FAULTS = [b"\x80", b"\xbf\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xc3", b"\xe0\x80\x80", b"\xe2\x82", b"\xe2\x28\xa1",
               b"\xed\xa0\x80", b"\xf0\x8f\xbf\xbf", b"\xf0\x9f\x98", b"\xf4\x90\x80\x80", b"\xf5", b"\xff"]


@settings(max_examples=400, deadline=None)
@given(st.lists(st.sampled_from(UTF8_CHARS), max_size=90), st.sampled_from(UTF8_FAULTS), st.data())
def test_invalid_utf8_is_found_at_its_first_byte_in_long_texts(chars, fault, data):
    # Long enough for the reader's block check; the decoder of the standard
    # library names the same offset (the longest valid prefix).
    body = "".join(chars).encode()
    at = len("".join(chars[: data.draw(st.integers(0, len(chars)))]).encode())  # between characters
    text = b'"' + body[:at] + fault + body[at:]
    text = text[: data.draw(st.integers(at + 2, len(text)))] if data.draw(st.booleans()) else text + b'"'
    with pytest.raises(UnicodeDecodeError) as decoded:
        text.decode()
    assert refusal(text) == malformed(f"invalid UTF-8 at byte {decoded.value.start}")


# Several faults in one input: the order of the checks decides which is reported.
FIRST_FAULT = [
    (b"[1,]\xff", malformed("invalid UTF-8 at byte 4")),  # UTF-8 before grammar
    (b'{"a":1,"a":2,}', malformed("unexpected character at byte 13")),  # duplicates only at close
    (b'{"a":1,"a":2} x', malformed("duplicate object key at byte 7")),
    (b"[1.5, 01]", malformed("number at byte 1 is not an integer")),
    (b"[1e4096, 1.5]", limit("an integer of more than 4096 digits")),
    (b'"\\q\\ud800"', malformed("malformed escape sequence at byte 1")),
    (b'"\\ud800\\q"', malformed("unpaired surrogate escape at byte 1")),
]


@pytest.mark.parametrize("text, expected", FIRST_FAULT)
def test_first_fault_decides(text, expected):
    assert refusal(text) == expected


# (input, canonical text): every accepted spelling of an integer.
NUMBER_FORMS = [
    (b"0", b"0"),
    (b"-0", b"0"),
    (b"-0.0", b"0"),
    (b"0.000", b"0"),
    (b"0e9", b"0"),
    (b"-0e-5", b"0"),
    (b"0e99999999999999999999", b"0"),
    (b"0.0e-99999999999999999999999", b"0"),
    (b"1.0", b"1"),
    (b"1e0", b"1"),
    (b"1e2", b"100"),
    (b"1E2", b"100"),
    (b"1e+2", b"100"),
    (b"12.50e1", b"125"),
    (b"100e-2", b"1"),
    (b"0.5e1", b"5"),
    (b"0.00100e3", b"1"),
    (b"-12.340e2", b"-1234"),
    (b"-1.5e1", b"-15"),
    (b"1000e-3", b"1"),
    (b"1230e-1", b"123"),
    (b"-9223372036854775809", b"-9223372036854775809"),
    (b"123456789012345678901234567890", b"123456789012345678901234567890"),
    (b"1." + b"0" * 5000, b"1"),  # trailing fraction zeros do not count as digits
    (b"0." + b"0" * 5000 + b"1e5001", b"1"),
]


@pytest.mark.parametrize("text, canonical", NUMBER_FORMS, ids=[t[:30].decode() for t, _ in NUMBER_FORMS])
def test_number_forms(text, canonical):
    assert tarnwell.canonicalize(text) == canonical
    assert tarnwell.canonicalize(b"[" + text + b"]") == b"[" + canonical + b"]"


def nested_arrays(depth: int) -> bytes:
    return b"[" * depth + b"]" * depth


def nested_objects(depth: int) -> bytes:
    return b'{"a":' * depth + b"1" + b"}" * depth


@pytest.mark.parametrize("build", [nested_arrays, nested_objects])
def test_depth_limit(build):
    assert tarnwell.canonicalize(build(128)) == build(128)
    assert refusal(build(129)) == limit("nested deeper than 128 levels")


def test_depth_counts_arrays_and_objects_together():
    ok = b'[{"a":' * 64 + b"[]" + b"}]" * 64  # 129 brackets: one too many
    assert refusal(ok) == limit("nested deeper than 128 levels")
    assert tarnwell.canonicalize(b'[{"a":' * 64 + b"1" + b"}]" * 64)


def zeros_array(scalars: int) -> bytes:
    return b"[" + b"0," * (scalars - 1) + b"0]"


def test_value_limit_at_and_over_the_bound():
    at_bound = zeros_array(1_999_999)  # the array counts too: 2,000,000 values
    assert tarnwell.canonicalize(at_bound) == at_bound
    assert refusal(zeros_array(2_000_000)) == limit("more than 2000000 values")


def test_value_limit_ignores_keys():
    text = b'{"a":' + zeros_array(1_999_998) + b"}"  # object, array, scalars: 2,000,000
    assert tarnwell.canonicalize(text) == text


def test_value_count_is_checked_before_the_byte():
    # The 2,000,001st value position holds "]", which alone would be a syntax error.
    text = b"[" + b"0," * 2_000_000 + b"]"
    assert refusal(text) == limit("more than 2000000 values")


DIGITS = [
    (b"9" * 4096, True),
    (b"-" + b"9" * 4096, True),  # the sign does not count
    (b"9" * 4097, False),
    (b"1e4095", True),
    (b"1e4096", False),
    (b"-1e4095", True),
    (b"12e4094", True),
    (b"12e4095", False),
    (b"1.5e4095", True),
    (b"1.5e4096", False),
    (b"0.01e4097", True),  # leading zeros are removed first
    (b"9" * 4096 + b".0", True),
    (b"9" * 4097 + b".0", False),
    (b"9" * 4096 + b"0e-1", True),
    (b"9" * 4097 + b"0e-1", False),
    (b"1e9223372036854775807", False),
    (b"1e99999999999999999999999", False),  # exponent saturates
    (b"10.0e9223372036854775807", False),
]


@pytest.mark.parametrize("text, fits", DIGITS, ids=[t[:24].decode() for t, _ in DIGITS])
def test_digit_limit(text, fits):
    if fits:
        assert len(tarnwell.canonicalize(text).lstrip(b"-")) == 4096
    else:
        assert refusal(text) == limit("an integer of more than 4096 digits")


def test_exponent_digits_are_exact():
    assert tarnwell.canonicalize(b"1.5e4095") == b"15" + b"0" * 4094
    assert tarnwell.canonicalize(b"-0.01e4097") == b"-1" + b"0" * 4095


def test_exponent_zero_budget():
    # 8194 * 4095 + 2 zeros = 33,554,432: exactly the byte limit.
    parts = [b"1e4095"] * 8194 + [b"1e2"]
    at_budget = b"[" + b",".join(parts) + b"]"
    expected = b"[" + b",".join([b"1" + b"0" * 4095] * 8194 + [b"100"]) + b"]"
    assert tarnwell.canonicalize(at_budget) == expected
    over = b"[" + b",".join(parts + [b"1e1"]) + b"]"
    assert refusal(over) == limit("larger than 33554432 bytes")


def test_exponent_zero_budget_ignores_zero_and_fraction_exponents():
    # "0e4095" is zero and "1.5e1" adds nothing beyond its own digits.
    parts = [b"1e4095"] * 8194 + [b"1e2"] + [b"0e4095", b"1.5e1", b"10e-1"] * 100
    text = b"[" + b",".join(parts) + b"]"
    out = tarnwell.canonicalize(text)
    assert out.endswith(b",0,15,1]")


def test_key_order_is_utf16_code_unit_order():
    text = '{"\ue000":1,"\U0001f600":2,"z":3,"\u00e9":4,"":5,"a":6,"ab":7}'.encode()
    out = tarnwell.canonicalize(text)
    assert out == '{"":5,"a":6,"ab":7,"z":3,"\u00e9":4,"\U0001f600":2,"\ue000":1}'.encode()


def test_escaped_and_raw_characters_read_the_same():
    assert tarnwell.canonicalize(b'"\\u00e9"') == tarnwell.canonicalize('"\u00e9"'.encode()) == '"\u00e9"'.encode()
    assert tarnwell.canonicalize(b'"\\ud83d\\ude00"') == '"\U0001f600"'.encode()
    assert tarnwell.canonicalize(b'"\\uD83D\\uDE00"') == '"\U0001f600"'.encode()
    assert tarnwell.canonicalize(b'"\\u0000"') == b'"\\u0000"'


@pytest.mark.parametrize("raw", ["\x7f", "\x85", "\u2028", "\ufeff", "\U0010ffff"])
def test_raw_characters_accepted_inside_strings(raw):
    tarnwell.canonicalize(('"' + raw + '"').encode())


# Large and hostile inputs: each must finish with the right answer.


def test_object_with_100000_keys():
    rng = random.Random(7)
    keys = [f"k{i:06d}\u00e9" if i % 3 else f"\U0001f600{i}" for i in range(100_000)]
    rng.shuffle(keys)
    text = ("{" + ",".join(f'"{k}":{i}' for i, k in enumerate(keys)) + "}").encode()
    index = {k: i for i, k in enumerate(keys)}
    ordered = sorted(keys, key=lambda k: k.encode("utf-16-be"))
    expected = ("{" + ",".join(f'"{k}":{index[k]}' for k in ordered) + "}").encode()
    assert tarnwell.canonicalize(text) == expected
    # A duplicate at the very end is still found, at its own quote.
    dup = text[:-1] + b',"' + keys[0].encode() + b'":0}'
    assert refusal(dup) == malformed(f"duplicate object key at byte {len(text)}")


def test_megabyte_of_escapes():
    unit = b"\\n\\u00e9\\ud83d\\ude00\\\"\\u0001\\/"
    count = (1 << 20) // len(unit)
    text = b'"' + unit * count + b'"'
    assert tarnwell.canonicalize(text) == b'"' + '\\n\u00e9\U0001f600\\"\\u0001/'.encode() * count + b'"'


def test_many_4096_digit_numbers():
    rng = random.Random(3)
    numbers = [str(rng.randrange(10**4095, 10**4096)) for _ in range(500)]
    spelled = [n[:100] + "." + n[100:] + "e" + str(len(n) - 100) for n in numbers]
    text = ("[" + ",".join(spelled) + "]").encode()
    assert tarnwell.canonicalize(text) == ("[" + ",".join(numbers) + "]").encode()


def test_two_million_values_nested_and_spaced():
    # 399,999 small objects of five values each, plus the outer array.
    text = b"[ " + b" , ".join([b'{"a" : [ true , null , 1.0 ] }'] * 399_999) + b" ]"
    out = tarnwell.canonicalize(text)
    assert out == b"[" + b",".join([b'{"a":[true,null,1]}'] * 399_999) + b"]"
