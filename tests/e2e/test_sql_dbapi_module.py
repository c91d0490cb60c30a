"""The Python DB-API side of SQL cells (`_tarvick_sql`), loaded from its
source the way the worker installs it, against real sqlite3 connections."""

import contextlib
import io
import pathlib
import sqlite3
import sys
import types

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "src" / "sql" / "_tarvick_sql.py"


class Resolution:
    """A stand-in for the private runtime's switch, with its signature (the
    operation and its arguments); counts its uses."""

    def __init__(self):
        self.entered = 0

    def without_automatic_resolution(self, operation, *arguments):
        self.entered += 1
        return operation(*arguments)


@pytest.fixture()
def module(monkeypatch):
    runtime = Resolution()
    private = types.ModuleType("_tarvick")
    private.without_automatic_resolution = runtime.without_automatic_resolution
    monkeypatch.setitem(sys.modules, "_tarvick", private)
    sql = types.ModuleType("_tarvick_sql")
    exec(compile(SOURCE.read_text(), "<_tarvick_sql>", "exec"), sql.__dict__)
    sql.runtime = runtime
    yield sql
    import builtins

    if hasattr(builtins, "tarvick_sql_connection"):
        del builtins.tarvick_sql_connection


def run(module, source):
    out = io.StringIO()
    err = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        provider = module.dispatch(source)
    return provider, out.getvalue(), err.getvalue()


def selected(module):
    con = sqlite3.connect(":memory:")
    module.tarvick_sql_connection(con)
    return con


def test_provider_follows_the_selection(module):
    assert run(module, "SELECT 1")[0] == module.PROVIDER_R
    con = selected(module)
    assert run(module, "SELECT 1")[0] == module.PROVIDER_HANDLED
    module.tarvick_sql_connection(None)
    # The next cell restores the managed DuckDB once, then R runs cells again.
    assert run(module, "SELECT 1") == (module.PROVIDER_MANAGED, "", "")
    assert run(module, "SELECT 1")[0] == module.PROVIDER_R
    module.tarvick_sql_connection(con)
    module.use_r()
    assert run(module, "SELECT 1")[0] == module.PROVIDER_R
    assert module.runtime.entered == 5


def test_builtin_and_refusal_keep_the_selection(module):
    import builtins

    assert builtins.tarvick_sql_connection is module.tarvick_sql_connection
    con = selected(module)
    with pytest.raises(TypeError) as refused:
        module.tarvick_sql_connection(object())
    assert str(refused.value) == "`connection` must provide a callable cursor() method or be None"
    assert module._connection is con


def test_reinstalling_keeps_the_selection(module):
    con = selected(module)
    exec(compile(SOURCE.read_text(), "<_tarvick_sql>", "exec"), module.__dict__)
    assert module._connection is con


@pytest.mark.parametrize(
    "setup, query, expected",
    [
        ([], "SELECT 1 AS a, 'x' AS b", "a | b\n--+----\n1 | 'x'\n"),
        (["CREATE TABLE t (v)"], "SELECT v FROM t", "v\n-\n[0 rows]\n"),
        ([], "CREATE TABLE u (v)", ""),
        ([], "SELECT NULL AS n, 'a' || char(10) || 'b' AS s", "n    | s\n-----+-------\nNULL | 'a\\nb'\n"),
        ([], "SELECT '\u6f22\u5b57' AS w, 1 AS n", "w      | n\n-------+--\n'\u6f22\u5b57' | 1\n"),
        ([], "SELECT * FROM nope", "Error: no such table: nope\n"),
    ],
)
def test_previews(module, setup, query, expected):
    con = selected(module)
    for statement in setup:
        con.execute(statement)
    assert run(module, query)[1] == expected


def test_rows_columns_and_truncation_notes(module):
    selected(module)
    columns = ", ".join(f"{i} AS c{i:02d}" for i in range(1, 14))
    out = run(module, f"WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 25) SELECT {columns} FROM r")[1]
    lines = out.splitlines()
    assert len(lines) == 2 + 20 + 2
    assert lines[-2:] == ["[additional rows omitted]", "[1 additional column omitted]"]
    assert "c13" not in lines[0]

    out = run(module, "SELECT printf('%.*c', 200, 'a') AS s")[1]
    lines = out.splitlines()
    assert lines[2] == "'" + "a" * 158 + "\u2026"
    assert lines[-1] == "[cell values truncated to 160 characters]"


@pytest.mark.parametrize("count, omitted", [(20, []), (21, ["[additional rows omitted]"])])
def test_the_rows_note_follows_only_a_result_longer_than_the_preview(module, count, omitted):
    # The preview shows 20 rows; a result of exactly 20 has nothing more.
    selected(module)
    out = run(module, f"WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < {count}) SELECT i FROM r")[1]
    assert out.splitlines() == ["i", "--", *(str(i) for i in range(1, 21)), *omitted]


def test_a_preview_over_the_budget_loses_rows_first(module):
    selected(module)
    wide = ", ".join(f"printf('%.*c', 150, 'x') AS c{i:02d}" for i in range(12))
    out = run(module, f"WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 21) SELECT {wide} FROM r")[1]
    assert len(out.encode()) <= 12 * 1024
    lines = out.splitlines()
    assert "[additional rows omitted]" in lines
    # Every column is still there: rows went first.
    assert "[additional" not in " ".join(line for line in lines if "column" in line)


class ClosingCursor:
    def __init__(self, fail_with=None):
        self.description = None
        self.closed = 0
        self.fail_with = fail_with

    def execute(self, source):
        if self.fail_with:
            raise self.fail_with
        return self

    def close(self):
        self.closed += 1


class CursorOnly:
    def __init__(self, cursor):
        self.made = cursor

    def cursor(self):
        return self.made


def test_a_failing_statement_still_closes_its_cursor_once(module):
    cursor = ClosingCursor(fail_with=ValueError("driver says no"))
    module.tarvick_sql_connection(CursorOnly(cursor))
    provider, out, _ = run(module, "SELECT 1")
    assert provider == module.PROVIDER_HANDLED
    assert out == "Error: driver says no\n"
    assert cursor.closed == 1


def test_an_interrupt_prints_its_traceback(module):
    cursor = ClosingCursor(fail_with=KeyboardInterrupt())
    module.tarvick_sql_connection(CursorOnly(cursor))
    provider, out, err = run(module, "SELECT 1")
    assert provider == module.PROVIDER_HANDLED
    assert out == ""
    assert "KeyboardInterrupt" in err
    assert cursor.closed == 1
