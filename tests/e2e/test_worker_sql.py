"""SQL cells in `tarvick worker`, driven over the sideband: the managed
in-memory DuckDB, R data frames seen by name, the bounded preview with its
notes, and other DBI connections selected from R."""

import os

import pytest

from conftest import r_worker, require
from sideband_driver import WorkerExited, output_of


def r_package_installed(name):
    return any(os.path.isdir(os.path.join(root, name))
               for root in ("/usr/local/lib/R/site-library", "/usr/lib/R/site-library", "/usr/lib/R/library"))


@pytest.fixture(scope="module")
def worker(tarvick, tmp_path_factory):
    for package in ("DBI", "duckdb", "nanoarrow", "pillar", "tibble", "RSQLite"):
        require(r_package_installed(package), f"the R package {package}")
    with r_worker(tarvick) as driver:
        yield driver


def sql(worker, source):
    messages = worker.cell(source, "sql")
    # One `completed`, which says where a cell that stopped early stopped.
    assert [m["kind"] for m in messages].count("completed") == 1, messages
    return output_of(messages), output_of(messages, "console_diagnostic")


def test_statements_without_results_print_nothing(worker):
    assert sql(worker, "CREATE TABLE t AS SELECT * FROM range(25) r(i)") == ("", "")
    assert sql(worker, "INSERT INTO t VALUES (100)") == ("", "")


def test_a_long_result_shows_twenty_rows_then_a_note(worker):
    sql(worker, "CREATE OR REPLACE TABLE rows25 AS SELECT * FROM range(25) r(i)")
    out, _ = sql(worker, "SELECT * FROM rows25 ORDER BY i")
    lines = out.rstrip("\n").split("\n")
    assert lines[-1] == "[additional rows omitted]"
    # Header, type line, twenty rows, the note.
    assert len(lines) == 23
    # Each row starts with its row number; 64-bit integers stay integers.
    assert lines[2].split() == ["1", "0"] and lines[21].split() == ["20", "19"]


def test_wide_results_and_long_values(worker):
    columns = ", ".join(f"{i} AS c{i:02d}" for i in range(1, 15))
    out, _ = sql(worker, f"SELECT {columns}")
    assert out.rstrip("\n").split("\n")[-1] == "[2 additional columns omitted]"
    assert "c12" in out and "c13" not in out

    out, _ = sql(worker, "SELECT repeat('a', 200) AS s")
    assert "a" * 159 + "\u2026" in out and "a" * 160 not in out
    assert out.rstrip("\n").split("\n")[-1] == "[cell values truncated to 160 characters]"

    out, _ = sql(worker, "SELECT 'x' || chr(10) || 'y' AS s")
    assert "x\\ny" in out


# Each value as DuckDB itself writes it: the preview's cells pass through an
# R data frame, which must not turn them into doubles or drop precision.
@pytest.mark.parametrize("expression, arrow_type, text", [
    ("42::INTEGER", "<int32>", "42"),
    ("9007199254740993::BIGINT", "<int64>", "9007199254740993"),
    ("(-9223372036854775808)::BIGINT", "<int64>", "-9223372036854775808"),
    ("18446744073709551615::UBIGINT", "<uint64>", "18446744073709551615"),
    ("(SELECT sum(i) FROM range(1, 4) r(i))", "<decimal128(38, 0)>", "6"),
    ("(SELECT sum(i::INTEGER) FROM range(1, 4) r(i))", "<decimal128(38, 0)>", "6"),
    ("170141183460469231731687303715884105727::HUGEINT", "<decimal128(38, 0)>",
     "170141183460469231731687303715884105727"),
    ("1.25::DECIMAL(10, 2)", "<decimal128(10, 2)>", "1.25"),
    ("(-12345678901234567890.123)::DECIMAL(38, 3)", "<decimal128(38, 3)>", "-12345678901234567890.123"),
    ("1.5::DOUBLE", "<double>", "1.5"),
    ("0.1::FLOAT", "<float>", "0.1"),
    ("DATE '2024-01-02'", "<date32>", "2024-01-02"),
    ("TIMESTAMP '2024-01-02 03:04:05.123457'", "<timestamp('us', '')>", "2024-01-02 03:04:05.123457"),
    ("TIMESTAMP '9999-12-31 23:59:59.999999'", "<timestamp('us', '')>", "9999-12-31 23:59:59.999999"),
    ("TIMESTAMPTZ '2024-01-02 03:04:05.5+00'", "<timestamp('us', 'UTC')>", "2024-01-02 03:04:05.5+00"),
    ("TIMESTAMP_NS '2024-01-02 03:04:05.123456789'", "<timestamp('ns', '')>", "2024-01-02 03:04:05.123456789"),
    ("TIME '12:34:56.5'", "<time64('us')>", "12:34:56.5"),
    ("'10:00:00.000000001'::TIME_NS", "<time64('ns')>", "10:00:00.000000001"),
    ("INTERVAL '-1 year 2 months -3 days -04:05:06.789'", "<interval_month_day_nano>",
     "-10 months -3 days -04:05:06.789"),
    ("NULL::INTEGER", "<int32>", "NULL"),
    ("NULL::BIGINT", "<int64>", "NULL"),
    ("NULL::DECIMAL(5, 2)", "<decimal128(5, 2)>", "NULL"),
    ("NULL::INTERVAL", "<interval_month_day_nano>", "NULL"),
    ("NULL::TIMESTAMP", "<timestamp('us', '')>", "NULL"),
    ("(SELECT list(i) FROM range(3) r(i))", "<list<l: int64>>", "[0, 1, 2]"),
    ("[9007199254740993::BIGINT, NULL]", "<list<l: int64>>", "[9007199254740993, NULL]"),
    ("NULL::BIGINT[]", "<list<l: int64>>", "NULL"),
    ("array_value(1::BIGINT, 2)", "<fixed_size_list(2)<: int64>>", "[1, 2]"),
    ("(SELECT {'s': sum(i), 'b': 9007199254740993::BIGINT, 'c': 'x'} FROM range(3) r(i))",
     "<struct<s: decimal128(38, 0), b: int64, c: string>>", "{'s': 3, 'b': 9007199254740993, 'c': x}"),
    ("map([1], [2.5::DECIMAL(3, 1)])", "<map<entries: struct<key: int32, value: decimal128(3, 1)>>>", "{1=2.5}"),
    ("[TIMESTAMP '2024-01-02 03:04:05.123456']", "<list<l: timestamp('us', '')>>", "['2024-01-02 03:04:05.123456']"),
])
def test_values_keep_duckdb_texts(worker, expression, arrow_type, text):
    out, _ = sql(worker, f"SELECT {expression} AS v")
    lines = out.split("\n")
    assert lines[1].strip() == arrow_type
    assert lines[2].rstrip().split(None, 1) == ["1", text]


# The preview writes the texts and lays out the table in R where that gives
# the bytes DuckDB's casts and pillar's layout give. Each case is shown both
# ways and must read the same; `direct` names the steps of the long way the
# case must not take (they are replaced by a failure while it runs again).
TEXTS, LAYOUT = "cell_texts", "pillar_lines"
BOTH = (TEXTS, LAYOUT)
PREVIEW_CASES = [
    ("SELECT 42 AS answer", BOTH),
    ("SELECT 42::INTEGER AS i, (-128)::TINYINT AS t, 32767::SMALLINT AS s, 255::UTINYINT AS ut, "
     "65535::USMALLINT AS us, (-2147483648)::INTEGER AS lo, NULL::INTEGER AS n", BOTH),
    ("SELECT 9007199254740993::BIGINT AS b, (-9223372036854775808)::BIGINT AS m, NULL::BIGINT AS n", BOTH),
    ("SELECT 9223372036854775807::UBIGINT AS fits, NULL::UBIGINT AS n", BOTH),
    ("SELECT 18446744073709551615::UBIGINT AS u", (LAYOUT,)),
    ("SELECT 4294967295::UINTEGER AS u", (LAYOUT,)),
    ("SELECT 1.25::DECIMAL(10, 2) AS a, (-0.5)::DECIMAL(4, 2) AS b, 1::DECIMAL(10, 2) AS c, "
     "(SELECT sum(i) FROM range(1, 4) r(i)) AS s, (-12345678901234567890.123)::DECIMAL(38, 3) AS w, "
     "NULL::DECIMAL(5, 2) AS n", BOTH),
    ("SELECT 0.5::DECIMAL(3, 3) AS d, NULL::DECIMAL(3, 3) AS n", (LAYOUT,)),
    ("SELECT 1.5::DOUBLE AS d, 'NaN'::DOUBLE AS nan, 'inf'::DOUBLE AS inf, '-inf'::DOUBLE AS ninf, "
     "NULL::DOUBLE AS n, 0.1::FLOAT AS f, 1e300 AS big, 100.0::DOUBLE AS whole", (LAYOUT,)),
    ("SELECT true AS a, false AS b, NULL::BOOLEAN AS c", BOTH),
    ("SELECT 'x' AS s, '' AS e, NULL::VARCHAR AS n, 'a\"b\\c' AS q, '''' AS sq, "
     "'x' || chr(10) || 'y' AS nl, 'tab' || chr(9) AS t, 'cr' || chr(13) AS cr", BOTH),
    ("SELECT 'h\u00e9llo \u65e5\u672c' AS u, '\U0001f600' AS e, 'e' || chr(769) || 'x' AS comb, "
     "'a' || chr(8203) || 'b' AS zw, '\u2764\ufe0f' AS vs, '\uff8a\uff9d' AS half, chr(127) AS del, "
     "chr(133) AS nel", BOTH),
    # Wide characters take two columns: 98 of them and the quotes fill 200.
    ("SELECT repeat('\u65e5', 98) AS u", BOTH),
    ("SELECT repeat('\u65e5', 99) AS u", (TEXTS,)),
    ("SELECT repeat('\u65e5', 170) AS u", (TEXTS,)),
    ("SELECT i, repeat('\u65e5', i::INTEGER) AS u FROM range(25) r(i)", BOTH),
    ("SELECT repeat('a', 200) AS s", BOTH),
    ("SELECT repeat('c', 159) AS c, repeat('d', 30) AS d", BOTH),
    ("SELECT repeat('a', 160) AS a, repeat('b', 161) AS b", (TEXTS,)),
    # The widest table laid out whole is 200 columns; one more is pillar's.
    ("SELECT repeat('a', 100) AS a, repeat('b', 93) AS b", BOTH),
    ("SELECT repeat('a', 100) AS a, repeat('b', 94) AS b", (TEXTS,)),
    ("SELECT DATE '2024-01-02' AS d, DATE '1000-01-01' AS lo, DATE '9999-12-31' AS hi, NULL::DATE AS n", BOTH),
    ("SELECT DATE '0999-12-31' AS d, DATE '-0044-03-15' AS bc, 'infinity'::DATE AS inf", (LAYOUT,)),
    ("SELECT t FROM (VALUES (TIMESTAMP '2024-01-02 03:04:05.123457'), (TIMESTAMP '2024-01-02 03:04:05.5'), "
     "(TIMESTAMP '2024-01-02 03:04:05'), (TIMESTAMP '1969-12-31 23:59:59.999999'), (TIMESTAMP '1970-01-01 00:00:00'), "
     "(TIMESTAMP '1969-12-31 23:59:59.000001'), (TIMESTAMP '1960-02-29 12:00:00.0001'), "
     "(TIMESTAMP '1000-01-01 00:00:00.000001'), (TIMESTAMP '9999-12-31 23:59:59.999999'), (NULL)) v(t)", BOTH),
    ("SELECT TIMESTAMP '1500-01-02 03:04:05' - to_microseconds(i * 77777777777) AS t FROM range(25) r(i)", BOTH),
    ("SELECT TIMESTAMP '0999-12-31 23:59:59' AS t", (LAYOUT,)),
    ("SELECT TIMESTAMPTZ '2024-01-02 03:04:05.5+00' AS tz, TIMESTAMP_NS '2024-01-02 03:04:05.123456789' AS ns, "
     "TIME '10:00:00' AS tm, INTERVAL '1 day' AS i", (LAYOUT,)),
    ("SELECT [1, 2] AS l, {'a': 1} AS s, 'a'::ENUM('a', 'b') AS e, 'ab'::BLOB AS bl, {'\u00e9': ['\u65e5']} AS u",
     (LAYOUT,)),
    # A type wider than the table is pillar's to lay out.
    ("SELECT {" + ", ".join(f"'{letter * 30}': {i}" for i, letter in enumerate("abcdefgh")) + "} AS s", ()),
    ("SELECT 'NULL' AS s, NULL::VARCHAR AS n, 1 AS x, NULL AS \"NULL\"", (LAYOUT,)),
    ('SELECT 1 AS "my col", 2 AS "if", 3 AS "TRUE", 4 AS "a.b", 5 AS "x`y", 6 AS "_x", 7 AS "...", '
     '8 AS "a", 9 AS "a"', BOTH),
    ('SELECT 1 AS "\u00e9", 2 AS "\u540d\u524d", 3 AS "my \u00e9"', BOTH),
    ("SELECT " + ", ".join(f"{i} AS c{i:02d}" for i in range(1, 15)), BOTH),
    ("SELECT i, 'row ' || i AS s, i % 3 = 0 AS b, DATE '2024-01-01' + i::INTEGER AS d FROM range(30) r(i)", BOTH),
    ("SELECT i FROM range(9) r(i)", BOTH),
    ("SELECT i FROM range(10) r(i)", BOTH),
    ("SELECT i FROM range(21) r(i)", BOTH),
    ("SELECT 1 AS a WHERE false", ()),
]


@pytest.fixture(scope="module")
def preview_worker(tarvick):
    for package in ("DBI", "duckdb", "nanoarrow", "pillar", "tibble", "RSQLite"):
        require(r_package_installed(package), f"the R package {package}")
    with r_worker(tarvick) as driver:
        yield driver


def r_quiet(worker, source):
    messages = worker.cell(source)
    assert output_of(messages, "console_diagnostic") == "", source


BRIDGE = "environment(sql_connection)"


def both_ways(worker, source, direct):
    """The preview of `source` the long way and the direct way, then the
    direct way once more with the steps in `direct` failing if taken."""
    r_quiet(worker, f"{BRIDGE}$direct_preview <- FALSE")
    long_way = sql(worker, source)
    r_quiet(worker, f"{BRIDGE}$direct_preview <- TRUE")
    direct_way = sql(worker, source)
    if not direct:
        return long_way, direct_way, direct_way
    steps = ", ".join(f"'{step}'" for step in direct)
    r_quiet(worker, f"local({{ bridge <- {BRIDGE}; bridge$kept <- mget(c({steps}), bridge); "
                    "for (step in names(bridge$kept)) "
                    "assign(step, function(...) stop('the preview took the long way'), envir = bridge) })")
    try:
        without_long_way = sql(worker, source)
    finally:
        r_quiet(worker, f"local({{ bridge <- {BRIDGE}; list2env(bridge$kept, bridge); rm('kept', envir = bridge) }})")
    return long_way, direct_way, without_long_way


@pytest.mark.parametrize("source, direct", PREVIEW_CASES)
def test_the_direct_preview_reads_as_the_long_way(preview_worker, source, direct):
    long_way, direct_way, without_long_way = both_ways(preview_worker, source, direct)
    assert long_way[1] == "" and long_way[0] != ""
    assert direct_way == long_way
    assert without_long_way == long_way


def test_another_connection_direct_preview_reads_as_the_long_way(preview_worker):
    r_quiet(preview_worker, "other <- DBI::dbConnect(RSQLite::SQLite(), ':memory:'); "
                            "invisible(tarvick_sql_connection(other))")
    try:
        for source, direct in [("SELECT 1 AS i, 'x' AS s, NULL AS n", BOTH), ("SELECT 2.5 AS d", (LAYOUT,))]:
            long_way, direct_way, without_long_way = both_ways(preview_worker, source, direct)
            assert long_way[1] == "" and long_way[0] != "", source
            assert direct_way == long_way and without_long_way == long_way, source
    finally:
        r_quiet(preview_worker, "invisible(tarvick_sql_connection(NULL)); DBI::dbDisconnect(other)")


def test_r_data_frames_are_seen_by_name_and_r_sees_the_tables(worker):
    worker.cell("df <- data.frame(a = 1:3)")
    out, _ = sql(worker, "SELECT sum(a) AS s FROM df")
    assert out.split("\n")[2].split()[-1] == "6"
    sql(worker, "CREATE OR REPLACE TABLE counted AS SELECT * FROM range(25) r(i)")
    messages = worker.cell("cat(DBI::dbGetQuery(sql_connection(), 'SELECT count(*) AS n FROM counted')$n)")
    assert output_of(messages) == "25"


def test_errors_are_printed_and_the_cell_completes(worker):
    out, _ = sql(worker, "SELECT * FROM no_such_table")
    assert out.startswith("Error: ")
    assert "no_such_table" in out
    assert sql(worker, "SELECT 1\u0000") == ("", "Error: SQL source cannot contain NUL\n")


def test_an_interrupted_duckdb_query_says_so_and_the_next_cell_runs(worker):
    # DuckDB finishes the running query; R then acts on the interrupt, and the
    # cell says it was interrupted, as an R cell does.
    import time

    worker.evaluate("SELECT count(*) FROM range(10000000000)", "sql")
    time.sleep(0.3)
    worker.interrupt()
    messages = worker.until("completed", timeout=60)
    assert (output_of(messages), output_of(messages, "console_diagnostic")) == ("", "\nInterrupted\n")
    assert sql(worker, "SELECT 7 AS n")[0].endswith("1       7\n")


def test_a_table_named_like_the_preview_relation_is_left_alone(tarvick):
    require(r_package_installed("duckdb"), "the R package duckdb")
    with r_worker(tarvick) as driver:
        # The first SQL cell is the bridge's evaluation e1, the second e2.
        sql(driver, 'CREATE TABLE "__TARVICK_PREVIEW_E2" AS SELECT 1 AS x')
        out, _ = sql(driver, "SELECT 42 AS answer")
        assert out.split("\n")[2].split()[-1] == "42"
        messages = driver.cell("cat(DBI::dbGetQuery(sql_connection(), "
                               "'SELECT x FROM \"__TARVICK_PREVIEW_E2\"')$x, "
                               "nrow(DBI::dbGetQuery(sql_connection(), \"SELECT * FROM information_schema.tables "
                               "WHERE table_name ILIKE '__tarvick_preview_e2_%'\")))")
        assert output_of(messages) == "1 0"


def test_other_dbi_connections_from_r(worker):
    messages = worker.cell("tarvick_sql_connection(42)")
    assert "`connection` must be a valid DBIConnection or NULL" in output_of(messages, "console_diagnostic")

    worker.cell("lite <- DBI::dbConnect(RSQLite::SQLite(), ':memory:'); "
                "DBI::dbExecute(lite, 'CREATE TABLE only_here (v INTEGER)'); "
                "DBI::dbExecute(lite, 'INSERT INTO only_here VALUES (7)'); "
                "invisible(tarvick_sql_connection(lite))")
    out, _ = sql(worker, "SELECT v FROM only_here")
    assert out.split("\n")[2].split()[-1] == "7"

    worker.cell("DBI::dbDisconnect(lite)")
    out, _ = sql(worker, "SELECT 1")
    assert out == ("Error: The selected SQL connection is no longer valid; "
                   "call tarvick_sql_connection(NULL) to restore DuckDB\n")
    worker.cell("invisible(tarvick_sql_connection(NULL))")
    out, _ = sql(worker, "SELECT 5 AS five")
    assert "5" in out.split("\n")[2]


def spill_files(directory):
    return sorted(name for name in os.listdir(directory) if name.endswith(".tmp")) if os.path.isdir(directory) else []


def test_spilled_results_leave_nothing_behind(tarvick):
    require(r_package_installed("duckdb"), "the R package duckdb")
    from sideband_driver import start_worker

    driver = start_worker(tarvick)
    try:
        temp = output_of(driver.cell("cat(tempdir())"))
        spill = os.path.join(temp, "tarvick-duckdb", "spill")
        sql(driver, "SET memory_limit = '32MB'")
        sql(driver, "SET threads = 1")
        query = "SELECT i, md5(i::VARCHAR) AS h FROM range(3000000) r(i) ORDER BY h"
        # A sort larger than the memory limit spills into the session's
        # directory while its result is open, and the files go with it.
        messages = driver.cell(
            f"result <- DBI::dbSendQueryArrow(sql_connection(), '{query}'); "
            f"invisible(DBI::dbFetchArrowChunk(result, chunk_size = 1)); "
            f"cat(length(list.files('{spill}', pattern = '[.]tmp$')) > 0); DBI::dbClearResult(result); "
            f"cat('', length(list.files('{spill}', pattern = '[.]tmp$')))", timeout=300)
        assert output_of(messages) == "TRUE 0", output_of(messages, "console_diagnostic")
        # A SQL cell that spills previews its first rows and leaves no files.
        messages = driver.cell(query, "sql", timeout=300)
        lines = output_of(messages).split("\n")
        assert lines[-2] == "[additional rows omitted]" and len(lines) == 24
        assert spill_files(spill) == []
        # A table evicted from memory keeps its blocks there until the end.
        sql(driver, "CREATE TABLE kept AS SELECT i, md5(i::VARCHAR) AS h FROM range(3000000) r(i)")
        assert spill_files(spill) != []
    finally:
        driver.finish()
    assert not os.path.exists(temp)


def test_duckdb_files_live_under_the_session_temporary_directory(tarvick):
    require(r_package_installed("duckdb"), "the R package duckdb")
    from sideband_driver import start_worker

    driver = start_worker(tarvick)
    try:
        temp = output_of(driver.cell("cat(tempdir())"))
        sql(driver, "CREATE TABLE kept AS SELECT range AS i FROM range(1000)")
        messages = driver.cell("cat(DBI::dbGetQuery(sql_connection(), \"SELECT current_setting('temp_directory') AS d\")$d)")
        assert output_of(messages).startswith(os.path.join(temp, "tarvick-duckdb"))
    finally:
        driver.finish()
    assert not os.path.exists(temp)


# Python DB-API connections: the user selects one from a Python cell and the
# next SQL cells run on it, in Python.

def python_env():
    import test_worker_python

    return test_worker_python.python_env()


@pytest.fixture
def python_worker(tarvick):
    require(r_package_installed("duckdb"), "the R package duckdb")
    with r_worker(tarvick, env=python_env()) as driver:
        yield driver


def py(worker, source):
    messages = worker.cell(source, "python")
    assert [m["kind"] for m in messages].count("completed") == 1, messages
    return output_of(messages), output_of(messages, "console_diagnostic")


def test_a_python_connection_runs_the_sql_cells(python_worker):
    selected = py(python_worker, "import sqlite3; con = sqlite3.connect(':memory:'); tarvick_sql_connection(con)")
    assert selected == ("", "")
    assert sql(python_worker, "SELECT 1 AS a, 'x' AS b") == ("a | b\n--+----\n1 | 'x'\n", "")
    assert sql(python_worker, "SELECT * FROM nope") == ("Error: no such table: nope\n", "")
    assert sql(python_worker, "SELECT 1\u0000") == ("", "Error: SQL source cannot contain NUL\n")
    assert sql(python_worker, "CREATE TABLE kept (v INTEGER)") == ("", "")
    assert sql(python_worker, "INSERT INTO kept VALUES (7), (NULL)") == ("", "")
    # The table lives in the Python connection, not in DuckDB.
    assert py(python_worker, "print(con.execute('SELECT count(*) FROM kept').fetchone()[0])") == ("2\n", "")
    assert sql(python_worker, "SELECT v FROM kept ORDER BY v") == ("v\n----\nNULL\n7\n", "")
    columns = ", ".join(f"{i} AS c{i:02d}" for i in range(1, 14))
    out, _ = sql(python_worker, f"SELECT {columns}")
    assert out.split("\n")[0].split(" | ")[-1] == "c12"
    assert out.endswith("\n[1 additional column omitted]\n")


def test_an_interrupted_python_query_completes_the_cell(python_worker, tmp_path):
    import time

    # The progress handler runs Python code inside the query, where the
    # interrupt lands (it also marks that the query runs); sqlite3 then
    # abandons the statement.
    running = tmp_path / "running"
    py(python_worker, "import pathlib, sqlite3, time; con = sqlite3.connect(':memory:'); "
                      f"con.set_progress_handler(lambda: pathlib.Path({str(running)!r}).touch() or time.sleep(0.0005), "
                      "1000); tarvick_sql_connection(con)")
    python_worker.evaluate("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
                           "SELECT count(*) FROM c", "sql")
    deadline = time.monotonic() + 60
    while not running.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    python_worker.interrupt()
    messages = python_worker.until("completed", timeout=60)
    assert output_of(messages) == "Error: interrupted\n"
    assert sql(python_worker, "SELECT 7 AS n") == ("n\n-\n7\n", "")


def test_a_refused_python_connection_keeps_the_selection(python_worker):
    py(python_worker, "import sqlite3; con = sqlite3.connect(':memory:'); tarvick_sql_connection(con)")
    out, err = py(python_worker, "tarvick_sql_connection(object())")
    assert out == ""
    assert err.endswith("TypeError: `connection` must provide a callable cursor() method or be None\n")
    assert sql(python_worker, "SELECT sqlite_version() IS NOT NULL AS lite") == ("lite\n----\n1\n", "")


def duckdb_answer(out):
    # DuckDB's preview through R: names, types, then numbered rows.
    lines = out.split("\n")
    return lines[1].strip(), lines[2].split()[-1]


def test_deselecting_in_python_returns_to_the_managed_duckdb(python_worker):
    # An R selection first: deselecting in Python restores DuckDB, not it.
    python_worker.cell("lite <- DBI::dbConnect(RSQLite::SQLite(), ':memory:'); "
                       "invisible(tarvick_sql_connection(lite))")
    py(python_worker, "import sqlite3; con = sqlite3.connect(':memory:'); tarvick_sql_connection(con)")
    assert sql(python_worker, "SELECT 5 AS n") == ("n\n-\n5\n", "")
    py(python_worker, "tarvick_sql_connection(None)")
    out, _ = sql(python_worker, "SELECT 42::INTEGER AS n")
    assert duckdb_answer(out) == ("<int32>", "42")
    # The restore is asked for once; later cells stay on DuckDB.
    out, _ = sql(python_worker, "SELECT 43::INTEGER AS n")
    assert duckdb_answer(out) == ("<int32>", "43")


def test_an_r_selection_drops_the_python_connection(python_worker):
    py(python_worker, "import sqlite3; con = sqlite3.connect(':memory:'); tarvick_sql_connection(con)")
    python_worker.cell("invisible(tarvick_sql_connection(NULL))")
    out, _ = sql(python_worker, "SELECT 44::INTEGER AS n")
    assert duckdb_answer(out) == ("<int32>", "44")


def test_installing_the_runtime_again_keeps_the_python_connection(python_worker):
    py(python_worker, "import sqlite3; con = sqlite3.connect(':memory:'); tarvick_sql_connection(con)")
    messages = python_worker.cell(".Call('tarvick_install_python_runtime', reticulate::py_config()$libpython)")
    assert output_of(messages, "console_diagnostic") == ""
    assert sql(python_worker, "SELECT 6 AS n") == ("n\n-\n6\n", "")


@pytest.mark.parametrize("replacement, printed", [
    ("lambda source: 7", False),
    ("lambda source: 'two'", True),
])
def test_an_invalid_provider_ends_the_worker(python_worker, replacement, printed):
    py(python_worker, f"import _tarvick_sql; _tarvick_sql.dispatch = {replacement}")
    python_worker.evaluate("SELECT 1", "sql")
    seen = []
    with pytest.raises(WorkerExited):
        while True:
            seen.append(python_worker.read(60))
    assert "completed" not in [m["kind"] for m in seen]
    # A failed conversion shows Python's own error first.
    assert ("TypeError" in output_of(seen, "console_diagnostic")) == printed
    code, _, err = python_worker.finish()
    assert code == 1
    assert err == "Python SQL dispatch returned an invalid provider\n"
