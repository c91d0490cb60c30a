#include "sql/py_dbapi.hpp"

namespace tarvick::sql::py_dbapi {

// This worker has no Python SQL runtime yet: R runs every cell and there is
// no Python selection to drop.
Result<Provider> dispatch(std::string_view) { return Provider::R; }

Result<void> use_r() { return {}; }

}  // namespace tarvick::sql::py_dbapi
