#pragma once
/// What the Python side's `.Call` routines share: argument conversion, the
/// hand-over of a worker error to R, and registration by name.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "r_api/r_api.hpp"
#include "vorrel/error.hpp"
#include "vorrel/object.hpp"
#include "vorrel/routines.hpp"

namespace tarvick::python {

/// A worker error as the routine's R error.
inline std::unexpected<vorrel::error::Error> routine_error(const Error& error) {
  return std::unexpected(vorrel::error::other_from_message(error.message()));
}

/// One string; NA is the missing-value error.
inline vorrel::Expected<std::string> string_argument(SEXP value) {
  auto text = vorrel::object::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(vorrel::error::Error(vorrel::error::MissingValue{}));
  return std::move(**text);
}

/// The shared library path reticulate reports; NA means Python runs R, not
/// the other way round.
inline vorrel::Expected<std::string> libpython_argument(SEXP value) {
  auto text = vorrel::object::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(vorrel::error::other_from_message("Python-hosted R is not supported"));
  return std::move(**text);
}

template <class... Args>
void add_routine(const char* name, SEXP (*routine)(Args...), int arity) {
  vorrel::routines::add_routine({name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(routine)), arity});
}

}  // namespace tarvick::python
