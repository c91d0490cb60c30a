/*
 * Adapts six one-argument functions to R's `.Call` interface and lists them for registration. Each
 * routine runs a body inside exec::guard_call, and the body hands back either an R object or an
 * error as a value. Errors coming from the helpers are first flattened to their text by general().
 * The routines have internal linkage, so the table built at the end is how other code reaches
 * them.
 */
#include "vorrel/builtin_routines.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "vorrel/log.hpp"
#include "vorrel/size.hpp"
#include "vorrel/syntax.hpp"

namespace tarvick::vorrel {
namespace {

// The bodies report failures as general errors that keep the text.
error::Error general(const error::Error& error) { return error::other_from_message(error.text()); }

// The size is returned as a double because R's integers have 32 bits; a double holds whole byte
// counts exactly up to 2^53.
Expected<SEXP> obj_size_body(SEXP x) {
  auto size = size::obj_size(x);
  if (!size) return std::unexpected(general(size.error()));
  return r_api::Rf_ScalarReal(static_cast<double>(*size));
}

Expected<SEXP> obj_address_body(SEXP x) {
  auto text = object::from_str(fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(x)));
  if (!text) return std::unexpected(general(text.error()));
  return text->sexp();
}

// An argument that cannot be read as a string is an error, not FALSE; FALSE is kept for text that
// was read and rejected.
Expected<SEXP> is_valid_symbol_body(SEXP x) {
  auto text = object::to_string(object::protect(x));
  if (!text) return std::unexpected(general(text.error()));
  return r_api::Rf_ScalarLogical(syntax::is_valid_symbol(*text) ? 1 : 0);
}

// R expects a value from each `.Call` routine, so a successful log write returns NULL.
Expected<SEXP> log_body(SEXP x, log::Level level) {
  auto text = object::to_string(object::protect(x));
  if (!text) return std::unexpected(general(text.error()));
  log::write(level, "vorrel::utils", *text);
  return r_api::R_NilValue;
}

SEXP ps_obj_size(SEXP x) {
  return exec::guard_call([x] { return obj_size_body(x); });
}
SEXP ps_obj_address(SEXP x) {
  return exec::guard_call([x] { return obj_address_body(x); });
}
SEXP vorrel_is_valid_symbol(SEXP x) {
  return exec::guard_call([x] { return is_valid_symbol_body(x); });
}
SEXP vorrel_log_error(SEXP x) {
  return exec::guard_call([x] { return log_body(x, log::Level::Error); });
}
SEXP vorrel_log_warning(SEXP x) {
  return exec::guard_call([x] { return log_body(x, log::Level::Warning); });
}
SEXP vorrel_log_trace(SEXP x) {
  return exec::guard_call([x] { return log_body(x, log::Level::Trace); });
}

// The trailing 1 is the argument count given to R and must agree with the function's signature.
// The parameter type enforces this: a routine taking two arguments would not compile here.
RoutineEntry entry(const char* name, SEXP (*function)(SEXP)) {
  // DL_FUNC is R's generic function pointer type; R calls it back with one argument.
  return RoutineEntry{name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(function)), 1};
}

}  // namespace

std::vector<RoutineEntry> builtin_routines() {
  return {
      entry("ps_obj_size", &ps_obj_size),
      entry("ps_obj_address", &ps_obj_address),
      entry("vorrel_is_valid_symbol", &vorrel_is_valid_symbol),
      entry("vorrel_log_error", &vorrel_log_error),
      entry("vorrel_log_warning", &vorrel_log_warning),
      entry("vorrel_log_trace", &vorrel_log_trace),
  };
}

}  // namespace tarvick::vorrel
