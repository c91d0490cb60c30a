/*
 * Turns version and specifier text into values and decides whether a version meets a specifier.
 * Parsing moves one cursor over the text: scan_version reads epoch and release, then passes the
 * cursor to the pre, post, dev and local scanners in that fixed order, and scan_specifier reads an
 * operator first. The parse functions also demand that only blanks are left, while
 * specifier_length reports how far the cursor came. contains builds on compare, adding rules for
 * pre-releases, local labels and wildcards. A failed scan may leave its output half filled, so
 * callers drop it.
 */
#include "resolver/pep440.hpp"

#include <algorithm>
#include <charconv>

namespace tarvick::resolver::pep440 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// A cursor over the text; every scan either consumes what it matched or
/// leaves the position as it was.
struct Scanner {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  // Past the end this yields a NUL, which matches none of the characters tested for, so callers
  // need no bounds check.
  char peek(std::size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }

  /// Case-insensitive literal.
  bool word(std::string_view literal) {
    // The subtraction cannot wrap because the cursor never passes the end. Only the text is
    // lower-cased, so literals must be given in lower case.
    if (text.size() - at < literal.size()) return false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
      if (lower(text[at + i]) != literal[i]) return false;
    }
    at += literal.size();
    return true;
  }

  /// A run of digits as a number; false when there is none or it does not
  /// fit in 64 bits.
  bool number(std::uint64_t& out) {
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end == at) return false;
    auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, out);
    if (ec != std::errc() || ptr != text.data() + end) return false;
    at = end;
    return true;
  }

  void skip_separator() {
    if (is_separator(peek())) ++at;
  }
  void skip_blanks() {
    while (!done() && is_blank(text[at])) ++at;
  }
};

/// What a version may carry where it is scanned.
struct Allowed {
  bool wildcard = false;
  bool local = false;
  std::size_t min_release = 1;
};

// An optional part: without a label this succeeds and leaves the cursor alone, separator included,
// so the dot in "1.0.post1" is still there for scan_post. False means a label was found whose
// number overflows. A label without digits gets number 0.
bool scan_pre(Scanner& s, Version& v) {
  Scanner t = s;
  t.skip_separator();
  // Longer spellings come before their prefixes. With "a" ahead of "alpha", "1.0alpha1" would
  // match only the "a" and leave "lpha1" unread.
  static constexpr std::pair<std::string_view, int> kLabels[] = {
      {"preview", 2}, {"alpha", 0}, {"beta", 1}, {"pre", 2}, {"rc", 2}, {"a", 0}, {"b", 1}, {"c", 2}};
  for (auto [label, kind] : kLabels) {
    if (t.word(label)) {
      t.skip_separator();
      std::uint64_t n = 0;
      if (is_digit(t.peek()) && !t.number(n)) return false;
      v.pre = std::pair{kind, n};
      s = t;
      return true;
    }
  }
  return true;
}

bool scan_post(Scanner& s, Version& v) {
  // A bare "-" with a number is a post release too: "1.0-1" means "1.0.post1". The digit is
  // checked before anything is consumed, so "1.0-dev1" still reaches scan_dev intact.
  if (s.peek() == '-' && is_digit(s.peek(1))) {
    Scanner t = s;
    ++t.at;
    std::uint64_t n = 0;
    if (!t.number(n)) return false;
    v.post = n;
    s = t;
    return true;
  }
  Scanner t = s;
  t.skip_separator();
  for (std::string_view label : {"post", "rev", "r"}) {
    if (t.word(label)) {
      t.skip_separator();
      std::uint64_t n = 0;
      if (is_digit(t.peek()) && !t.number(n)) return false;
      v.post = n;
      s = t;
      return true;
    }
  }
  return true;
}

bool scan_dev(Scanner& s, Version& v) {
  Scanner t = s;
  t.skip_separator();
  if (!t.word("dev")) return true;
  t.skip_separator();
  std::uint64_t n = 0;
  if (is_digit(t.peek()) && !t.number(n)) return false;
  v.dev = n;
  s = t;
  return true;
}

bool is_local_char(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z'); }

bool scan_local(Scanner& s, Version& v) {
  if (s.peek() != '+') return true;
  ++s.at;
  for (;;) {
    std::size_t start = s.at;
    while (!s.done() && is_local_char(s.text[s.at])) ++s.at;
    if (s.at == start) return false;
    std::string segment;
    for (char c : s.text.substr(start, s.at - start)) segment.push_back(lower(c));
    // Only an all-digit segment becomes a number, which makes "+007" equal to "+7"; "1a" stays
    // text. Digits beyond 64 bits fail the scan.
    if (std::all_of(segment.begin(), segment.end(), is_digit)) {
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), n);
      if (ec != std::errc()) return false;
      v.local.emplace_back(n);
    } else {
      v.local.emplace_back(std::move(segment));
    }
    // A separator is taken only when another segment follows. In "1.0+a." the last dot stays
    // unread, and parse_version rejects the leftover.
    if (is_separator(s.peek()) && is_local_char(s.peek(1))) {
      ++s.at;
      continue;
    }
    return true;
  }
}

/// Scans one version at the cursor as far as it goes; `wildcard` is set when
/// it ended in ".*". False when what is there is not a version.
bool scan_version(Scanner& s, Allowed allowed, Version& v, bool& wildcard) {
  wildcard = false;
  if (lower(s.peek()) == 'v') ++s.at;
  // The first number is an epoch only if "!" follows: "1!2.0" gives epoch 1 and release 2, 0.
  std::uint64_t first = 0;
  if (!s.number(first)) return false;
  if (s.peek() == '!') {
    ++s.at;
    v.epoch = first;
    if (!s.number(first)) return false;
  }
  v.release.push_back(first);
  // Requiring a digit after the dot leaves the dots of ".dev1" and ".*" for the steps below.
  while (s.peek() == '.' && is_digit(s.peek(1))) {
    ++s.at;
    std::uint64_t part = 0;
    if (!s.number(part)) return false;
    v.release.push_back(part);
  }
  if (v.release.size() < allowed.min_release) return false;
  // A wildcard ends the version here, before any suffix. In "==1.0a1.*" the ".*" therefore stays
  // unread and parse_specifier refuses the text.
  if (allowed.wildcard && s.peek() == '.' && s.peek(1) == '*') {
    s.at += 2;
    wildcard = true;
    return true;
  }
  if (!scan_pre(s, v) || !scan_post(s, v) || !scan_dev(s, v)) return false;
  if (allowed.local) return scan_local(s, v);
  return true;
}

int compare_local_segment(const std::variant<std::uint64_t, std::string>& a,
                          const std::variant<std::uint64_t, std::string>& b) {
  // Numbers sort after words; words compare as text.
  if (a.index() != b.index()) return a.index() == 0 ? 1 : -1;
  if (a.index() == 0) {
    auto x = std::get<0>(a), y = std::get<0>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  int c = std::get<1>(a).compare(std::get<1>(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::strong_ordering to_ordering(int c) {
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

Version Version::public_version() const {
  Version v = *this;
  v.local.clear();
  return v;
}

Version Version::base_version() const {
  Version v;
  v.epoch = epoch;
  v.release = release;
  return v;
}

// Keys are compared from most to least significant and the first difference decides. One chain in
// ascending order is 1.0.dev1, 1.0a1.dev1, 1.0a1, 1.0, 1.0.post1.dev1, 1.0.post1. Equality is
// built on this, so 1.0 equals 1.0.0 although their release vectors differ.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (a.epoch != b.epoch) return a.epoch <=> b.epoch;
  std::size_t n = std::max(a.release.size(), b.release.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.release.size() ? a.release[i] : 0;
    std::uint64_t y = i < b.release.size() ? b.release[i] : 0;
    if (x != y) return x <=> y;
  }
  // Pre-release rank: a lone dev release sorts first, no pre-release last.
  auto pre_rank = [](const Version& v) -> std::pair<int, std::pair<int, std::uint64_t>> {
    // A dev release of a post release is not a lone one: 1.0.post1.dev1 takes rank 1 and sorts
    // after 1.0.
    if (!v.pre && !v.post && v.dev) return {-1, {}};
    if (!v.pre) return {1, {}};
    return {0, *v.pre};
  };
  if (auto c = pre_rank(a) <=> pre_rank(b); c != 0) return c;
  auto post_rank = [](const Version& v) { return v.post ? std::pair{1, *v.post} : std::pair{0, std::uint64_t{0}}; };
  if (auto c = post_rank(a) <=> post_rank(b); c != 0) return c;
  auto dev_rank = [](const Version& v) { return v.dev ? std::pair{0, *v.dev} : std::pair{1, std::uint64_t{0}}; };
  if (auto c = dev_rank(a) <=> dev_rank(b); c != 0) return c;
  // A version without a label sorts before one with a label, and a list that merely continues
  // another sorts after it: 1.0, 1.0+a, 1.0+a.1.
  if (a.local.empty() != b.local.empty()) return a.local.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  std::size_t m = std::min(a.local.size(), b.local.size());
  for (std::size_t i = 0; i < m; ++i) {
    if (int c = compare_local_segment(a.local[i], b.local[i]); c != 0) return to_ordering(c);
  }
  return a.local.size() <=> b.local.size();
}

std::optional<Version> parse_version(std::string_view text) {
  Scanner s{text};
  s.skip_blanks();
  Version v;
  bool wildcard = false;
  if (!scan_version(s, Allowed{.local = true}, v, wildcard)) return std::nullopt;
  s.skip_blanks();
  if (!s.done()) return std::nullopt;
  return v;
}

namespace {

/// Scans one specifier at the cursor; the cursor ends right after it.
std::optional<Specifier> scan_specifier(Scanner& s) {
  // Longer operators come first: were "<" tried before "<=", the "=" would be left where a version
  // is expected.
  static constexpr std::pair<std::string_view, Operator> kOperators[] = {
      {"===", Operator::Arbitrary}, {"~=", Operator::Compatible},  {"==", Operator::Equal},
      {"!=", Operator::NotEqual},   {"<=", Operator::LessEqual},   {">=", Operator::GreaterEqual},
      {"<", Operator::Less},        {">", Operator::Greater}};
  Specifier spec;
  bool found = false;
  for (auto [text, op] : kOperators) {
    if (s.word(text)) {
      spec.op = op;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  s.skip_blanks();
  std::size_t start = s.at;
  // This text is not parsed as a version; it runs up to a blank, ";" or ")", which can end a
  // specifier inside a requirement. The version field stays empty, and contains checks for that.
  if (spec.op == Operator::Arbitrary) {
    while (!s.done() && !is_blank(s.peek()) && s.peek() != ';' && s.peek() != ')') ++s.at;
    spec.text = std::string(s.text.substr(start, s.at - start));
    return spec;
  }
  Allowed allowed;
  bool equality = spec.op == Operator::Equal || spec.op == Operator::NotEqual;
  // With other operators the scan does not fail on these parts but stops in front of them:
  // ">=1.0+x" is read up to the "+", and the caller has to notice the rest.
  allowed.wildcard = equality;
  allowed.local = equality;
  allowed.min_release = spec.op == Operator::Compatible ? 2 : 1;
  Version v;
  if (!scan_version(s, allowed, v, spec.wildcard)) return std::nullopt;
  // The scan also consumed the two characters of ".*", so they are cut off again: "==3.12.*"
  // stores "3.12".
  spec.text = std::string(s.text.substr(start, s.at - start - (spec.wildcard ? 2 : 0)));
  spec.version = std::move(v);
  return spec;
}

// Dereferences the version, so contains must have checked it first. A wildcard compares epoch and
// release prefix alone, padding a short candidate with zeros: "==3.12.*" takes 3.12.4 and
// "==3.0.*" takes 3. Without a wildcard, "==1.0" takes 1.0+cpu, but "==1.0+cpu" does not take 1.0.
bool equal_to(const Specifier& spec, const Version& candidate) {
  const Version& wanted = *spec.version;
  if (spec.wildcard) {
    if (candidate.epoch != wanted.epoch) return false;
    for (std::size_t i = 0; i < wanted.release.size(); ++i) {
      std::uint64_t part = i < candidate.release.size() ? candidate.release[i] : 0;
      if (part != wanted.release[i]) return false;
    }
    return true;
  }
  return (wanted.local.empty() ? candidate.public_version() : candidate) == wanted;
}

}  // namespace

std::optional<Specifier> parse_specifier(std::string_view text) {
  Scanner s{text};
  s.skip_blanks();
  auto spec = scan_specifier(s);
  if (!spec) return std::nullopt;
  s.skip_blanks();
  if (!s.done()) return std::nullopt;
  return spec;
}

// No blanks are skipped in front, so the text must begin at the operator. For ">=1, <2" the result
// is 3; it is also 0 when no valid version follows the operator.
std::size_t specifier_length(std::string_view text) {
  Scanner s{text};
  auto spec = scan_specifier(s);
  return spec ? s.at : 0;
}

bool contains(const Specifier& spec, const Version& candidate) {
  if (!spec.version) return false;
  const Version& wanted = *spec.version;
  // Pre-releases are settled before the operator's own test. ">=3.13rc1" lets 3.13rc2 through to
  // the switch, ">=3.12" refuses it, and "!=", "<" and ">" refuse pre-releases even when they name
  // one.
  bool admits_prereleases =
      (spec.op == Operator::Equal || spec.op == Operator::GreaterEqual || spec.op == Operator::LessEqual) &&
      wanted.is_prerelease();
  if (candidate.is_prerelease() && !admits_prereleases) return false;
  switch (spec.op) {
    case Operator::Equal:
      return equal_to(spec, candidate);
    case Operator::NotEqual:
      return !equal_to(spec, candidate);
    case Operator::LessEqual:
      // The label must go before an upper bound is tested: 1.0+cpu sorts after 1.0, yet "<=1.0"
      // admits it.
      return candidate.public_version() <= wanted;
    case Operator::GreaterEqual:
      return candidate.public_version() >= wanted;
    case Operator::Less:
      if (!(candidate < wanted)) return false;
      // "<3.12" does not admit 3.12's own pre-releases.
      return wanted.is_prerelease() || !candidate.is_prerelease() ||
             candidate.base_version() != wanted.base_version();
    case Operator::Greater:
      if (!(candidate > wanted)) return false;
      // ">3.12" admits neither 3.12's post releases nor its local versions.
      if (!wanted.is_postrelease() && candidate.is_postrelease() &&
          candidate.base_version() == wanted.base_version()) {
        return false;
      }
      return candidate.local.empty() || candidate.base_version() != wanted.base_version();
    case Operator::Compatible:
    case Operator::Arbitrary:
      return false;
  }
  return false;
}

}  // namespace tarvick::resolver::pep440
