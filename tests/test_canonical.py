"""Canonical text and digests: rendering and escapes, key order, digests
against hashlib, and properties against a small reference renderer."""

import hashlib
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnwell


def reference_string(s: str) -> str:
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    out = []
    for ch in s:
        cp = ord(ch)
        if ch in short:
            out.append(short[ch])
        elif cp < 0x20 or 0x7F <= cp <= 0x9F:
            out.append(f"\\u{cp:04x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def reference(v) -> str:
    """The canonical text of a Python JSON value, written independently of the module."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return reference_string(v)
    if isinstance(v, list):
        return "[" + ",".join(reference(x) for x in v) + "]"
    keys = sorted(v, key=lambda k: k.encode("utf-16-be"))
    return "{" + ",".join(reference_string(k) + ":" + reference(v[k]) for k in keys) + "}"


def test_documented_example():
    assert tarnwell.canonicalize(b' { "b" : [1.0, -0, 2e1], "a" : "\\/" } ') == b'{"a":"/","b":[1,0,20]}'


SHORT_ESCAPES = {0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f", 0x0D: b"\\r", 0x22: b'\\"', 0x5C: b"\\\\"}


@pytest.mark.parametrize("cp", list(range(0x00, 0xA2)) + [0x2028, 0x2029, 0xFEFF, 0xE000, 0x1F600, 0x10FFFF])
def test_rendering_of_each_character(cp):
    ch = chr(cp)
    if cp in SHORT_ESCAPES:
        expected = SHORT_ESCAPES[cp]
    elif cp < 0x20 or 0x7F <= cp <= 0x9F:
        expected = b"\\u%04x" % cp
    else:
        expected = ch.encode()  # raw UTF-8: "/", U+00A0, U+2028 and everything else
    escaped = b'"\\u%04x"' % cp if cp < 0x10000 else json.dumps(ch).encode()
    assert tarnwell.canonicalize(escaped) == b'"' + expected + b'"'
    if cp >= 0x20 and cp not in (0x22, 0x5C):  # also written raw in the input
        assert tarnwell.canonicalize(b'"' + ch.encode() + b'"') == b'"' + expected + b'"'


def test_escapes_inside_longer_strings_and_keys():
    text = '{"k\\u0085\\t":"a\x7fb\u00a0c\u0080\u009f\u00a1/\\/\\"\\\\"}'.encode()
    assert tarnwell.canonicalize(text) == '{"k\\u0085\\t":"a\\u007fb\u00a0c\\u0080\\u009f\u00a1//\\"\\\\"}'.encode()


def test_keys_e000_and_1f600_sort_by_utf16_not_utf8():
    text = '{"\ue000":1,"\U0001f600":2}'.encode()
    assert tarnwell.canonicalize(text) == '{"\U0001f600":2,"\ue000":1}'.encode()
    assert "\ue000".encode() < "\U0001f600".encode()  # UTF-8 byte order says the opposite


@pytest.mark.parametrize(
    "text, canonical",
    [
        (b"{}", b"{}"),
        (b" {} ", b"{}"),
        (b"[ ]", b"[]"),
        (b'{"a":{}}', b'{"a":{}}'),
        (b'[null,true,false,"",[],{}]', b'[null,true,false,"",[],{}]'),
        (b'{"b":1,"a":{"d":[],"c":null}}', b'{"a":{"c":null,"d":[]},"b":1}'),
    ],
)
def test_canonical_text_and_digests(text, canonical):
    assert tarnwell.canonicalize(text) == canonical
    digest = hashlib.sha256(canonical).hexdigest()
    assert tarnwell.canonical_digest(text) == digest
    assert tarnwell.payload_digest(text) == digest


def test_digest_of_empty_object():
    assert tarnwell.canonical_digest(b"{}") == hashlib.sha256(b"{}").hexdigest()
    assert tarnwell.canonical_digest(b" {} ") == tarnwell.canonical_digest(b"{}")


def test_digest_errors_name_their_argument():
    with pytest.raises(tarnwell.NativeError) as info:
        tarnwell.payload_digest(b"[1,]")
    assert info.value.args == ("MALFORMED_JSON", "body: unexpected character at byte 3")
    with pytest.raises(tarnwell.NativeError) as info:
        tarnwell.canonical_digest(b"[" * 129 + b"]" * 129)
    assert info.value.args == ("RESOURCE_LIMIT", "input: nested deeper than 128 levels")


@pytest.mark.parametrize(
    "literal, canonical",
    [
        ('"a\\"b\\\\c\\n\\u001f\\u007f\\u0085"', '"a\\"b\\\\c\\n\\u001f\\u007f\\u0085"'),  # already canonical
        ('"\\u001F"', '"\\u001f"'),  # upper-case digits
        ('"\\u000a\\u0022\\u005c"', '"\\n\\"\\\\"'),  # short escapes spelled long
        ('"x\\/\\""', '"x/\\""'),
        ('"\\"\x7f"', '"\\"\\u007f"'),  # a raw character that needs an escape
        ('"\\"\u0085\u00a0"', '"\\"\\u0085\u00a0"'),
        ('"\\"\\u00e9\\ud83d\\ude00"', '"\\"\u00e9\U0001f600"'),
    ],
)
def test_escaped_strings_as_values_keys_and_inside_longer_texts(literal, canonical):
    cases = [(literal, canonical), ("{%s:[%s]}" % (literal, literal), "{%s:[%s]}" % (canonical, canonical)),
             ("[%s, 1, %s]" % (literal, literal), "[%s,1,%s]" % (canonical, canonical))]
    for text, expected in cases:
        out = tarnwell.canonicalize(text.encode())
        assert out == expected.encode()
        assert tarnwell.canonical_digest(text.encode()) == hashlib.sha256(out).hexdigest()


def test_digests_of_long_texts_hashed_in_pieces():
    # Texts far longer than any buffer the digest is written through: long
    # runs, many short pieces, escapes across every boundary.
    long_run = "x" * 70000
    pieces = ['"\\u00%02x"' % (i % 0x20) for i in range(20000)]
    for text in (
        '["%s", 1, "%s"]' % (long_run, long_run[:16383]),
        "[" + ", ".join(pieces) + "]",
        "{" + ", ".join('"k%06d": "%s\\"%s"' % (i, "y" * (i % 37), "\u00e9" * (i % 5)) for i in range(5000)) + "}",
    ):
        out = tarnwell.canonicalize(text.encode())
        assert tarnwell.canonical_digest(text.encode()) == hashlib.sha256(out).hexdigest()
        assert tarnwell.canonical_digest(out) == hashlib.sha256(out).hexdigest()


def test_escape_dense_strings_at_every_offset_of_a_block():
    # Strings already spelled canonically are taken sixteen bytes at a time
    # when only rendered: runs of backslashes and quotes across block edges,
    # the closing quote at every offset, and a byte needing another spelling
    # (or an error) blocks after the start.
    bodies = []
    for offset in range(40):
        for piece in ('\\"', "\\\\", "\\\\\\\"", "\\n\\t", "ab\\\\\\\\", '\\"\u0085\u00a0\x7f\\u001b'):
            bodies.append("x" * offset + piece * 5 + "y" * (offset % 7))
    late = ["\\u00e9", "\\/", "\\u001F", "\u007f", "\u0085", "\u00a0"]
    bodies += ['\\"' * (3 + i) + tail + "z" * i for i, tail in enumerate(late * 4)]
    for body in bodies:
        literal = '"%s"' % body
        for text in ("[%s, %s]" % (literal, literal), '{"k": %s, %s: 1}' % (literal, literal)):
            expected = reference(json.loads(text)).encode()
            assert tarnwell.canonicalize(text.encode()) == expected, text
            assert tarnwell.canonical_digest(text.encode()) == hashlib.sha256(expected).hexdigest()

    escapes = '\\"' * 20
    for bad, message in [
        ('["%s\\x"]' % escapes, "malformed escape sequence at byte 42"),
        ('["%s\t"]' % escapes, "unescaped control character in a string at byte 42"),
        ('["%s' % (escapes * 2), "unexpected end of input at byte 82"),
    ]:
        for function in (tarnwell.canonicalize, tarnwell.canonical_digest):
            with pytest.raises(tarnwell.NativeError) as info:
                function(bad.encode())
            assert info.value.args == ("MALFORMED_JSON", "input: " + message)


# Properties: JSON values, spelled in many equivalent ways.

json_text = st.text(st.characters(codec="utf-8"), max_size=12)
json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.integers(-(10**80), 10**80) | json_text,
    lambda children: st.lists(children, max_size=5) | st.dictionaries(json_text, children, max_size=5),
    max_leaves=30,
)


def number_spellings(n: int) -> list[str]:
    sign, digits = ("-" if n < 0 else ""), str(abs(n))
    forms = [digits, digits + ".000", digits + "e0", "0.0" + digits + "e" + str(len(digits) + 1)]
    if n != 0:
        forms.append(digits + "00e-2")
    if len(digits) > 1:
        forms.append(digits[0] + "." + digits[1:] + "E+" + str(len(digits) - 1))
    stripped = digits.rstrip("0")
    if stripped and stripped != digits:
        forms.append(stripped + "e" + str(len(digits) - len(stripped)))
    if n == 0:
        forms += ["-0", "-0.0e-7", "0e99999999999999999999"]
    return [sign + f for f in forms]


def char_spellings(ch: str) -> list[str]:
    """Every way a JSON string literal may spell ch (raw where allowed, a short
    escape, \\u with lower- or upper-case digits, surrogate pairs)."""
    cp = ord(ch)
    forms = [] if ch in '"\\' or cp < 0x20 else [ch]
    short = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    if ch in short:
        forms.append(short[ch])
    if cp < 0x10000:
        forms += ["\\u%04x" % cp, "\\u%04X" % cp]
    else:
        hi, lo = 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF)
        forms += ["\\u%04x\\u%04x" % (hi, lo), "\\u%04X\\u%04x" % (hi, lo)]
    return forms


def spell_string(s: str, draw) -> str:
    how = draw(st.sampled_from(["json", "ascii", "mixed"]))
    if how != "mixed":
        return json.dumps(s, ensure_ascii=how == "ascii")
    return '"' + "".join(draw(st.sampled_from(char_spellings(ch))) for ch in s) + '"'


def spell(v, draw) -> str:
    """Some JSON text of v: random whitespace, escapes and number spellings."""
    ws = draw(st.sampled_from(["", " ", "\n\t", "\r\n  "]))
    if isinstance(v, bool) or v is None:
        return ws + json.dumps(v)
    if isinstance(v, int):
        return ws + draw(st.sampled_from(number_spellings(v)))
    if isinstance(v, str):
        return ws + spell_string(v, draw)
    if isinstance(v, list):
        return ws + "[" + ",".join(spell(x, draw) for x in v) + ws + "]"
    items = list(v.items())
    items = draw(st.permutations(items)) if items else items
    return "{" + ",".join(spell(k, draw) + ws + ":" + spell(x, draw) for k, x in items) + "}" + ws


@settings(max_examples=300, deadline=None)
@given(json_values, st.data())
def test_canonical_text_matches_reference(value, data):
    text = spell(value, data.draw).encode()
    canonical = tarnwell.canonicalize(text)
    assert canonical == reference(value).encode()
    assert json.loads(canonical) == value


@settings(max_examples=300, deadline=None)
@given(json_values, st.data())
def test_canonical_text_is_a_fixed_point_and_digest_is_its_sha256(value, data):
    text = spell(value, data.draw).encode()
    canonical = tarnwell.canonicalize(text)
    assert tarnwell.canonicalize(canonical) == canonical
    digest = hashlib.sha256(canonical).hexdigest()
    assert tarnwell.canonical_digest(text) == digest == tarnwell.canonical_digest(canonical)
    assert tarnwell.payload_digest(text) == digest


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=64))
def test_arbitrary_bytes_are_canonicalized_or_refused(data):
    try:
        canonical = tarnwell.canonicalize(data)
    except tarnwell.NativeError as e:
        code, message = e.args
        assert code in ("MALFORMED_JSON", "RESOURCE_LIMIT") and message.startswith("input: ")
    else:
        assert tarnwell.canonicalize(canonical) == canonical


def respell_numbers(v, draw) -> str:
    """The canonical text of v, but each number spelled in one of its ways."""
    if isinstance(v, int) and not isinstance(v, bool):
        return draw(st.sampled_from(number_spellings(v)))
    if isinstance(v, list):
        return "[" + ",".join(respell_numbers(x, draw) for x in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(reference_string(k) + ":" + respell_numbers(v[k], draw) for k in keys) + "}"
    return reference(v)


@settings(max_examples=300, deadline=None)
@given(json_values, st.data(), st.booleans())
def test_canonical_check_names_the_first_byte_that_differs(value, data, numbers_only):
    # The check never expands a number spelled with a fraction or an exponent
    # (the text is not canonical anyway), yet must name the byte where the text
    # first leaves its full canonical rendering, whatever the byte limit.
    text = (respell_numbers if numbers_only else spell)(value, data.draw).encode()
    canonical = tarnwell.canonicalize(text)
    refusal = json.loads(tarnwell.verify(text, max_bytes=2**64 - 1))["refusal"]
    if text == canonical:
        assert refusal["code"] != "NOT_CANONICAL"
    else:
        at = next((i for i, (a, b) in enumerate(zip(text, canonical)) if a != b), min(len(text), len(canonical)))
        assert refusal == {"code": "NOT_CANONICAL",
                           "detail": f"not in canonical form: differs from the canonical text at byte {at}"}


# canonicalize writes the canonical text as it reads, never building the value;
# the digests read to a value first. Both must give the same text or refusal.

def same_answer(text: bytes):
    try:
        out = tarnwell.canonicalize(text)
    except tarnwell.NativeError as e:
        with pytest.raises(tarnwell.NativeError) as info:
            tarnwell.canonical_digest(text)
        assert info.value.args == e.args, text
        return e.args
    assert tarnwell.canonical_digest(text) == hashlib.sha256(out).hexdigest(), text
    return out


@pytest.mark.parametrize(
    "text, answer",
    [
        # Grows past the room given (a sixteenth of the input and 64 bytes): raw
        # characters escaped six bytes for one, exponents expanded.
        (b'["' + b"\x7f" * 300 + b'"]', b'["' + b"\\u007f" * 300 + b'"]'),
        (b'{"' + b"\xc2\x85" * 300 + b'":1}', b'{"' + b"\\u0085" * 300 + b'":1}'),
        (b"[1e200,2e200]", b"[1" + b"0" * 200 + b",2" + b"0" * 200 + b"]"),
        (b"[1e200,2e200,x]", ("MALFORMED_JSON", "input: unexpected character at byte 13")),
        (b'["' + b"\x7f" * 300 + b'", {"a":1,"a":2}]', ("MALFORMED_JSON", "input: duplicate object key at byte 312")),
        # Integers copied as read, and every spelling that is not one.
        (b"[0, -0, 7, -7, 10, 123456789012345678901234567890]", b"[0,0,7,-7,10,123456789012345678901234567890]"),
        (b'{"a": [' + b"1234567890123456789, " * 3 + b"-1]}", b'{"a":[' + b"1234567890123456789," * 3 + b"-1]}"),
        (b"[01]", ("MALFORMED_JSON", "input: malformed number at byte 1")),
        (b"[-]", ("MALFORMED_JSON", "input: malformed number at byte 1")),
        (b"[1.5]", ("MALFORMED_JSON", "input: number at byte 1 is not an integer")),
        (b"[" + b"9" * 4097 + b"]", ("RESOURCE_LIMIT", "input: an integer of more than 4096 digits")),
        # Shrinks: whitespace, escapes spelled long, fractions.
        (b' { "b" : 1.0 , "a" : "\\u0041" } ', b'{"a":"A","b":1}'),
        (b"-0", b"0"),
        # Duplicates: the later of the first equal pair in key order, as the
        # value reader reports it, whatever order the members came in.
        (b'{"b":1,"b":2,"a":3,"a":4}', ("MALFORMED_JSON", "input: duplicate object key at byte 19")),
        (b'{"a":1,"a":2,"b":3}', ("MALFORMED_JSON", "input: duplicate object key at byte 7")),
        (b'{"c":{"y":1,"x":2,"y":3},"b":[}', ("MALFORMED_JSON", "input: duplicate object key at byte 18")),
        (b'{"c":{"y":1,"x":2},"b":[}', ("MALFORMED_JSON", "input: unexpected character at byte 24")),
        # Members reordered at every depth, big and small.
        (b'{"z":{"d":[{"q":1,"p":2}],"c":0},"y":"' + b"v" * 5000 + b'","a":null}',
         b'{"a":null,"y":"' + b"v" * 5000 + b'","z":{"c":0,"d":[{"p":2,"q":1}]}}'),
    ],
)
def test_written_as_read_agrees_with_the_value(text, answer):
    assert same_answer(text) == answer


def test_written_as_read_reorders_large_objects():
    keys = ["k%05d" % i for i in range(3000)]
    shuffled = sorted(keys, key=lambda k: hashlib.sha256(k.encode()).digest())
    text = "{" + ", ".join('"%s": [%d, {"y": 1, "x": 2}]' % (k, i) for i, k in enumerate(shuffled)) + "}"
    out = same_answer(text.encode())
    assert json.loads(out) == json.loads(text)
    assert list(json.loads(out)) == keys
    with pytest.raises(tarnwell.NativeError) as info:
        tarnwell.canonicalize(text.replace('"k00007"', '"k00001"').encode())
    assert info.value.args[1].startswith("input: duplicate object key at byte ")


mutations = st.lists(st.tuples(st.integers(0, 10**6), st.sampled_from(
    [b"", b"x", b",", b"}", b"]", b'"', b"\\", b"\x7f", b"\xc2\x85", b"1e99", b"{", b"[", b":", b" "])), max_size=3)


@settings(max_examples=300, deadline=None)
@given(json_values, st.data(), mutations)
def test_written_as_read_agrees_on_spelled_and_broken_texts(value, data, edits):
    text = spell(value, data.draw).encode()
    for at, piece in edits:  # a byte replaced by the piece (deleted by an empty one)
        at %= len(text) + 1
        text = text[:at] + piece + text[at + 1:]
    same_answer(text)


@pytest.mark.parametrize("indent", [None, 4])
def test_a_result_holds_about_its_own_size(indent):
    # The text is written into room sized from the input; a result much
    # shorter than that room must not keep it.
    import tracemalloc

    doc = json.dumps([{"id": i, "name": "n%d" % i, "tags": ["a", "b"]} for i in range(5000)], indent=indent).encode()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        out = tarnwell.canonicalize(doc)
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert out == reference(json.loads(doc)).encode()
    assert held <= len(out) + len(out) // 8 + 200
