#pragma once
/// The Python side's say in a SQL cell: a DB-API connection selected in
/// Python runs the cell there; deselecting it asks R to restore the managed
/// DuckDB. Without Python (or before its SQL runtime is installed) every
/// cell runs in R.

#include <string_view>

#include "common/error.hpp"

namespace tarvick::sql::py_dbapi {

enum class Provider { R = 0, Managed = 1, Handled = 2 };

/// Which side runs the cell; a Python connection has already run it when
/// the answer is `Handled`.
Result<Provider> dispatch(std::string_view source);

/// Drops a Python selection, because R selected a connection.
Result<void> use_r();

}  // namespace tarvick::sql::py_dbapi
