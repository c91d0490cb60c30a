"""SQL cells on a Python DB-API connection.

A user who selects a connection with `tarvick_sql_connection(con)` has every
later SQL cell run here, on that connection, with a bounded text preview of
the result printed to the console. `dispatch` tells the worker, for every SQL
cell, which side runs it. Running this source again in the same module keeps
the selection.
"""

import builtins
import sys
import traceback
import unicodedata

import _tarvick

PREVIEW_ROWS = 20
PREVIEW_COLUMNS = 12
CELL_WIDTH = 160
PREVIEW_WIDTH = 200
RESPONSE_BYTES = 12 * 1024

PROVIDER_R = 0
PROVIDER_MANAGED = 1
PROVIDER_HANDLED = 2

if "_connection" not in globals():
    _connection = None
if "_restore_managed" not in globals():
    _restore_managed = False


def tarvick_sql_connection(connection=None):
    """Selects the DB-API connection later SQL cells run on; None returns
    them to the managed DuckDB in R."""
    global _connection, _restore_managed
    if connection is None:
        _connection = None
        _restore_managed = True
        return None
    if not callable(getattr(connection, "cursor", None)):
        raise TypeError("`connection` must provide a callable cursor() method or be None")
    _connection = connection
    _restore_managed = False
    return None


builtins.tarvick_sql_connection = tarvick_sql_connection


def use_r():
    """R selected a connection: nothing is selected here any more."""
    global _connection, _restore_managed
    _connection = None
    _restore_managed = False


def dispatch(source):
    """The provider of one SQL cell; a Python connection runs it here. A
    driver's imports are not resolved through the host meanwhile."""
    return _tarvick.without_automatic_resolution(_dispatch, source)


def _dispatch(source):
    if _connection is not None:
        _run_cell(_connection, source)
        return PROVIDER_HANDLED
    if _restore_managed:
        use_r()
        return PROVIDER_MANAGED
    return PROVIDER_R


def _print_error(error):
    print(f"Error: {error}")


def _print_traceback():
    traceback.print_exc()


def _close(resource, connection, closed):
    if resource is None or resource is connection or any(resource is seen for seen in closed):
        return
    closed.append(resource)
    close = getattr(resource, "close", None)
    if not callable(close):
        return
    try:
        close()
    except Exception as error:
        _print_error(error)
    except BaseException:
        _print_traceback()


def _run_cell(connection, source):
    executor = None
    result = None
    try:
        execute = getattr(connection, "execute", None)
        executor = connection if callable(execute) else connection.cursor()
        result = executor.execute(source)
        described = result if getattr(result, "description", None) is not None else executor
        if getattr(described, "description", None) is not None:
            _print_preview(described)
    except Exception as error:
        _print_error(error)
    except BaseException:
        _print_traceback()
    finally:
        closed = []
        _close(result, connection, closed)
        _close(executor, connection, closed)


def _escape(text):
    return "".join(ch if ch.isprintable() else repr(ch)[1:-1] for ch in text)


def _cut(text):
    if len(text) > CELL_WIDTH:
        return text[: CELL_WIDTH - 1] + "\u2026", True
    return text, False


def _char_width(ch):
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Cf", "Me"):
        return 0
    if unicodedata.east_asian_width(ch) in ("F", "W"):
        return 2
    return 1


def _width(text):
    return sum(_char_width(ch) for ch in text)


def _fit(text, width):
    if _width(text) <= width:
        return text
    if width == 1:
        return "\u2026"
    kept = []
    used = 0
    for ch in text:
        w = _char_width(ch)
        if used + w > width - 1:
            break
        kept.append(ch)
        used += w
    return "".join(kept) + "\u2026"


def _pad(text, width):
    fitted = _fit(text, width)
    return fitted + " " * (width - _width(fitted))


def _format(names, rows, truncated, fetched, total_columns, visible_rows, visible_columns):
    shown_names = names[:visible_columns]
    shown_rows = [row[:visible_columns] for row in rows[:visible_rows]]
    widths = []
    for i, name in enumerate(shown_names):
        width = max([_width(name)] + [_width(row[i]) for row in shown_rows])
        widths.append(min(max(width, 1), CELL_WIDTH))
    budget = PREVIEW_WIDTH - 3 * (len(widths) - 1)
    while sum(widths) > budget:
        widest = max(widths)
        if widest <= 1:
            break
        widths[widths.index(widest)] -= 1

    def line(cells):
        return " | ".join(_pad(cell, widths[i]) for i, cell in enumerate(cells)).rstrip(" ")

    lines = [line(shown_names), "-+-".join("-" * w for w in widths)]
    lines.extend(line(row) for row in shown_rows)
    if fetched == 0:
        lines.append("[0 rows]")
    if fetched > PREVIEW_ROWS or visible_rows < fetched:
        lines.append("[additional rows omitted]")
    hidden = total_columns - visible_columns
    if hidden > 0:
        lines.append(f"[{hidden} additional {'column' if hidden == 1 else 'columns'} omitted]")
    if any(any(flags[:visible_columns]) for flags in truncated[:visible_rows]):
        lines.append(f"[cell values truncated to {CELL_WIDTH} characters]")
    return "\n".join(lines)


def _print_preview(cursor):
    description = cursor.description
    total_columns = len(description)
    if total_columns == 0:
        return
    columns = min(total_columns, PREVIEW_COLUMNS)
    names = [_cut(_escape(str(entry[0])))[0] for entry in description[:columns]]
    fetched_rows = list(cursor.fetchmany(PREVIEW_ROWS + 1))
    fetched = len(fetched_rows)
    rows = []
    truncated = []
    for raw in fetched_rows[:PREVIEW_ROWS]:
        cells = []
        flags = []
        for value in list(raw)[:columns]:
            text, cut = ("NULL", False) if value is None else _cut(_escape(repr(value)))
            cells.append(text)
            flags.append(cut)
        rows.append(cells)
        truncated.append(flags)
    visible_rows = len(rows)
    visible_columns = columns
    while True:
        text = _format(names, rows, truncated, fetched, total_columns, visible_rows, visible_columns)
        if len(text.encode("utf-8")) + 1 <= RESPONSE_BYTES:
            print(text)
            sys.stdout.flush()
            return
        if visible_rows > 0:
            visible_rows -= 1
        elif visible_columns > 1:
            visible_columns -= 1
        else:
            raise RuntimeError("SQL preview cannot fit within the response budget")
