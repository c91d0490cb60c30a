/*
 * Parses a version by cutting it from the right, build part first, then pre-release, then the
 * three numbers, and orders two parsed versions. `compare` relies on a rule that `parse` enforces:
 * numeric pre-release identifiers have no leading zeros. A `Version` filled in by hand must keep
 * it too.
 */
#include "resolver/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "common/strings.hpp"

namespace tarvick::resolver::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Accepts "0" but not "01" or an empty text. A value beyond 64 bits, such as 18446744073709551616,
// is refused rather than wrapped.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// With the flag set, "01" fails but "0a" passes, as it is not purely numeric; build parts such as
// "001" are checked without it.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  for (std::string_view id : split(text, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  // The build part goes first because it may contain dashes: "1.2.3-rc-1+b-2" gives build "b-2",
  // then pre-release "rc-1" from the first dash, then "1.2.3".
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    for (std::string_view id : split(pre, '.')) v.pre.emplace_back(id);
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // True orders above false, so 1.0.0 comes out greater than 1.0.0-rc; two releases are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Numeric identifiers have no leading zeros, so length orders them first.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Digits of equal length order correctly as text, so identifiers are never converted and
    // cannot overflow: "9" is below "10" by length, "10" below "11" here.
    if (int c = x.compare(y); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // With a shared prefix the longer list wins: alpha is below alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace tarvick::resolver::semver
