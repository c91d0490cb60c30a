/*
 * Reads a comma-separated list into flags that start out false, so naming one language turns the
 * unnamed ones off.
 */
#include "common/languages.hpp"

#include "common/utf8.hpp"

namespace tarvick {

std::optional<EnabledLanguages> parse_enabled_languages(std::optional<std::string_view> value) {
  if (!value) return EnabledLanguages{};
  if (!utf8::is_valid(*value)) return std::nullopt;
  EnabledLanguages enabled{false, false, false};
  std::string_view rest = *value;
  for (;;) {
    std::size_t comma = rest.find(',');
    // Without a comma the whole rest is the piece. An empty value, or the tail of "r,", gives an
    // empty piece, which is refused.
    std::string_view piece = rest.substr(0, comma);
    if (piece == "r") {
      enabled.r = true;
    } else if (piece == "python") {
      enabled.python = true;
    } else if (piece == "sql") {
      enabled.sql = true;
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return enabled;
}

}  // namespace tarvick
