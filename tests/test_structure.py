"""Rules of the source tree itself: one table of refusal codes, in step with
its enum and with docs/report.md, and spelled nowhere else in the core; the
crypto libraries and CPython each reached from one folder only."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
TABLE = SRC / "canonical" / "refusal.h"
REPORT = ROOT / "docs" / "report.md"


def without_comments(text):
    return re.sub(r"//[^\n]*", "", text)


def code_table():
    """The enumerators of `enum class Code` and the names of kCodeNames, as written."""
    text = without_comments(TABLE.read_text())
    body = re.search(r"enum class Code\b[^{]*\{(.*?)\};", text, re.S).group(1)
    enumerators = [e.strip() for e in body.split(",") if e.strip()]
    assert enumerators[-1] == "Count"
    names = re.findall(r'"([^"]*)"', re.search(r"kCodeNames\[\]\s*=\s*\{(.*?)\};", text, re.S).group(1))
    return enumerators[:-1], names


CODES = code_table()[1]


def section(title):
    text = REPORT.read_text()
    start = text.index("\n" + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end >= 0 else len(text)]


def table_codes(text):
    """Every backticked code in the table rows of text, in order."""
    rows = [line for line in text.splitlines() if line.startswith("|")]
    return [c for row in rows for c in re.findall(r"`([A-Z][A-Z_]+)`", row)]


def test_enum_and_names_are_one_table():
    enumerators, names = code_table()
    assert len(enumerators) == len(names) == len(set(names))
    for enumerator, name in zip(enumerators, names):
        assert re.sub(r"(?<!^)(?=[A-Z])", "_", enumerator).upper() == name


def test_report_lists_every_code_in_table_order():
    rows = [line for line in section("## Every code").splitlines() if line.startswith("| `")]
    assert [re.match(r"\| `([A-Z_]+)`", row).group(1) for row in rows] == CODES


def test_refusal_object_codes_close_the_table_in_check_order():
    refusal_object = section("## The refusal object")
    assert table_codes(refusal_object) == CODES[CODES.index("NOT_CANONICAL") :]
    raised = table_codes(section("## Raised instead (not examined)"))
    assert raised and set(raised) <= set(CODES)


def test_codes_are_spelled_only_in_the_table():
    spelled = re.compile(r'"(' + "|".join(CODES) + r')"')
    found = [
        f"{path.relative_to(SRC)}: {m.group(1)}"
        for path in sorted(SRC.rglob("*"))
        if path.suffix in {".h", ".cpp"} and path != TABLE
        for m in spelled.finditer(without_comments(path.read_text()))
    ]
    assert found == []


# Which folder of src/ alone may include each outside library.
ONLY_IN = {
    r"<sodium\.h>": "crypto",
    r"<openssl/": "crypto",
    r"<Python\.h>": "module",
}


@pytest.mark.parametrize("header, folder", ONLY_IN.items())
def test_outside_libraries_are_included_from_one_folder(header, folder):
    including = {
        path.relative_to(SRC).parts[0]
        for path in SRC.rglob("*")
        if path.suffix in {".h", ".cpp"} and re.search(r"#include\s*" + header, path.read_text())
    }
    assert including == {folder}
