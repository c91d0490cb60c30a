/*
 * Routes an SQL cell between Python and R. evaluate_cell first asks the Python module who provides
 * the connection, then either stops, restores the managed connection, or goes straight on to the R
 * bridge. The routine registered here lets R code switch the provider back to R.
 */
#include "sql/dbi_bridge.hpp"

#include "embedded/tarvick_sql_sources.hpp"
#include "sql/py_dbapi.hpp"
#include "vorrel/error.hpp"
#include "vorrel/routines.hpp"

namespace tarvick::sql {
namespace {

vorrel::Expected<SEXP> use_r_body() {
  if (auto dropped = py_dbapi::use_r(); !dropped) {
    // Rewraps the error in the type that guard_call's body returns.
    return std::unexpected(vorrel::error::other_from_message(dropped.error().message()));
  }
  return r_api::R_NilValue;
}

SEXP tarvick_sql_use_r() {
  return vorrel::exec::guard_call([] { return use_r_body(); });
}

}  // namespace

std::string_view bridge_source() { return tarvick_sql_sources::sql_R; }

void add_routines() {
  py_dbapi::add_runtime_extension();
  // The final 0 is the routine's argument count, matching the function's empty parameter list.
  vorrel::routines::add_routine(vorrel::RoutineEntry{
      "tarvick_sql_use_r", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&tarvick_sql_use_r)), 0});
}

Result<r_bridge::RBridge> initialize_dbi_bridge() { return r_bridge::initialize(bridge_source(), "SQL"); }

Result<r_bridge::SourceOutcome> evaluate_cell(r_bridge::RBridge& bridge, std::string_view source) {
  auto provider = py_dbapi::dispatch(source);
  if (!provider) return std::unexpected(provider.error());
  switch (*provider) {
    case py_dbapi::Provider::Handled:
      // Python has dealt with the cell already; going on to R would run the statement a second
      // time.
      return r_bridge::SourceOutcome::Completed;
    case py_dbapi::Provider::Managed: {
      auto restored = r_bridge::call_status(bridge, "restore_managed_connection");
      if (!restored) return std::unexpected(restored.error());
      // Any status but 1 stops here, so the cell does not run on some other connection.
      if (*restored != 1) return fail("SQL DBI bridge did not restore managed DuckDB");
      break;
    }
    case py_dbapi::Provider::R:
      break;
  }
  // Reached for both Managed and R, after any restoring is done.
  return r_bridge::evaluate_source(bridge, source);
}

}  // namespace tarvick::sql
