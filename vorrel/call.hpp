#pragma once
/// Calls of R functions from native code: a function reference (a bare name,
/// or "::"/":::" on a package and a name) and its arguments are built into an
/// R call object, which is evaluated under `exec::safe_eval`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorrel/error.hpp"
#include "vorrel/object.hpp"

namespace tarvick::vorrel {

class RFunction;
namespace exec {
/// A function reference: the bare symbol `name`, or `package::name`
/// (`package:::name` when `internal`). An empty package counts as none.
RFunction new_function(std::optional<std::string_view> package, std::string_view name, bool internal = false);
}  // namespace exec

/// One argument: its name (empty when unnamed) and its value, kept alive.
struct RArgument {
  std::string name;
  RValueHandle value;
};

/// A function reference with its arguments in call order.
class RFunction {
 public:
  /// Appends an argument holding `value`.
  RFunction& add(std::string_view name, RValueHandle value);
  /// Appends an argument holding `object`, kept by `object::protect`.
  RFunction& add_object(std::string_view name, SEXP object);
  /// Appends a character vector of length 1 holding `text` as UTF-8; texts of
  /// 2^31 bytes or more are refused with `ValueOutOfRange`.
  Expected<void> add_text(std::string_view name, std::string_view text);
  RFunction& add_f64(std::string_view name, double value);
  RFunction& add_i32(std::string_view name, std::int32_t value);

  const RValueHandle& function() const { return function_; }
  const std::vector<RArgument>& arguments() const { return arguments_; }
  bool qualified() const { return qualified_; }

 private:
  friend RFunction exec::new_function(std::optional<std::string_view>, std::string_view, bool);
  RFunction(RValueHandle function, bool qualified) : function_(std::move(function)), qualified_(qualified) {}
  RValueHandle function_;
  std::vector<RArgument> arguments_;
  bool qualified_;
};

namespace exec {

/// The symbol named by `text` (the part before a NUL byte, if any).
SEXP install(std::string_view text);

/// The value that makes `object` reach a function unevaluated: `base::quote`
/// of symbols and calls, the object itself otherwise.
RValueHandle quote_arg(SEXP object);

/// A fresh call object of `function` and its arguments.
RValueHandle build_call(const RFunction& function);

/// Evaluates a fresh call of `function`: in R's base environment when it is
/// qualified, else in the global environment.
Expected<RValueHandle> call_function(const RFunction& function);

}  // namespace exec
}  // namespace tarvick::vorrel
