// The argument checks and the path of a `send`.

#include "worker_client/send/arguments.hpp"

#include <fmt/format.h>

#include "common/deadline.hpp"

namespace tarvick::worker_client::send {

// A cell counts as supplied when its field is set, even to an empty string: `r` = "" together with
// `sql` = "select 1" counts as two and is refused.
std::optional<std::string> check_cell_arguments(const server::SendArguments& a,
                                                const EnabledLanguages& languages) {
  int cells = int(a.r.has_value()) + int(a.python.has_value()) + int(a.sql.has_value());
  if (cells > 1) return std::string("only one of `r`, `python`, or `sql` may be supplied");
  // At most one field is set by now, so the order of these tests cannot change which language is
  // named.
  const char* disabled = (a.r && !languages.r)             ? "r"
                         : (a.python && !languages.python) ? "python"
                         : (a.sql && !languages.sql)       ? "sql"
                                                           : nullptr;
  if (disabled != nullptr) return fmt::format("`{}` cells are disabled by `{}`", disabled, "TARVICK_LANGUAGES");
  return std::nullopt;
}

// The container refusal comes before the resolution checks, so such a target gets advice about its
// image and not about installing a resolver.
std::optional<std::string> check_requirement_arguments(const server::SendArguments& a,
                                                       const std::optional<std::string>& container_kind,
                                                       requirements::Resolution resolution) {
  if (a.requirements && container_kind) {
    return fmt::format(
        "dynamic environment resolution is disabled for {} targets; install packages in the image and start a new "
        "server session",
        *container_kind);
  }
  return requirements::check_send_requirements(a, resolution);
}

// Control wins over requirements: a call with both takes the Control path, and that path has to
// deal with the requirements itself.
SendPath choose_path(const server::SendArguments& a) {
  if (a.control) return SendPath::Control;
  if (a.requirements) return a.has_cell() ? SendPath::RequirementsWithCell : SendPath::RequirementsOnly;
  return SendPath::Plain;
}

// The field stays set after its text is moved out, so has_value() still holds, but the source must
// not be read again.
std::optional<Cell> take_cell(server::SendArguments& a) {
  if (a.r) return Cell{protocol::Language::R, std::move(*a.r)};
  if (a.python) return Cell{protocol::Language::Python, std::move(*a.python)};
  if (a.sql) return Cell{protocol::Language::Sql, std::move(*a.sql)};
  return std::nullopt;
}

std::chrono::nanoseconds send_timeout(std::uint64_t timeout_ms) { return saturating_millis(timeout_ms); }

}  // namespace tarvick::worker_client::send
