#pragma once
/// The cell languages a server offers, as `TARVICK_LANGUAGES` names them.
/// The server reads the variable at start-up and passes it on to a
/// container's image probe, so both read it by the same rule.

#include <optional>
#include <string_view>

namespace tarvick {

/// The cell languages enabled; all three unless the variable names others.
struct EnabledLanguages {
  bool r = true;
  bool python = true;
  bool sql = true;
  friend bool operator==(const EnabledLanguages&, const EnabledLanguages&) = default;
};

/// From the variable's value (nothing when unset: all three). The value is
/// split at every comma, nothing trimmed; each piece must be exactly "r",
/// "python" or "sql". Nothing when it is not; each reader says so in its own
/// words.
std::optional<EnabledLanguages> parse_enabled_languages(std::optional<std::string_view> value);

}  // namespace tarvick
