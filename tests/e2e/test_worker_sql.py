"""SQL cells in `tarvick worker`, driven over the sideband: the managed
in-memory DuckDB, R data frames seen by name, the bounded preview with its
notes, and other DBI connections selected from R."""

import os

import pytest

from conftest import r_worker, require
from sideband_driver import output_of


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
    assert [m for m in messages if m["kind"] == "completed"] == [{"kind": "completed"}]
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


def test_r_data_frames_are_seen_by_name_and_r_sees_the_tables(worker):
    worker.cell("df <- data.frame(a = 1:3)")
    out, _ = sql(worker, "SELECT sum(a) AS s FROM df")
    assert float(out.split("\n")[2].split()[-1]) == 6
    sql(worker, "CREATE OR REPLACE TABLE counted AS SELECT * FROM range(25) r(i)")
    messages = worker.cell("cat(DBI::dbGetQuery(sql_connection(), 'SELECT count(*) AS n FROM counted')$n)")
    assert output_of(messages) == "25"


def test_errors_are_printed_and_the_cell_completes(worker):
    out, _ = sql(worker, "SELECT * FROM no_such_table")
    assert out.startswith("Error: ")
    assert "no_such_table" in out
    assert sql(worker, "SELECT 1\u0000") == ("", "Error: SQL source cannot contain NUL\n")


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
