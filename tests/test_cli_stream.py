"""The streamed read of findings files: the same result as the whole-text check, or none.

The streamed read gives up on anything it does not settle, and the whole-text check then
reports it; so what matters is that it never accepts what that check refuses, never gives
other findings, and still reads the valid files it meets, whatever the piece boundaries.
"""

from __future__ import annotations

import io
import json

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from lantaris.check.db import cli, sqlitedb

from .cli_support import finding
from .cli_support import db, run  # noqa: F401  (fixtures)

KEYS = ("type", "file_path", "dep_pkg_name", "dep_pkg_version", "dep_lib_path", "dep_func_name")
# Texts with what could confuse a cut between findings: braces, commas, colons, quotes,
# escapes, non-ASCII and an escaped colon.
TEXTS = st.sampled_from(
    ["elf", "/opt/a", "", "a:b", "}", "},", "}]", '"', "\\", "x\u00e9\u4e2d", "\\u003a", "\n"])
VALUES = st.one_of(TEXTS, TEXTS, TEXTS, st.sampled_from([1, 0, -1, 2, True, None, 1.5, [], {}]))


def streamed(data: bytes, piece: int):
    try:
        return cli._stream_findings(io.BytesIO(data), "f.json", piece)
    except cli._NotSettled:
        return None


def whole(data: bytes):
    try:
        return cli.parse_findings(data.decode("utf-8-sig"), "f.json")
    except (cli.UsageError, UnicodeDecodeError):
        return None


def same_or_unsettled(data: bytes, piece: int) -> cli.Findings | None:
    expected = whole(data)
    got = streamed(data, piece)
    if got is not None:
        assert isinstance(expected, cli.Findings), "the streamed read accepted a refused file"
        assert (got.source, got.app_path, got.message, got.columns) == (
            expected.source, expected.app_path, expected.message, expected.columns)
    return got


@st.composite
def finding_pairs(draw):
    """A finding as its key/value pairs: mostly valid, sometimes with a key missing, unknown,
    repeated or of a wrong value."""
    pairs = [(key, draw(TEXTS.filter(bool)) if key in ("type", "file_path") else draw(TEXTS))
             for key in KEYS]
    if draw(st.booleans()):
        pairs.append(("compatible", draw(st.sampled_from([1, 0, -1]))))
    fault = draw(st.integers(0, 9))
    if fault == 0:
        del pairs[draw(st.integers(0, len(pairs) - 1))]
    elif fault == 1:
        pairs.append((draw(st.sampled_from(["typo", "type", "compatible"])), draw(VALUES)))
    elif fault == 2:
        index = draw(st.integers(0, len(pairs) - 1))
        pairs[index] = (pairs[index][0], draw(VALUES))
    return draw(st.permutations(pairs))


@st.composite
def findings_files(draw):
    """The text of a findings file, laid out in one of several ways."""
    space = draw(st.sampled_from(["", " ", "\n  ", "\r\n\t"]))

    def obj(pairs):
        return "{" + ("," + space).join(
            json.dumps(k, ensure_ascii=draw(st.booleans())) + space + ":" + space + json.dumps(v)
            for k, v in pairs) + space + "}"

    findings = draw(st.lists(finding_pairs(), max_size=8))
    if draw(st.integers(0, 9)) == 0:
        findings.append([("odd", 1)] if draw(st.booleans()) else "not an object")
    items = [obj(f) if isinstance(f, list) else json.dumps(f) for f in findings]
    top = [("app_path", draw(st.sampled_from(["/opt/app", "", 5, "a:}"])))]
    if draw(st.booleans()):
        top.append(("message", draw(st.sampled_from(["m", "x:y", 1]))))
    if draw(st.integers(0, 9)) == 0:
        top.append((draw(st.sampled_from(["format", "app_path", "extra"])), 1))
    parts = [json.dumps(k) + ":" + space + json.dumps(v) for k, v in top]
    parts.insert(draw(st.integers(0, len(parts))),
                 '"findings":' + space + "[" + space + ("," + space).join(items) + space + "]")
    text = "{" + space + ("," + space).join(parts) + space + "}" + draw(st.sampled_from(["", "\n", " x"]))
    data = text.encode("utf-8")
    if draw(st.booleans()):
        data = b"\xef\xbb\xbf" + data
    edit = draw(st.integers(0, 5))
    if edit == 0 and data:  # cut short, or a byte lost or changed anywhere
        at = draw(st.integers(0, len(data) - 1))
        data = draw(st.sampled_from([data[:at], data[:at] + data[at + 1:],
                                     data[:at] + b"\xff" + data[at + 1:]]))
    return data


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(findings_files(), st.integers(1, 64))
@example(b'{"app_path": "/a", "findings": [{"type": "elf", "file_path": "},", "dep_pkg_name": "",'
         b' "dep_pkg_version": "", "dep_lib_path": "", "dep_func_name": "}]"}]}', 3)
def test_the_streamed_read_agrees_with_the_whole_text_check(data, piece):
    same_or_unsettled(data, piece)


def valid_file(count: int, indent: int | None = None, **extra) -> bytes:
    findings = [{**finding(file_path=f"/opt/a/lib/l{i % 3}.so", compatible=(1, 0, -1)[i % 3],
                           dep_func_name=f"f{i}"), **extra} for i in range(count)]
    return json.dumps({"findings": findings, "app_path": "/opt/a", "message": "m"},
                      indent=indent).encode()


@pytest.mark.parametrize("data", [
    pytest.param(valid_file(50), id="one-line"),
    pytest.param(valid_file(50, indent=2), id="indented"),
    pytest.param(valid_file(50).replace(b'"f1"', b'"a:b},{\\"x\\": 1}"'), id="cut-bait"),
    pytest.param(valid_file(50).replace(b'"f1"', b'"a\\u003ab"'), id="escaped-colon"),
    pytest.param(valid_file(50).replace(b'"f1"', b'"\xc3\xa9\xe4\xb8\xad"'), id="utf8-across"),
    pytest.param(b"\xef\xbb\xbf" + valid_file(5), id="bom"),
    pytest.param(b'{"app_path": "/a", "findings": []}', id="empty"),
])
@pytest.mark.parametrize("piece", [1, 2, 7, 64, 1 << 20])
def test_valid_files_are_read_in_pieces(data, piece):
    got = same_or_unsettled(data, piece)
    assert got is not None, "a valid file was left to the whole-text check"


def test_repeated_texts_are_kept_once():
    got = streamed(valid_file(30), 16)
    files = got.columns[1]
    assert len(files) == 30 and len({id(f) for f in files}) == 3


@pytest.mark.parametrize("edit, message", [
    (lambda d: d[:-40], "invalid JSON at line 1"),
    (lambda d: d.replace(b'"f40"', b'"f40", "dep_func_name": "g"'), "appears twice"),
    (lambda d: d.replace(b'"compatible": -1', b'"compatible": 7', 1),
     "findings[2].compatible: must be 1, 0 or -1, not 7"),
    (lambda d: d.replace(b'"f41"', b'"\xff"'), "not UTF-8 text (byte"),
])
def test_problems_late_in_a_file_are_reported_as_before(run, db, tmp_path, edit, message):
    path = tmp_path / "bad.json"
    path.write_bytes(edit(valid_file(60)))
    code, out, err = run("--db", db, "record", str(path))
    assert (code, out) == (2, "")
    assert message in err and err.endswith("nothing was saved\n")


def test_a_streamed_file_is_stored_as_the_whole_text_check_stores_it(run, tmp_path):
    path = tmp_path / "a.json"
    path.write_bytes(valid_file(40, indent=1))
    streamed_db, whole_db = str(tmp_path / "s.db"), str(tmp_path / "w.db")
    code, out, _ = run("--db", streamed_db, "record", str(path))
    assert (code, out) == (0, "written: /opt/a (status -1, 40 findings in 3 files)\n")
    assert run("--db", whole_db, "record", "-", stdin=path.read_text())[1] == out

    def stored(db):
        form = json.loads(run("--db", db, "show", "--json", "/opt/a")[1])["record"]
        return {k: v for k, v in form.items() if not k.endswith("_time")}

    assert stored(streamed_db) == stored(whole_db)


def test_a_record_again_is_decided_without_loading_the_stored_form(run, tmp_path, monkeypatch):
    # The stored form is as large as the record: the latest status comes from the listing.
    db = str(tmp_path / "s.db")
    path = tmp_path / "a.json"
    path.write_bytes(valid_file(6))
    assert run("--db", db, "record", str(path))[1].startswith("written: /opt/a")

    def no_form(self, app_path):
        raise AssertionError("the stored form was loaded")

    monkeypatch.setattr(sqlitedb.SQLiteDB, "get", no_form)
    assert run("--db", db, "record", str(path))[1].startswith("unchanged: /opt/a")
    path.write_bytes(valid_file(6).replace(b'"compatible": 0', b'"compatible": 1'))
    assert run("--db", db, "record", str(path))[1].startswith("written: /opt/a (status 1,")
