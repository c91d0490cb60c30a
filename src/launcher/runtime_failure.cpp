#include "launcher/runtime_failure.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tarvick::launcher {
namespace {

/// bubblewrap's words when the kernel, or the container's profile, gives it
/// no new namespace. Any other failure of the sandbox (an installation that
/// fails its check, a policy the runner refuses) has its own remedy.
bool namespace_refused(std::string_view words) {
  constexpr std::array<std::string_view, 2> refusals{"bwrap: No permissions to create new namespace",
                                                     "bwrap: Creating new namespace failed"};
  for (std::string_view refusal : refusals) {
    if (words.find(refusal) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Error explain_runtime_failure(const Error& failure, const std::string& diagnostics, bool preflight,
                              const target_kind::TargetKind& kind) {
  std::string words(utf8::trim_white_space(diagnostics));
  if (preflight && kind.id == target_kind::Id::Docker && namespace_refused(words)) {
    const std::size_t last = words.rfind('\n');
    const std::string last_line = last == std::string::npos ? words : words.substr(last + 1);
    const std::string earlier = last == std::string::npos ? std::string() : words.substr(0, last + 1);
    return Error(fmt::format(
        "the native sandbox cannot start inside the Docker container: {}; start serve with --no-sandbox: the "
        "container is then the boundary\n{}{}",
        last_line, earlier, failure.message()));
  }
  if (words.empty()) return failure;
  return Error(fmt::format("{}\n{}", words, failure.message()));
}

}  // namespace tarvick::launcher
