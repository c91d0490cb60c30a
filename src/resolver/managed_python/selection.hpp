#pragma once
/// Choosing a Python version from `uv`'s inventory: the plain CPython
/// builds, put in a fixed order of preference, and the first one that
/// satisfies every version clause of the request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "resolver/pep440.hpp"

namespace tarvick::resolver::managed_python {

/// One usable inventory entry.
struct PythonCandidate {
  std::string version_text;
  pep440::Version version;
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  /// The text is not plain "major.minor.patch" (a pre-release, say).
  bool non_canonical = false;
  /// The listing that produced it counts as managed.
  bool managed = false;
  /// The first candidate of its major.minor series in the order.
  bool series_head = false;
};

/// Reads `uv python list --output-format json`: the usable entries (no
/// symlink, variant "default", implementation "cpython", a version that
/// parses), or "uv returned invalid Python inventory JSON: {}".
std::expected<std::vector<PythonCandidate>, std::string> read_inventory(std::string_view text, bool managed);

/// One series per minor first, starting two minors below the newest, then
/// one below, one above, two below, and so on.
std::vector<PythonCandidate> order_candidates(std::vector<PythonCandidate> candidates, bool managed_first);

enum class ClauseOperator { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

struct VersionClause {
  ClauseOperator op = ClauseOperator::Equal;
  std::optional<std::vector<std::uint64_t>> numbers;
  std::optional<pep440::Specifier> specifier;
  std::optional<pep440::Version> exact;
  std::string text;
};

VersionClause parse_version_clause(std::string_view clause);

/// The winning version text, or the message of an empty inventory or of
/// constraints nothing satisfies.
std::expected<std::string, std::string> select_python_version(const std::vector<PythonCandidate>& candidates,
                                                              const std::vector<std::string>& constraints);

}  // namespace tarvick::resolver::managed_python
