#pragma once
/// Semantic versions ("0.4.0", "1.2.3-rc.1+build.5"): strict parsing and
/// their precedence order, for the R package resolver's version check.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvick::resolver::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  /// Dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> pre;
  /// Build metadata, kept as written; it takes no part in the order.
  std::string build;
};

/// The whole text as a semantic version: three numbers without leading
/// zeros, then optional "-" pre-release and "+" build parts.
std::optional<Version> parse(std::string_view text);

/// Precedence: numbers first, a pre-release before its release, identifiers
/// compared one by one (numeric below alphanumeric). Build metadata ignored.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace tarvick::resolver::semver
