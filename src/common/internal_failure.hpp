#pragma once
/// The end of a process that met a broken invariant where no error can be
/// returned and no exception may pass (owner processes, a failed thread or
/// descriptor duplication): one line on standard error, then abort.

#include <string_view>

namespace tarvick {

/// Writes "tarvick: internal error: {what}" and a line feed to standard
/// error and aborts.
[[noreturn]] void internal_failure(std::string_view what) noexcept;

}  // namespace tarvick
