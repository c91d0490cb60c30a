#pragma once
/// The cell languages enabled by `TARVICK_LANGUAGES`.

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "server/worker_client.hpp"

namespace tarvick::server {

/// From the variable's value (nothing when unset: all three). The value is
/// split at every comma, nothing trimmed; each piece must be exactly "r",
/// "python" or "sql". Otherwise: "`TARVICK_LANGUAGES` must be a
/// comma-separated subset of `r`, `python`, and `sql`".
Result<EnabledLanguages> enabled_languages(std::optional<std::string_view> value);

}  // namespace tarvick::server
