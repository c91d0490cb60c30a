/*
 * Turns uv's JSON inventory into candidates, orders them by preference and picks the first one
 * that meets the version constraints. read_inventory drops well-formed entries that cannot be
 * used, order_candidates ranks the rest, and select_python_version walks the ranked list from the
 * front. Selection does no sorting of its own, so the list must be ordered first. Each constraint
 * clause is parsed into several forms, and the form compared depends on whether the candidate's
 * text is a plain major.minor.patch.
 */
#include "resolver/managed_python/selection.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace tarvick::resolver::managed_python {

namespace {

// The three numeric kinds share one name, so a patch of -1 is reported as "invalid type: a number,
// expected u64 for `patch`".
std::string_view kind_name(json::Kind kind) {
  switch (kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Boolean:
      return "a boolean";
    case json::Kind::Unsigned:
    case json::Kind::Signed:
    case json::Kind::Float:
      return "a number";
    case json::Kind::String:
      return "a string";
    case json::Kind::Array:
      return "an array";
    case json::Kind::Object:
      return "an object";
  }
  return "a value";
}

std::expected<std::string_view, std::string> string_field(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  if (value == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!value->is(json::Kind::String)) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", kind_name(value->kind()), key));
  }
  return value->as_string();
}

std::expected<std::uint64_t, std::string> part_field(const json::Value& parts, std::string_view key) {
  const json::Value* value = parts.find(key);
  if (value == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!value->is(json::Kind::Unsigned)) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected u64 for `{}`", kind_name(value->kind()), key));
  }
  return value->as_unsigned();
}

/// Reads one entry; nothing when it is well-formed but not usable.
std::expected<std::optional<PythonCandidate>, std::string> read_entry(const json::Value& entry, bool managed) {
  // Shape is checked before usability: a missing field or wrong type is an error even in an entry
  // that would be skipped anyway, such as one for another implementation. Keys not looked up here
  // are ignored.
  if (!entry.is(json::Kind::Object)) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct UvPython", kind_name(entry.kind())));
  }
  auto version = string_field(entry, "version");
  if (!version) return std::unexpected(version.error());
  const json::Value* parts = entry.find("version_parts");
  if (parts == nullptr) return std::unexpected(std::string("missing field `version_parts`"));
  if (!parts->is(json::Kind::Object)) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct VersionParts", kind_name(parts->kind())));
  }
  PythonCandidate candidate;
  for (auto [key, slot] : {std::pair{"major", &candidate.major}, std::pair{"minor", &candidate.minor},
                           std::pair{"patch", &candidate.patch}}) {
    auto part = part_field(*parts, key);
    if (!part) return std::unexpected(part.error());
    *slot = *part;
  }
  auto variant = string_field(entry, "variant");
  if (!variant) return std::unexpected(variant.error());
  auto implementation = string_field(entry, "implementation");
  if (!implementation) return std::unexpected(implementation.error());
  // The field may be absent or null, and both mean that the entry is not a link; any other
  // non-string type is an error.
  const json::Value* symlink = entry.find("symlink");
  if (symlink != nullptr && !symlink->is(json::Kind::Null) && !symlink->is(json::Kind::String)) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string for `symlink`", kind_name(symlink->kind())));
  }
  bool has_symlink = symlink != nullptr && symlink->is(json::Kind::String);
  auto parsed = pep440::parse_version(*version);
  // Links are skipped, as are other variants and implementations. A version that PEP 440 parsing
  // rejects also only drops its entry and does not fail the inventory.
  if (has_symlink || *variant != "default" || *implementation != "cpython" || !parsed) {
    return std::optional<PythonCandidate>();
  }
  candidate.version_text = std::string(*version);
  candidate.version = std::move(*parsed);
  // "3.14.0rc1" has the parts 3, 14 and 0, which print as "3.14.0"; the texts differ, so the
  // candidate is non-canonical. It then sorts behind the canonical ones and is matched by other
  // rules in satisfies.
  candidate.non_canonical =
      candidate.version_text != fmt::format("{}.{}.{}", candidate.major, candidate.minor, candidate.patch);
  candidate.managed = managed;
  return std::optional<PythonCandidate>(std::move(candidate));
}

/// The keys of the first sort: canonical first, the preferred listing
/// first, then newest first.
bool first_order(const PythonCandidate& a, const PythonCandidate& b, bool managed_first) {
  if (a.non_canonical != b.non_canonical) return !a.non_canonical;
  // Only one of the two is managed here, so `a` goes first exactly when its tag equals the
  // preferred one.
  if (a.managed != b.managed) return a.managed == managed_first;
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

// from_chars accepts no plus sign, so one is removed first. The whole piece must be consumed:
// "0rc1" is refused, and so is a number too large for 64 bits.
bool is_numeric_piece(std::string_view piece, std::uint64_t& out) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return false;
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out);
  return ec == std::errc() && ptr == piece.data() + piece.size();
}

// On vectors these operators compare element by element from the left, so {3, 9} is less than {3,
// 11}, where a text comparison would say the opposite.
template <class T>
bool fulfils(ClauseOperator op, const T& a, const T& b) {
  switch (op) {
    case ClauseOperator::Equal:
      return a == b;
    case ClauseOperator::NotEqual:
      return a != b;
    case ClauseOperator::Less:
      return a < b;
    case ClauseOperator::LessEqual:
      return a <= b;
    case ClauseOperator::Greater:
      return a > b;
    case ClauseOperator::GreaterEqual:
      return a >= b;
  }
  return false;
}

bool satisfies(const PythonCandidate& candidate, const VersionClause& clause) {
  // The numeric parts of such a candidate hide its suffix, so the full PEP 440 version is compared
  // instead. A bare number gives no match: "3.14" does not select 3.14.0rc1, whereas the clause
  // "3.14.0rc1" does through `exact`.
  if (candidate.non_canonical) {
    if (clause.specifier) return pep440::contains(*clause.specifier, candidate.version);
    if (clause.exact) return candidate.version == *clause.exact;
    if (clause.numbers) return false;
    return candidate.version_text == clause.text;
  }
  if (clause.exact) return candidate.version == *clause.exact;
  // Comes before the specifier test on purpose: a clause with an operator and plain numbers may
  // have both forms, and canonical candidates are compared by numbers.
  if (clause.numbers) {
    const std::vector<std::uint64_t>& wanted = *clause.numbers;
    std::vector<std::uint64_t> have{candidate.major, candidate.minor, candidate.patch};
    // The candidate is cut or zero-filled to the length of the clause, so only the parts that were
    // written count. For 3.11.5, "<=3.11" compares {3, 11} with {3, 11} and holds, while ">3.11"
    // does not; ">3.11.4" compares all three parts and holds.
    have.resize(wanted.size() < 3 ? wanted.size() : std::max<std::size_t>(wanted.size(), 3), 0);
    std::vector<std::uint64_t> padded = wanted;
    padded.resize(have.size(), 0);
    return fulfils(clause.op, have, padded);
  }
  // Reached by canonical candidates when the clause has an operator but is not purely numeric, for
  // example ">=3.13.0rc1".
  if (clause.specifier) return pep440::contains(*clause.specifier, candidate.version);
  return candidate.version_text == clause.text;
}

}  // namespace

// One malformed entry fails the whole inventory, while a skipped entry leaves no trace. The result
// may therefore be empty without an error, which inventory_for_preference uses to decide on its
// fallback.
std::expected<std::vector<PythonCandidate>, std::string> read_inventory(std::string_view text, bool managed) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(fmt::format("uv returned invalid Python inventory JSON: {}", value.error()));
  if (!value->is(json::Kind::Array)) {
    return std::unexpected(fmt::format("uv returned invalid Python inventory JSON: invalid type: {}, expected a sequence",
                                       kind_name(value->kind())));
  }
  std::vector<PythonCandidate> candidates;
  for (const json::Value& entry : value->as_array()) {
    auto candidate = read_entry(entry, managed);
    if (!candidate) return std::unexpected(fmt::format("uv returned invalid Python inventory JSON: {}", candidate.error()));
    if (*candidate) candidates.push_back(std::move(**candidate));
  }
  return candidates;
}

// Sorts twice. The first sort exists to find the leading candidate of each major.minor series, and
// the second uses that mark to rank the series against each other.
std::vector<PythonCandidate> order_candidates(std::vector<PythonCandidate> candidates, bool managed_first) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const PythonCandidate& a, const PythonCandidate& b) { return first_order(a, b, managed_first); });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (PythonCandidate& candidate : candidates) {
    std::pair series{candidate.major, candidate.minor};
    // The first candidate of a series in sorted order becomes its head: of 3.12.4, 3.12.1 and
    // 3.11.9 the heads are 3.12.4 and 3.11.9. `seen` spans both listings, so a series has one head
    // even when it occurs as managed and as system.
    candidate.series_head = std::find(seen.begin(), seen.end(), series) == seen.end();
    if (candidate.series_head) seen.push_back(series);
  }
  if (candidates.size() <= 1) return candidates;
  bool any_canonical = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return !c.non_canonical; });
  std::uint64_t newest = 0;
  for (const PythonCandidate& candidate : candidates) {
    // A prerelease must not move the threshold while a canonical version exists: 3.15.0rc1 beside
    // 3.14.0 leaves `newest` at 14. If all candidates are non-canonical, they all count.
    if (any_canonical && candidate.non_canonical) continue;
    newest = std::max(newest, candidate.minor);
  }
  // The threshold is newest - 2 and may be negative; the score
  // 2 * |minor - threshold| + (minor > threshold) orders like this pair.
  auto score = [&](const PythonCandidate& c) -> std::pair<std::uint64_t, int> {
    // Adding 2 to the minor instead of subtracting it from `newest` keeps the unsigned arithmetic
    // from wrapping. With newest 14, minor 12 scores {0, 0}, 11 scores {1, 0}, 13 scores {1, 1},
    // 10 scores {2, 0} and 14 scores {2, 1}; the lowest score wins.
    if (c.minor + 2 > newest) return {c.minor + 2 - newest, 1};
    return {newest - c.minor - 2, 0};
  };
  // Within one listing the heads come before older patches. Canonical 3.14.0, 3.13.5, 3.12.8,
  // 3.12.1 and 3.11.9 end up as 3.12.8, 3.11.9, 3.13.5, 3.14.0, 3.12.1, so an unconstrained
  // request gets 3.12.8 and ">=3.13" gets 3.13.5.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const PythonCandidate& a, const PythonCandidate& b) {
    if (a.non_canonical != b.non_canonical) return !a.non_canonical;
    if (a.managed != b.managed) return a.managed == managed_first;
    if (a.series_head != b.series_head) return a.series_head;
    if (auto sa = score(a), sb = score(b); sa != sb) return sa < sb;
    // Equal scores mean equal minors, so this separates the same minor under different majors and
    // puts Python 3 first.
    if ((a.major == 3) != (b.major == 3)) return a.major == 3;
    if (a.minor != b.minor) return a.minor > b.minor;
    return a.patch > b.patch;
  });
  return candidates;
}

// Fills the forms that satisfies chooses from. Text that fits none of them is no error here; it
// stays in `text` for a literal comparison.
VersionClause parse_version_clause(std::string_view clause) {
  VersionClause parsed;
  bool has_operator = true;
  // The two-character operators must be tried first, or ">=3.11" would be read as ">" followed by
  // "=3.11".
  if (clause.size() >= 2 && clause.starts_with(">=")) {
    parsed.op = ClauseOperator::GreaterEqual;
  } else if (clause.size() >= 2 && clause.starts_with("<=")) {
    parsed.op = ClauseOperator::LessEqual;
  } else if (clause.size() >= 2 && clause.starts_with("==")) {
    parsed.op = ClauseOperator::Equal;
  } else if (clause.size() >= 2 && clause.starts_with("!=")) {
    parsed.op = ClauseOperator::NotEqual;
  } else if (clause.starts_with('<')) {
    parsed.op = ClauseOperator::Less;
  } else if (clause.starts_with('>')) {
    parsed.op = ClauseOperator::Greater;
  } else {
    has_operator = false;
  }
  std::size_t operator_length =
      !has_operator ? 0 : (parsed.op == ClauseOperator::Less || parsed.op == ClauseOperator::Greater) ? 1 : 2;
  std::string_view rest = utf8::trim_white_space(clause.substr(operator_length));
  while (rest.ends_with(".*")) rest.remove_suffix(2);
  // The wildcard has been stripped by now, so "3.11.*" becomes "3.11" with the numbers {3, 11}.
  // Since comparison stops at the clause's length, this still matches each canonical 3.11 patch.
  parsed.text = std::string(rest);
  std::vector<std::uint64_t> numbers;
  bool numeric = true;
  for (std::string_view piece : split(rest, '.')) {
    std::uint64_t n = 0;
    if (!is_numeric_piece(piece, n)) {
      numeric = false;
      break;
    }
    numbers.push_back(n);
  }
  if (numeric) parsed.numbers = std::move(numbers);
  if (has_operator) {
    // Parsed from the whole clause, with its operator and any ".*", not from the stripped text.
    parsed.specifier = pep440::parse_specifier(clause);
  } else if (!numeric) {
    parsed.exact = pep440::parse_version(parsed.text);
  }
  return parsed;
}

std::expected<std::string, std::string> select_python_version(const std::vector<PythonCandidate>& candidates,
                                                              const std::vector<std::string>& constraints) {
  std::vector<std::string> clauses;
  for (const std::string& constraint : constraints) {
    // A comma means "and": ">=3.10,<3.13" in one constraint equals two separate constraints. Blank
    // pieces, such as the one after a trailing comma, are dropped.
    for (std::string_view piece : split(constraint, ',')) {
      std::string_view trimmed = utf8::trim_white_space(piece);
      if (!trimmed.empty()) clauses.emplace_back(trimmed);
    }
  }
  if (candidates.empty()) return std::unexpected(std::string("uv did not report a supported CPython interpreter"));
  // Without clauses the ranking alone decides, so the caller's order_candidates call determines
  // the default version.
  if (clauses.empty()) return candidates.front().version_text;
  // A single clause that is literally a listed version wins before any parsing, whatever its rank.
  // Several clauses skip this step, since each of them must hold.
  if (clauses.size() == 1) {
    for (const PythonCandidate& candidate : candidates) {
      if (candidate.version_text == clauses.front()) return candidate.version_text;
    }
  }
  std::vector<VersionClause> parsed;
  for (const std::string& clause : clauses) parsed.push_back(parse_version_clause(clause));
  for (const PythonCandidate& candidate : candidates) {
    // The first candidate in ranked order that meets every clause is taken, which need not be the
    // newest one.
    if (std::all_of(parsed.begin(), parsed.end(), [&](const VersionClause& c) { return satisfies(candidate, c); })) {
      return candidate.version_text;
    }
  }
  std::string joined_clauses;
  for (const std::string& clause : clauses) joined_clauses += (joined_clauses.empty() ? "" : ",") + clause;
  std::string versions;
  for (const PythonCandidate& candidate : candidates) {
    versions += (versions.empty() ? "" : ", ") + candidate.version_text;
  }
  return std::unexpected(fmt::format(
      "Requested Python version constraints could not be satisfied.\n"
      "  constraints: \"{}\"\n"
      "Hint: Call `py_require(python_version = <string>, action = \"set\")` to replace constraints.\n"
      "Available Python versions found: {}\n",
      joined_clauses, versions));
}

}  // namespace tarvick::resolver::managed_python
