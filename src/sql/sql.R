# The R side of SQL cells: the managed in-memory DuckDB connection, the
# connection the user selected, and the bounded preview a SQL cell prints.
# The value of this file is the bridge's environment; the worker calls
# `evaluate` with the cell's SQL in `source`.
local({
  managed_connection <- NULL
  selected_connection <- NULL
  source <- NULL
  printer_ready <- FALSE
  preview_rows <- 20L
  preview_columns <- 12L
  cell_width <- 160L
  preview_width <- 200L
  response_bytes <- 12L * 1024L
  # Whether the preview may write the texts and lay out the table in R
  # where that gives the same bytes as DuckDB's casts and pillar's layout
  # (FALSE always takes the long way, to compare the two).
  direct_preview <- TRUE
  interrupted <- FALSE
  bridge <- environment()

  storage_directory <- function() file.path(tempdir(), "tarvick-duckdb")

  managed <- function() {
    if (is.null(managed_connection)) {
      storage <- storage_directory()
      # DuckDB makes only the last step of its spill and secret directories,
      # so their parent must exist before a query spills or a secret is kept.
      dir.create(storage, recursive = TRUE, showWarnings = FALSE, mode = "0700")
      driver <- duckdb::duckdb(
        dbdir = ":memory:",
        config = list(
          extension_directory = "",
          secret_directory = file.path(storage, "stored-secrets"),
          temp_directory = file.path(storage, "spill")
        ),
        environment_scan = TRUE
      )
      connection <- DBI::dbConnect(driver)
      DBI::dbExecute(connection, "SET enable_progress_bar = false")
      managed_connection <<- connection
    }
    managed_connection
  }

  is_valid <- function(connection) {
    isTRUE(tryCatch(DBI::dbIsValid(connection), error = function(e) FALSE))
  }

  sql_connection <- function() {
    if (is.null(selected_connection)) managed() else selected_connection
  }

  tarvick_sql_connection <- function(connection) {
    if (is.null(connection)) {
      chosen <- NULL
      managed()
    } else {
      if (!inherits(connection, "DBIConnection") || !is_valid(connection)) {
        stop("`connection` must be a valid DBIConnection or NULL", call. = FALSE)
      }
      chosen <- connection
    }
    .Call("tarvick_sql_use_r")
    selected_connection <<- chosen
    invisible(sql_connection())
  }

  restore_managed_connection <- function() {
    selected_connection <<- NULL
    1L
  }

  # The managed connection's query goes out from a function whose enclosure
  # is the global environment, so that DuckDB's scan of the calling
  # environments finds the user's data frames by name.
  send_managed_query <- eval(
    bquote(function() DBI::dbSendQueryArrow(.(bridge)$sql_connection(), .(bridge)$source)),
    globalenv()
  )

  # How a column reaches DuckDB through an R data frame with its text intact.
  # R has no exact type for some Arrow storage: those columns are read as a
  # storage-compatible type (`read_as`), converted (`to`, NULL for
  # nanoarrow's own choice), and `rebuild`, an SQL template in which `{x}`
  # stands for the registered column, turns them back into the value DuckDB
  # printed. Decimals (integer sums among them) and 64-bit integers travel as
  # their exact text, never through a double.
  fill <- function(template, x) gsub("{x}", x, template, fixed = TRUE)
  signed32 <- function(bits) {
    fill("CAST(CASE WHEN {x} >= 2147483648 THEN {x} - 4294967296 ELSE {x} END AS INTEGER)", bits)
  }
  # A month-day-nanosecond interval read as a 128-bit decimal: the low 32
  # bits are the months, the next 32 the days, the high 64 the nanoseconds.
  interval_rebuild <- local({
    value <- "CAST({x} AS HUGEINT)"
    paste0(
      "to_months(", signed32(paste0("(", value, " & 4294967295)")), ") + ",
      "to_days(", signed32(paste0("((", value, " >> 32) & 4294967295)")), ") + ",
      "to_microseconds(CAST((", value, " >> 64) // 1000 AS BIGINT))"
    )
  })
  time_rebuild <- function(interval) paste0("CAST(TIME '00:00:00' + ", interval, " AS TIME)")

  # Inside nested values (lists, structs, maps) 64-bit integers and decimals
  # travel as text and the whole value is cast back to its DuckDB type.
  nested_ptype <- function(schema) {
    format <- schema$format
    children <- schema$children
    if (format %in% c("l", "u", "U") || startsWith(format, "d:")) return(character())
    if (format %in% c("+l", "+L", "+m") || startsWith(format, "+w:")) {
      return(vctrs::list_of(.ptype = nested_ptype(children[[1L]])))
    }
    if (format == "+s") {
      return(structure(lapply(children, nested_ptype), names = names(children), class = "data.frame",
                       row.names = integer()))
    }
    nanoarrow::infer_nanoarrow_ptype(schema)
  }
  leaf_types <- c(
    c = "TINYINT", C = "UTINYINT", s = "SMALLINT", S = "USMALLINT", i = "INTEGER", I = "UINTEGER",
    l = "BIGINT", L = "UBIGINT", f = "FLOAT", g = "DOUBLE", b = "BOOLEAN", u = "VARCHAR", U = "VARCHAR",
    vu = "VARCHAR", z = "BLOB", Z = "BLOB", tdD = "DATE", "tsu:" = "TIMESTAMP", ttu = "TIME"
  )
  # The DuckDB type of an Arrow type it exports, or NULL for one this does
  # not know (the column then goes as nanoarrow converts it).
  duckdb_type <- function(schema) {
    format <- schema$format
    children <- schema$children
    inner <- function(i) duckdb_type(children[[i]])
    if (!is.na(leaf_types[format])) return(unname(leaf_types[format]))
    if (startsWith(format, "tsu:")) return("TIMESTAMPTZ")
    if (startsWith(format, "d:")) {
      digits <- strsplit(substring(format, 3L), ",", fixed = TRUE)[[1L]]
      return(sprintf("DECIMAL(%s, %s)", digits[[1L]], digits[[2L]]))
    }
    if (format %in% c("+l", "+L")) return(if (is.null(inner(1L))) NULL else paste0(inner(1L), "[]"))
    if (startsWith(format, "+w:")) return(if (is.null(inner(1L))) NULL else sprintf("%s[%s]", inner(1L), substring(format, 4L)))
    if (format == "+s") {
      fields <- lapply(seq_along(children), inner)
      if (length(fields) == 0L || any(vapply(fields, is.null, logical(1)))) return(NULL)
      quoted <- paste0('"', gsub('"', '""', names(children), fixed = TRUE), '"')
      return(sprintf("STRUCT(%s)", paste(quoted, unlist(fields), collapse = ", ")))
    }
    NULL
  }
  column_road <- function(schema) {
    format <- schema$format
    if (startsWith(format, "+")) {
      # A map arrives as a list of key-value structs, which DuckDB turns
      # back into a map from its entries.
      map <- format == "+m"
      type <- duckdb_type(if (map) schema$children[[1L]] else schema)
      if (is.null(type)) return(list())
      rebuild <- if (map) paste0("map_from_entries(CAST({x} AS ", type, "[]))") else paste0("CAST({x} AS ", type, ")")
      return(list(to = nested_ptype(schema), rebuild = rebuild))
    }
    exact64 <- function(rebuild = "{x}", as = "BIGINT") {
      list(read_as = nanoarrow::na_int64(), to = character(), rebuild = fill(rebuild, paste0("CAST({x} AS ", as, ")")))
    }
    if (startsWith(format, "d:")) return(list(to = character()))
    # Microsecond timestamps (DuckDB's own): exact past what a double holds.
    # One with a time zone counts from the UTC epoch; its text carries the
    # offset so the cast needs no time-zone extension.
    if (startsWith(format, "tsu:")) {
      rebuild <- if (identical(format, "tsu:")) {
        "make_timestamp({x})"
      } else {
        "CAST(CAST(make_timestamp({x}) AS VARCHAR) || '+00' AS TIMESTAMPTZ)"
      }
      return(exact64(rebuild))
    }
    switch(format,
      l = exact64(),
      L = exact64("CAST({x} + CASE WHEN {x} < 0 THEN 18446744073709551616 ELSE 0 END AS UBIGINT)", "HUGEINT"),
      f = list(rebuild = "CAST({x} AS FLOAT)"),
      tts = list(read_as = nanoarrow::na_int32(), to = integer(), rebuild = time_rebuild("to_seconds({x})")),
      ttm = list(read_as = nanoarrow::na_int32(), to = integer(), rebuild = time_rebuild("to_milliseconds({x})")),
      ttu = exact64(time_rebuild("to_microseconds({x})")),
      ttn = exact64(paste0(
        "CAST(CAST(", time_rebuild("to_seconds({x} // 1000000000)"), " AS VARCHAR) || '.' || ",
        "lpad(CAST(mod({x}, 1000000000) AS VARCHAR), 9, '0') AS TIME_NS)"
      )),
      "tsn:" = exact64("make_timestamp_ns({x})"),
      tin = list(read_as = nanoarrow::na_decimal128(38L, 0L), to = character(), rebuild = interval_rebuild),
      list()
    )
  }

  # A batch as a data frame and each column's rebuild template. The batch
  # is converted whole, under a schema in which each column is read as its
  # storage-compatible type.
  as_frame <- function(array, schema) {
    children <- schema$children
    roads <- lapply(children, column_road)
    read <- lapply(seq_along(children), function(i) {
      if (is.null(roads[[i]]$read_as)) children[[i]] else roads[[i]]$read_as
    })
    names(read) <- names(children)
    ptype <- lapply(seq_along(children), function(i) {
      if (is.null(roads[[i]]$to)) nanoarrow::infer_nanoarrow_ptype(read[[i]]) else roads[[i]]$to
    })
    ptype <- structure(ptype, names = names(children), class = "data.frame", row.names = integer())
    nanoarrow::nanoarrow_array_set_schema(array, nanoarrow::na_struct(read))
    frame <- nanoarrow::convert_array(array, to = ptype)
    rebuilds <- vapply(roads, function(road) if (is.null(road$rebuild)) "{x}" else road$rebuild, character(1))
    list(rows = frame, rebuilds = rebuilds)
  }

  no_rows <- function(schema) {
    list(rows = structure(list(), class = "data.frame", row.names = integer()),
         rebuilds = rep("{x}", length(schema$children)))
  }

  # A result set's first rows: `NULL` when the statement returns none, else a
  # list with the nanoarrow schema and at most `preview_rows + 1` rows as a
  # data frame. The result is cleared in every case.
  fetch_preview <- function(result) {
    on.exit(DBI::dbClearResult(result), add = TRUE)
    columns <- DBI::dbColumnInfo(result)
    if (NROW(columns) == 0L) return(NULL)
    rows <- DBI::dbFetch(result, n = preview_rows + 1L)
    if (NCOL(rows) == 0L) return(NULL)
    list(schema = nanoarrow::infer_nanoarrow_schema(rows), rows = rows, rebuilds = rep("{x}", NCOL(rows)))
  }

  fetch_managed <- function() {
    result <- send_managed_query()
    on.exit(DBI::dbClearResult(result), add = TRUE)
    return_type <- tryCatch(result@stmt_lst$return_type, error = function(e) "QUERY_RESULT")
    if (!identical(return_type, "QUERY_RESULT")) return(NULL)
    # Chunks of the preview's size: only the rows shown (and one more, to
    # know that more exist) are computed and fetched.
    stream <- DBI::dbFetchArrow(result, chunk_size = preview_rows + 1L)
    on.exit(stream$release(), add = TRUE, after = FALSE)
    schema <- stream$get_schema()
    batch <- stream$get_next()
    fetched <- if (is.null(batch)) no_rows(schema) else as_frame(batch, schema)
    if (NROW(fetched$rows) == 0L) fetched <- no_rows(schema)
    rows <- fetched$rows
    if (NROW(rows) > preview_rows + 1L) rows <- rows[seq_len(preview_rows + 1L), , drop = FALSE]
    list(schema = schema, rows = rows, rebuilds = fetched$rebuilds)
  }

  fetch_other <- function(connection) {
    fetch_preview(DBI::dbSendQuery(connection, source))
  }

  type_text <- function(schema) {
    text <- format(schema)
    text <- sub("^<nanoarrow_schema ", "", text)
    sub(">$", "", text)
  }

  quote_name <- function(connection, name) as.character(DBI::dbQuoteIdentifier(connection, name))

  relation_taken <- function(connection, name) {
    taken <- DBI::dbGetQuery(
      connection,
      "SELECT table_name FROM information_schema.tables"
    )$table_name
    registered <- tryCatch(duckdb::duckdb_list_arrow(connection), error = function(e) character())
    tolower(name) %in% tolower(c(taken, registered))
  }

  preview_relation <- function(connection, id) {
    base <- paste0("__tarvick_preview_", id)
    name <- base
    suffix <- 0L
    while (relation_taken(connection, name)) {
      suffix <- suffix + 1L
      name <- paste0(base, "_", suffix)
    }
    name
  }

  # The texts of the first rows and columns, cast and cut in DuckDB so every
  # connection's values read the same way.
  cell_texts <- function(rows, rebuilds, row_count, column_count, id) {
    connection <- managed()
    frame <- rows[seq_len(row_count), seq_len(column_count), drop = FALSE]
    renamed <- sprintf("column_%02d", seq_len(column_count))
    names(frame) <- renamed
    relation <- preview_relation(connection, id)
    duckdb::duckdb_register(connection, relation, frame)
    on.exit(duckdb::duckdb_unregister(connection, relation), add = TRUE)
    selections <- vapply(seq_len(column_count), function(i) {
      column <- quote_name(connection, renamed[[i]])
      text <- sprintf("CAST(%s AS VARCHAR)", fill(rebuilds[[i]], column))
      flag <- quote_name(connection, sprintf("truncated_%02d", i))
      sprintf(
        "CASE WHEN length(%1$s) > %2$d THEN substr(%1$s, 1, %3$d) || '\u2026' ELSE %1$s END AS %4$s, coalesce(length(%1$s) > %2$d, false) AS %5$s",
        text, cell_width, cell_width - 1L, column, flag
      )
    }, character(1))
    query <- sprintf("SELECT %s FROM %s", paste(selections, collapse = ", "), quote_name(connection, relation))
    texts <- DBI::dbGetQuery(connection, query)
    values <- lapply(seq_len(column_count), function(i) enc2utf8(as.character(texts[[2L * i - 1L]])))
    flags <- lapply(seq_len(column_count), function(i) as.logical(texts[[2L * i]]) %in% TRUE)
    list(values = values, truncated = flags)
  }

  # Dates as DuckDB writes them, or NULL when one is outside the years 1000
  # to 9999: R writes earlier years with fewer digits, and DuckDB marks
  # those before year 1 with "(BC)" and writes its infinities as words.
  date_texts <- function(days) {
    if (!all(is.na(days) | (days >= -354285 & days <= 2932896))) return(NULL)
    format(structure(as.double(days), class = "Date"), "%Y-%m-%d")
  }

  # Timestamps without a time zone from the exact text of their count of
  # microseconds: the date, the time to the second, and the fraction
  # without its trailing zeros when there is one. The count is split into
  # seconds and microseconds as text, so no step goes past what a double
  # holds exactly.
  timestamp_texts <- function(micros) {
    negative <- startsWith(micros, "-")
    digits <- sub("^-", "", micros)
    split <- nchar(digits) - 6L
    high <- as.double(ifelse(split > 0L, substr(digits, 1L, split), "0"))
    low <- as.double(substring(digits, pmax(split + 1L, 1L)))
    seconds <- ifelse(negative, -high - (low > 0), high)
    fraction <- ifelse(negative & low > 0, 1e6 - low, low)
    days <- seconds %/% 86400
    dates <- date_texts(days)
    if (is.null(dates)) return(NULL)
    of_day <- seconds - days * 86400
    times <- sprintf("%02d:%02d:%02d", of_day %/% 3600, of_day %/% 60 %% 60, of_day %% 60)
    fractions <- ifelse(fraction > 0, paste0(".", sub("0+$", "", sprintf("%06d", as.integer(fraction)))), "")
    ifelse(is.na(micros), NA_character_, paste0(dates, " ", times, fractions))
  }

  # The texts DuckDB's cast to VARCHAR writes, made in R from the fetched
  # rows for the types where R writes the same, or NULL for a column R
  # cannot write that way. `values` is the column as the preview holds it
  # and `schema` its Arrow type.
  direct_column_texts <- function(values, schema) {
    format <- schema$format
    if (!is.null(schema$dictionary)) return(NULL)
    plain <- !is.object(values)
    if (format %in% c("c", "C", "s", "S", "i")) {
      if (plain && is.integer(values)) return(as.character(values))
    } else if (format %in% c("l", "L", "u", "U", "vu")) {
      # 64-bit integers arrive as their exact text; an unsigned one past the
      # signed range arrives wrapped below zero and DuckDB writes it back.
      if (plain && is.character(values) && (format != "L" || !any(startsWith(values, "-"), na.rm = TRUE))) {
        return(values)
      }
    } else if (format == "b") {
      if (plain && is.logical(values)) return(c("false", "true")[values + 1L])
    } else if (format == "tdD") {
      days <- unclass(values)
      if (identical(class(values), "Date") && is.numeric(days)) return(date_texts(days))
    } else if (format == "tsu:") {
      if (plain && is.character(values)) return(timestamp_texts(values))
    } else if (startsWith(format, "d:")) {
      # Decimals arrive as their text; DuckDB leaves out the zero before
      # the point when all digits are decimals.
      digits <- as.integer(strsplit(substring(format, 3L), ",", fixed = TRUE)[[1L]][1:2])
      if (plain && is.character(values) && digits[[1L]] > digits[[2L]]) return(values)
    }
    NULL
  }

  # What `cell_texts` returns, without going back to DuckDB, or NULL when a
  # column's texts are DuckDB's to write. The cut counts characters, as
  # DuckDB's `length` and `substr` do.
  direct_texts <- function(preview, row_count, column_count) {
    if (!direct_preview) return(NULL)
    values <- vector("list", column_count)
    truncated <- vector("list", column_count)
    for (i in seq_len(column_count)) {
      texts <- direct_column_texts(preview$rows[[i]][seq_len(row_count)], preview$children[[i]])
      if (is.null(texts)) return(NULL)
      texts <- enc2utf8(texts)
      long <- !is.na(texts) & nchar(texts, type = "chars") > cell_width
      texts[long] <- paste0(substr(texts[long], 1L, cell_width - 1L), "\u2026")
      values[[i]] <- texts
      truncated[[i]] <- long
    }
    list(values = values, truncated = truncated)
  }

  # A column's texts as the table shows them and how they are aligned.
  shown_texts <- function(texts, type) {
    texts <- enc2utf8(unclass(texts))
    attributes(texts) <- NULL
    quoted <- grepl("^(large_)?string|^string_view", type)
    # Control characters (a newline inside a value) are shown escaped, so
    # every row stays on one line.
    ifelse(is.na(texts), "NULL", encodeString(texts, quote = if (quoted) "\"" else ""))
  }
  column_align <- function(type) if (grepl("^(u?int|float|double|decimal)", type)) "right" else "left"

  # How many columns a text takes on a terminal, measured as pillar
  # measures it.
  text_width <- function(x) {
    width <- utf8::utf8_width(x, encode = FALSE, utf8 = TRUE)
    unknown <- is.na(width)
    width[unknown] <- nchar(x[unknown], type = "width")
    width
  }

  # The table's lines as pillar lays them out, written directly when the
  # table fits the width whole, or NULL. A title that is not a syntactic
  # name is shown in backticks; each column is as wide as its widest line,
  # the row numbers come first, one space between columns.
  direct_lines <- function(preview, texts, rows, columns) {
    if (!direct_preview || rows == 0L) return(NULL)
    titles <- preview$names[seq_len(columns)]
    if (anyNA(titles) || any(titles == "")) return(NULL)
    titles <- ifelse(make.names(titles) == titles, titles, encodeString(titles, quote = "`"))
    row_ids <- as.character(seq_len(rows))
    id_width <- nchar(row_ids[[rows]])
    pad <- function(x, extent, width, align) {
      fill <- strrep(" ", width - extent)
      if (align == "right") paste0(fill, x) else paste0(x, fill)
    }
    cells <- vector("list", columns)
    width <- id_width
    for (i in seq_len(columns)) {
      type <- preview$types[[i]]
      column <- c(titles[[i]], paste0("<", type, ">"), shown_texts(texts$values[[i]][seq_len(rows)], type))
      extent <- text_width(column)
      cells[[i]] <- pad(column, extent, max(extent), column_align(type))
      width <- width + 1L + max(extent)
      if (width > preview_width) return(NULL)
    }
    ids <- pad(c("", "", row_ids), nchar(c("", "", row_ids)), id_width, "right")
    do.call(paste, c(list(ids), cells))
  }

  register_printer <- function() {
    if (printer_ready) return(invisible())
    registerS3method("type_sum", "tarvick_sql_column", function(x) attr(x, "tarvick_type"),
                     envir = asNamespace("pillar"))
    registerS3method("pillar_shaft", "tarvick_sql_column", function(x, ...) {
      type <- attr(x, "tarvick_type")
      pillar::new_pillar_shaft_simple(shown_texts(x, type), align = column_align(type), min_width = 1L,
                                      na = "NULL", shorten = "back")
    }, envir = asNamespace("pillar"))
    printer_ready <<- TRUE
    invisible()
  }

  pillar_lines <- function(preview, texts, rows, columns) {
    register_printer()
    table <- lapply(seq_len(columns), function(i) {
      structure(texts$values[[i]][seq_len(rows)], class = "tarvick_sql_column", tarvick_type = preview$types[[i]])
    })
    names(table) <- preview$names[seq_len(columns)]
    table <- tibble::new_tibble(table, nrow = rows)
    saved <- options(
      OutDec = ".", cli.num_colors = 1L, cli.unicode = TRUE, digits = 7L,
      pillar.advice = FALSE, pillar.bidi = FALSE, pillar.bold = FALSE,
      pillar.max_extra_cols = columns, pillar.max_footer_lines = columns + 1L,
      pillar.min_chars = 3L, pillar.min_title_chars = 3L, pillar.print_max = 20L,
      pillar.subtle = FALSE, pillar.superdigit_sep = "\u200b", pillar.width = preview_width,
      scipen = 0L, width = preview_width
    )
    on.exit(options(saved), add = TRUE)
    lines <- format(table, n = rows, width = preview_width, max_extra_cols = columns,
                    max_footer_lines = columns + 1L)
    # The tibble's own header line names its class and size, which the
    # preview leaves out: the table starts at the column names.
    lines[-1L]
  }

  format_table <- function(preview, texts, rows, columns, total_columns, fetched, truncated) {
    lines <- direct_lines(preview, texts, rows, columns)
    if (is.null(lines)) lines <- pillar_lines(preview, texts, rows, columns)
    notes <- character()
    if (rows == 0L && fetched == 0L) notes <- c(notes, "[0 rows]")
    if (fetched > preview_rows || rows < fetched) notes <- c(notes, "[additional rows omitted]")
    hidden <- total_columns - columns
    if (hidden > 0L) {
      notes <- c(notes, sprintf("[%d additional %s omitted]", hidden, if (hidden == 1L) "column" else "columns"))
    }
    if (truncated) notes <- c(notes, sprintf("[cell values truncated to %d characters]", cell_width))
    paste(c(lines, notes), collapse = "\n")
  }

  render_preview <- function(preview, id) {
    # Each look at a nanoarrow schema's fields builds them anew: the
    # columns' schemas are taken once.
    preview$children <- preview$schema$children
    total_columns <- length(preview$children)
    if (total_columns == 0L) return(invisible())
    columns <- min(total_columns, preview_columns)
    fetched <- NROW(preview$rows)
    rows <- min(fetched, preview_rows)
    preview$names <- names(preview$children)
    preview$types <- vapply(preview$children, type_text, character(1))
    texts <- if (rows > 0L) {
      direct <- direct_texts(preview, rows, columns)
      if (is.null(direct)) cell_texts(preview$rows, preview$rebuilds, rows, columns, id) else direct
    } else {
      list(values = rep(list(character()), columns), truncated = rep(list(logical()), columns))
    }
    visible_rows <- rows
    visible_columns <- columns
    repeat {
      truncated <- any(vapply(seq_len(visible_columns), function(i) {
        any(texts$truncated[[i]][seq_len(visible_rows)])
      }, logical(1)))
      text <- format_table(preview, texts, visible_rows, visible_columns, total_columns, fetched, truncated)
      bytes <- charToRaw(enc2utf8(text))
      if (length(bytes) + 1L <= response_bytes) {
        # Bytes without an encoding mark reach the console unchanged, so the
        # preview is UTF-8 whatever R's locale.
        cat(rawToChar(c(bytes, as.raw(10L))))
        return(invisible())
      }
      if (visible_rows > 0L) {
        visible_rows <- visible_rows - 1L
      } else if (visible_columns > 1L) {
        visible_columns <- visible_columns - 1L
      } else {
        stop("SQL preview cannot fit within the response budget", call. = FALSE)
      }
    }
  }

  evaluate <- function(id) {
    interrupted <<- FALSE
    withCallingHandlers(
      tryCatch({
        if (is.null(selected_connection)) managed()
        connection <- sql_connection()
        if (!is_valid(connection)) {
          stop("The selected SQL connection is no longer valid; call tarvick_sql_connection(NULL) to restore DuckDB",
               call. = FALSE)
        }
        preview <- if (is.null(selected_connection)) fetch_managed() else fetch_other(connection)
        if (!is.null(preview)) render_preview(preview, id)
      }, error = function(e) {
        cat("Error: ", conditionMessage(e), "\n", sep = "")
      }),
      interrupt = function(e) interrupted <<- TRUE,
      error = function(e) interrupted <<- FALSE
    )
    invisible(0L)
  }

  tools <- attach(NULL, pos = 2L, name = "tools:tarvick")
  makeActiveBinding("py", function(value) {
    if (!missing(value)) stop("`py` is read-only", call. = FALSE)
    reticulate::py
  }, tools)
  assign("sql_connection", sql_connection, envir = tools)
  assign("tarvick_sql_connection", tarvick_sql_connection, envir = tools)

  environment()
})
