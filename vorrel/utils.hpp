#pragma once
/// Small R utilities the library needs: type names, string conversion,
/// setting R options, type checks and rendering an object as one text.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vorrel/error.hpp"
#include "vorrel/object.hpp"

namespace tarvick::vorrel {

/// A temporary R option setting: dropping it puts the previous value back.
class LocalOption {
 public:
  LocalOption(SEXP symbol, RValueHandle previous) : symbol_(symbol), previous_(std::move(previous)) {}
  LocalOption(LocalOption&& other) noexcept;
  LocalOption& operator=(LocalOption&&) = delete;
  LocalOption(const LocalOption&) = delete;
  ~LocalOption();

 private:
  SEXP symbol_;
  RValueHandle previous_;
};

namespace utils {

/// R's name of a type code ("char", "character", "symbol", "double" ...).
std::string type_name(SEXPTYPE type);

/// The UTF-8 text of a CHARSXP: translated by R, except strings marked as
/// "bytes", which are taken as they are; invalid UTF-8 becomes U+FFFD.
std::string char_to_string(SEXP string);

/// Sets the option named by `symbol` to `value` (evaluated directly in the
/// base environment; callers pass values R accepts). Returns the previous value.
SEXP set_option(SEXP symbol, SEXP value);

/// Sets option `name` to `value` until the result is dropped.
LocalOption local_option(std::string_view name, SEXP value);
LocalOption local_option(std::string_view name, bool value);

/// Nothing when `TYPEOF(object)` is one of `accepted`, else `UnexpectedType`.
Expected<void> check_type(SEXP object, const std::vector<SEXPTYPE>& accepted);

/// A symbol's name, or R's `format` of the object pasted with `separator`.
Expected<std::string> format_collapse(SEXP object, std::string_view separator);

}  // namespace utils
}  // namespace tarvick::vorrel
