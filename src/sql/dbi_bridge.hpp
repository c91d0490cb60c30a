#pragma once
/// SQL cells on the R side. By default a cell runs on a DuckDB database held
/// in memory by R (created on first use, kept for the worker's life); the
/// user may select another DBI connection from R. The "SQL" bridge runs the
/// statement, fetches at most 21 rows and prints a bounded table preview.

#include <string_view>

#include "common/error.hpp"
#include "r_bridge/bridge.hpp"

namespace tarvick::sql {

/// The embedded source of the "SQL" bridge.
std::string_view bridge_source();

/// Adds the SQL routines (`tarvick_sql_use_r`) to the routine registry and
/// hands `_tarvick_sql` to the Python runtime's installation. Before R's
/// routines are registered.
void add_routines();

/// Creates the "SQL" bridge, which also attaches "tools:tarvick" (with
/// `sql_connection`, `tarvick_sql_connection` and `py`) to the search path.
Result<r_bridge::RBridge> initialize_dbi_bridge();

/// One SQL cell. Errors of the SQL itself are printed and the cell
/// completes; a returned error is the worker's own. Whether an interrupt
/// ended the cell.
Result<r_bridge::SourceOutcome> evaluate_cell(r_bridge::RBridge& bridge, std::string_view source);

}  // namespace tarvick::sql
