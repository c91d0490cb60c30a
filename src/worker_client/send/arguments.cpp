// The argument checks and the path of a `send`.

#include "worker_client/send/arguments.hpp"

#include <fmt/format.h>

#include "common/deadline.hpp"

namespace tarvick::worker_client {

std::optional<std::string> check_cell_arguments(const server::SendArguments& a,
                                                const server::EnabledLanguages& languages) {
  int cells = int(a.r.has_value()) + int(a.python.has_value()) + int(a.sql.has_value());
  if (cells > 1) return std::string("only one of `r`, `python`, or `sql` may be supplied");
  const char* disabled = (a.r && !languages.r)             ? "r"
                         : (a.python && !languages.python) ? "python"
                         : (a.sql && !languages.sql)       ? "sql"
                                                           : nullptr;
  if (disabled != nullptr) return fmt::format("`{}` cells are disabled by `{}`", disabled, "TARVICK_LANGUAGES");
  return std::nullopt;
}

std::optional<environment::requirements::Requirements> requirements_of(const server::SendArguments& a) {
  if (!a.requirements) return std::nullopt;
  return environment::requirements::Requirements{a.requirements->r, a.requirements->python, a.requirements->duckdb};
}

std::optional<std::string> check_requirement_arguments(const server::SendArguments& a,
                                                       const std::optional<std::string>& container_kind,
                                                       bool dynamic_resolution) {
  if (a.requirements && container_kind) {
    return fmt::format(
        "dynamic environment resolution is disabled for {} targets; install packages in the image and start a new "
        "server session",
        *container_kind);
  }
  namespace rq = environment::requirements;
  std::optional<rq::Requirements> requirements = requirements_of(a);
  rq::SendCall call;
  call.has_code = a.r || a.python || a.sql;
  if (a.control) {
    call.control = *a.control == server::SendControl::Interrupt ? rq::SendControl::Interrupt : rq::SendControl::Restart;
  }
  if (a.stdin_text) call.stdin_text = *a.stdin_text;
  call.requirements = requirements ? &*requirements : nullptr;
  return rq::check_send_requirements(call, dynamic_resolution);
}

SendPath choose_path(const server::SendArguments& a) {
  if (a.control) return SendPath::Control;
  bool cell = a.r || a.python || a.sql;
  if (a.requirements) return cell ? SendPath::RequirementsWithCell : SendPath::RequirementsOnly;
  return SendPath::Plain;
}

std::optional<Cell> cell_of(const server::SendArguments& a) {
  if (a.r) return Cell{worker_relay::Language::R, *a.r};
  if (a.python) return Cell{worker_relay::Language::Python, *a.python};
  if (a.sql) return Cell{worker_relay::Language::Sql, *a.sql};
  return std::nullopt;
}

std::chrono::nanoseconds send_timeout(std::uint64_t timeout_ms) { return saturating_millis(timeout_ms); }

}  // namespace tarvick::worker_client
