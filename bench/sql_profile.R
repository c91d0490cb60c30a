# Where a SQL cell's time goes: each step of the preview of
# `SELECT 42 AS answer` timed on its own in a plain R process, with the SQL
# bridge's own functions (src/sql/sql.R), beside `DBI::dbGetQuery`. The
# steps are timed in turns, so they see the same load.
#
#     Rscript bench/sql_profile.R [rounds]
local({
  arguments <- commandArgs(trailingOnly = TRUE)
  rounds <- if (length(arguments) > 0L) as.integer(arguments[[1L]]) else 500L
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  root <- if (length(file) == 1L) dirname(dirname(normalizePath(file))) else "."
  bridge <- eval(parse(file.path(root, "src", "sql", "sql.R")))
  bridge$source <- "SELECT 42 AS answer"
  connection <- bridge$managed()
  plain <- DBI::dbConnect(suppressMessages(duckdb::duckdb()))

  preview <- bridge$fetch_managed()
  preview$children <- preview$schema$children
  preview$names <- names(preview$children)
  preview$types <- vapply(preview$children, bridge$type_text, character(1))
  texts <- bridge$direct_texts(preview, 1L, 1L)
  quiet <- function(f) function() utils::capture.output(f())
  whole_cell <- function(direct) {
    quiet(function() {
      bridge$direct_preview <- direct
      on.exit(bridge$direct_preview <- TRUE)
      bridge$evaluate("e1")
    })
  }
  steps <- list(
    "DBI::dbGetQuery on a plain duckdb connection" = function() DBI::dbGetQuery(plain, "SELECT 42 AS answer"),
    "the whole cell, the long way" = whole_cell(FALSE),
    "the whole cell, texts and table written in R" = whole_cell(TRUE),
    "  the query, its first batch as a data frame" = function() bridge$fetch_managed(),
    "  the texts cast in DuckDB (all of the next three)" = function() {
      bridge$cell_texts(preview$rows, preview$rebuilds, 1L, 1L, "e1")
    },
    "    the catalogue check for the relation's name" = function() bridge$preview_relation(connection, "e1"),
    "    registering and dropping the fetched rows" = function() {
      duckdb::duckdb_register(connection, "profile_rows", preview$rows)
      duckdb::duckdb_unregister(connection, "profile_rows")
    },
    "    the query of the texts" = function() {
      DBI::dbGetQuery(connection, 'SELECT CAST("answer" AS VARCHAR) AS column_01 FROM (SELECT 42 AS answer)')
    },
    "  the table laid out by pillar" = function() bridge$pillar_lines(preview, texts, 1L, 1L),
    "  the texts written in R" = function() bridge$direct_texts(preview, 1L, 1L),
    "  the table laid out in R" = function() bridge$direct_lines(preview, texts, 1L, 1L)
  )
  times <- matrix(0, rounds, length(steps))
  for (round in seq_len(rounds)) {
    for (i in seq_along(steps)) {
      began <- Sys.time()
      steps[[i]]()
      times[round, i] <- as.numeric(Sys.time() - began, units = "secs")
    }
  }
  cat(sprintf("%-52s %8s %8s\n", "step", "p50 ms", "p90 ms"))
  for (i in seq_along(steps)) {
    cat(sprintf("%-52s %8.3f %8.3f\n", names(steps)[[i]], stats::median(times[, i]) * 1e3,
                stats::quantile(times[, i], 0.9, names = FALSE) * 1e3))
  }
  DBI::dbDisconnect(plain, shutdown = TRUE)
})
