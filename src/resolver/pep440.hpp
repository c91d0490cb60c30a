#pragma once
/// Python package versions and version specifiers: the part of their standard
/// that host-side resolution needs. Versions parse in every spelling the
/// standard normalises (case, a leading "v", "-", "_" and "." separators,
/// alpha/beta/c/pre/preview/rev/r) and compare by its ordering; specifiers
/// parse with every operator and test containment for all but "~=" and "===".

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvick::resolver::pep440 {

struct Version {
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> release;
  /// 0 "a", 1 "b", 2 "rc", with its number.
  std::optional<std::pair<int, std::uint64_t>> pre;
  std::optional<std::uint64_t> post;
  std::optional<std::uint64_t> dev;
  /// Local segments, lower-cased; numbers where a segment is all digits.
  std::vector<std::variant<std::uint64_t, std::string>> local;

  bool is_prerelease() const { return pre.has_value() || dev.has_value(); }
  bool is_postrelease() const { return post.has_value(); }
  /// The same version without its local segments.
  Version public_version() const;
  /// Epoch and release only.
  Version base_version() const;
};

/// The standard's ordering: trailing zero release parts do not count, a dev
/// release comes before its pre-releases, a post release after the release.
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

/// A whole version text, blanks allowed around it; nothing when it is not one.
std::optional<Version> parse_version(std::string_view text);

enum class Operator { Compatible, Equal, NotEqual, LessEqual, GreaterEqual, Less, Greater, Arbitrary };

struct Specifier {
  Operator op = Operator::Equal;
  /// The version as written (without blanks and without ".*").
  std::string text;
  bool wildcard = false;
  /// Parsed, except for "===" whose text is arbitrary.
  std::optional<Version> version;
};

/// One specifier such as ">=3.10" or "== 3.12.*"; nothing when it breaks the
/// standard's rules (a wildcard or local version with an ordering operator,
/// "~=" with one release part, ...).
std::optional<Specifier> parse_specifier(std::string_view text);

/// Whether the specifier admits the version. Pre-releases are admitted only
/// when the specifier itself names one. "~=" and "===" never reach this
/// (validation refuses them) and admit nothing.
bool contains(const Specifier& specifier, const Version& version);

/// Where a specifier ends inside a longer text (a requirement), starting at
/// an operator: the number of bytes it spans, or 0 when none starts there.
std::size_t specifier_length(std::string_view text);

}  // namespace tarvick::resolver::pep440
