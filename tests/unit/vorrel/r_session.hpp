#pragma once
// The R session every test of this area shares: started once per test
// process by a GoogleTest global environment, with the library's start-up
// steps in the worker's order. Test routines are registered next to the
// library's own.

#include <string>
#include <string_view>

#include "vorrel/object.hpp"

namespace tarvick::vorrel::testing {

/// Evaluates `code` in R's global environment; fails the test on an error.
RValueHandle eval_global(std::string_view code);
/// `eval_global` of code that yields one string / one logical / one double.
std::string eval_string(std::string_view code);
bool eval_bool(std::string_view code);
double eval_double(std::string_view code);

/// The opened R library (for direct symbol look-ups).
void* r_library();

}  // namespace tarvick::vorrel::testing
