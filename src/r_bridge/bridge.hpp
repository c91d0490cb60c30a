#pragma once
/// R bridges: the worker's handles of R environments built from embedded R
/// source. A bridge is created once from its source and then used to call
/// the environment's functions by name. Every entry into R runs under the
/// top-level guard and evaluates with `R_tryEval`, so an R error becomes a
/// flag instead of a jump.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "r_api/r_headers.hpp"

namespace tarvick::r_bridge {

using TryEval = SEXP (*)(SEXP, SEXP, int*);

struct RBridge {
  TryEval evaluator;
  std::string_view name;
  SEXP environment;  ///< preserved for the life of the process
  std::uint64_t evaluation_counter = 1;
};

/// Evaluates `source` in R's base environment; its value must be an
/// environment, which is kept for good.
Result<RBridge> initialize(std::string_view source, std::string_view name);

/// Calls `function` of the bridge with one string; the string it returns, or
/// nothing for NA.
Result<std::optional<std::string>> call_with_string(const RBridge& bridge, const char* function,
                                                    std::string_view argument);

/// Calls `function` without arguments; its value as an integer.
Result<int> call_status(const RBridge& bridge, const char* function);

enum class SourceOutcome { Completed, Interrupted };

/// Binds `source` in the bridge environment and calls its `evaluate` with the
/// next evaluation id ("e1", "e2", ...).
Result<SourceOutcome> evaluate_source(RBridge& bridge, std::string_view source);

}  // namespace tarvick::r_bridge
