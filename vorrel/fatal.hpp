#pragma once
/// Broken invariants of the R interface library: the message goes to standard
/// error and the process ends abnormally. Used where going on would run R in
/// a state it cannot recover from.

#include <string_view>

namespace tarvick::vorrel {

/// Prints "{message}\n" on standard error and aborts. Safe to call from any
/// frame: it never returns and never unwinds.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace tarvick::vorrel
