/*
 * Turns the empty optional by which `parse_enabled_languages` signals a refusal into a failed
 * `Result` with a fixed text.
 */
#include "server/languages.hpp"

namespace tarvick::server {

Result<EnabledLanguages> enabled_languages(std::optional<std::string_view> value) {
  std::optional<EnabledLanguages> enabled = parse_enabled_languages(value);
  if (!enabled) return fail("`TARVICK_LANGUAGES` must be a comma-separated subset of `r`, `python`, and `sql`");
  return *enabled;
}

}  // namespace tarvick::server
