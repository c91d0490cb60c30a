#pragma once
/// The cell languages enabled by `TARVICK_LANGUAGES`.

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/languages.hpp"

namespace tarvick::server {

/// From the variable's value, read by `parse_enabled_languages`. A value it
/// refuses fails with "`TARVICK_LANGUAGES` must be a comma-separated subset
/// of `r`, `python`, and `sql`".
Result<EnabledLanguages> enabled_languages(std::optional<std::string_view> value);

}  // namespace tarvick::server
