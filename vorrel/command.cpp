/*
 * Settles on one R home directory, checks it and publishes it in the process environment. The
 * candidate comes from the environment or from the R found on PATH, and both sources go through
 * the same checks. The variable is written before the trial run of `bin/R`, so it stays changed
 * even when that last step fails.
 */
#include "vorrel/command.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/io_error.hpp"
#include "common/utf8.hpp"
#include "vorrel/fatal.hpp"
#include "vorrel/run_program.hpp"
#include "vorrel/text.hpp"

namespace tarvick::vorrel::command {
namespace {

// Text made only of whitespace gives an empty view; otherwise the result points into the argument,
// which must outlive it.
std::string_view trim(std::string_view text) {
  constexpr std::string_view whitespace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

Result<std::string> home_from_r_on_path() {
  auto ran = run_program("R", {"RHOME"});
  if (!ran) return fail(fmt::format("Can't find R or `R_HOME`: {}", ran.error().message()));
  const std::string& output = ran->standard_output;
  if (auto fault = text::find_utf8_fault(output)) {
    return fail(fmt::format("Invalid UTF-8 from R RHOME output: {}", fault->describe()));
  }
  // `R RHOME` ends its output with a newline, which would otherwise become part of the path.
  return std::string(trim(output));
}

}  // namespace

Result<std::filesystem::path> setup_r_home() {
  std::string candidate;
  const char* from_environment = std::getenv("R_HOME");
  // A usable value wins even if its directory is missing: that ends in an error below, with no
  // second try through PATH.
  if (from_environment != nullptr && utf8::is_valid(from_environment)) {
    candidate = from_environment;
  } else {
    auto home = home_from_r_on_path();
    if (!home) return std::unexpected(home.error());
    candidate = std::move(*home);
  }

  const std::filesystem::path home(candidate);
  std::error_code ec;
  const bool exists = std::filesystem::exists(home, ec);
  // A path that is merely absent leaves ec clear; ec reports that the check itself failed, for
  // instance on a directory that may not be searched.
  if (ec) return fail(fmt::format("Can't check if `R_HOME` path exists: {}", os_error_text(ec.value())));
  if (!exists) return fail(fmt::format("The `R_HOME` path '{}' does not exist.", candidate));

  if (::setenv("R_HOME", candidate.c_str(), 1) != 0) {
    fatal(fmt::format("failed to set R_HOME: {}", os_error_text(errno)));
  }

  if (auto ran = run_program((home / "bin" / "R").string(), {"RHOME"}); !ran) {
    return fail(fmt::format("Can't run R: {}", ran.error().message()));
  }
  return home;
}

}  // namespace tarvick::vorrel::command
