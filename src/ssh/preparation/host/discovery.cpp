/*
 * Puts the client's choice of R home and Python into the process environment, reads the Python
 * choice back from there, and builds the report from it and the path of `Rscript`.
 */
#include "ssh/preparation/host/discovery.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/utf8.hpp"

namespace tarvick::ssh::preparation::host {

Result<void> apply_selections(const Selections& selections) {
  struct Selection {
    const char* variable;
    const std::optional<std::string>& value;
  };
  const Selection both[] = {{"R_HOME", selections.r_home}, {"RETICULATE_PYTHON", selections.python}};
  for (const auto& s : both) {
    // Both values are checked before either is set, so a refusal changes nothing. `setenv` takes a
    // C string and would cut the value at a NUL.
    if (s.value && s.value->find('\0') != std::string::npos) {
      return fail("remote " + std::string(s.variable) + " selection must not contain NUL");
    }
  }
  for (const auto& s : both) {
    if (s.value && setenv(s.variable, s.value->c_str(), 1) != 0) {
      return fail("cannot set " + std::string(s.variable));
    }
  }
  return {};
}

std::optional<std::string> reticulate_python_setting() {
  const char* value = std::getenv("RETICULATE_PYTHON");
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

Result<Discovery> discovery_report(const std::optional<std::string>& reticulate_python, std::string_view rscript) {
  // `/usr/lib/R/bin/Rscript` gives the home `/usr/lib/R`. `/Rscript` gives `/` for both levels and
  // is refused, as is the relative `bin/Rscript`, whose home is empty.
  std::filesystem::path path{std::string(rscript)};
  std::filesystem::path bin = path.parent_path();
  std::filesystem::path home = bin.parent_path();
  // The root is its own parent: a path that reaches it has no two levels.
  if (bin.empty() || bin == path || home.empty() || home == bin) return fail("remote Rscript has no R home");
  Discovery discovery;
  discovery.managed = !reticulate_python || reticulate_python->empty() || *reticulate_python == "managed";
  discovery.selections.python = reticulate_python;
  std::string r_home;
  // The report carries text, while a path may hold any bytes.
  utf8::decode_lossy(home.native(), r_home);
  discovery.selections.r_home = std::move(r_home);
  return discovery;
}

}  // namespace tarvick::ssh::preparation::host
