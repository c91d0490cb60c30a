#pragma once
/// The Python side's say in a SQL cell: a DB-API connection selected in
/// Python runs the cell there; deselecting it asks R to restore the managed
/// DuckDB. Without Python (or before its SQL module is installed) every
/// cell runs in R. The module `_tarvick_sql` is installed by the Python
/// runtime's installation routine, through the extension `add_routines`
/// hands it.

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "python/library.hpp"

namespace tarvick::sql::py_dbapi {

enum class Provider { R = 0, Managed = 1, Handled = 2 };

/// Installs `_tarvick_sql` from `source`; running it again keeps the
/// selection. Needs the private runtime in place (the module imports it).
Result<void> install(std::string_view source);

/// The CPython table when the library is loaded and `_tarvick_sql` is
/// installed; none otherwise.
Result<std::optional<python::library::PythonApi>> sql_api();

/// Which side runs the cell; a Python connection has already run it when
/// the answer is `Handled`.
Result<Provider> dispatch(std::string_view source);

/// Drops a Python selection, because R selected a connection.
Result<void> use_r();

/// Hands the module's installation to the Python runtime.
void add_runtime_extension();

}  // namespace tarvick::sql::py_dbapi
