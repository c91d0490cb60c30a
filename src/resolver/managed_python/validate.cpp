/*
 * Screens strings bound for `uv` and answers with a refusal message or nothing. Requirements and
 * version clauses are handed to the pep508 and pep440 parsers, with narrower rules applied to what
 * those accept, while the cut-off is matched character by character with the small helpers here.
 * The validators keep no state, so their order decides only which message a manifest with several
 * faults gets.
 */
#include "resolver/managed_python/validate.hpp"

#include <fmt/format.h>

#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "resolver/pep440.hpp"
#include "resolver/pep508.hpp"

namespace tarvick::resolver::managed_python {

namespace {

// The first character picks the parser: "3.12" is read as a bare version, ">=3.10" as a specifier.
// Trimming comes first, so the blank after the comma in ">=3.10, <3.13" does no harm.
bool accepted_clause(std::string_view clause) {
  clause = utf8::trim_white_space(clause);
  if (clause.empty()) return false;
  if (clause[0] != '<' && clause[0] != '>' && clause[0] != '=' && clause[0] != '!' && clause[0] != '~') {
    return pep440::parse_version(clause).has_value();
  }
  auto spec = pep440::parse_specifier(clause);
  if (!spec) return false;
  // `~=` and `===` parse as PEP 440 specifiers but are refused here; ClauseOperator in
  // selection.hpp has no value for either.
  return spec->op != pep440::Operator::Compatible && spec->op != pep440::Operator::Arbitrary;
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
  // A range past the end counts as "no digits" rather than being read, which is also what stops
  // the fraction loop in rfc3339_time at the end of the text.
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Does no checking of its own: the caller must have passed both positions through digits first.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

/// "YYYY-MM-DD" with a month and day in range.
bool rfc3339_date(std::string_view text) {
  if (text.size() != 10 || !digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
      !digits(text, 8, 2)) {
    return false;
  }
  int month = two_digits(text, 5), day = two_digits(text, 8);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

/// "HH:MM:SS" with an optional fraction, then "Z" or "+HH:MM" / "-HH:MM".
bool rfc3339_time(std::string_view text) {
  if (text.size() < 8 || !digits(text, 0, 2) || text[2] != ':' || !digits(text, 3, 2) || text[5] != ':' ||
      !digits(text, 6, 2)) {
    return false;
  }
  // Second 60 is allowed because RFC 3339 has leap seconds.
  if (two_digits(text, 0) > 23 || two_digits(text, 3) > 59 || two_digits(text, 6) > 60) return false;
  std::size_t at = 8;
  if (at < text.size() && text[at] == '.') {
    std::size_t start = ++at;
    while (digits(text, at, 1)) ++at;
    // A dot needs at least one digit after it, so "12:00:00.Z" is refused.
    if (at == start) return false;
  }
  // Whatever is left must be the zone in full. An empty rest fails the size test below, so a time
  // without an offset is refused.
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
         digits(zone, 4, 2) && two_digits(zone, 1) <= 23 && two_digits(zone, 4) <= 59;
}

}  // namespace

std::optional<std::string> validate_python_requirements(const std::vector<std::string>& requirements) {
  for (const std::string& entry : requirements) {
    auto parsed = pep508::parse_requirement(entry);
    // The `name @ url` form is a valid PEP 508 requirement and parses, so it has to be refused
    // separately.
    if (!parsed || parsed->url) {
      return fmt::format(
          "Python requirement `{}` is not accepted: host-side managed resolution accepts named package "
          "requirements only",
          entry);
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_python_version_constraints(const std::vector<std::string>& constraints) {
  for (const std::string& entry : constraints) {
    for (std::string_view clause : split(entry, ',')) {
      if (!accepted_clause(clause)) {
        return fmt::format(
            "Python version constraint `{}` is not accepted: host-side managed resolution accepts version numbers "
            "and supported PEP 440 version specifiers only",
            entry);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_exclude_newer(const std::optional<std::string>& exclude_newer) {
  if (!exclude_newer) return std::nullopt;
  const std::string& value = *exclude_newer;
  // Long enough for any timestamp with nanoseconds and an offset.
  constexpr std::size_t max_length = 40;
  bool accepted = false;
  if (value.size() <= max_length) {
    // A lower-case "t" or a blank may also separate date and time. In "2025-01-31T12:00:00Z" the
    // separator is at 10, so the date is the ten characters before it and the time starts at 11.
    std::size_t t = value.find_first_of("Tt ");
    accepted = t == std::string::npos ? rfc3339_date(value)
                                      : rfc3339_date(std::string_view(value).substr(0, t)) &&
                                            rfc3339_time(std::string_view(value).substr(t + 1));
  }
  if (accepted) return std::nullopt;
  // The value itself is not repeated: it comes from the sandboxed worker.
  return std::string(
      "Python `exclude_newer` is not accepted: host-side managed resolution accepts an RFC 3339 date or timestamp "
      "only");
}

std::optional<std::string> validate_manifest(const python_records::PythonRequirementManifest& manifest) {
  if (auto refused = validate_python_requirements(manifest.packages)) return refused;
  if (auto refused = validate_python_version_constraints(manifest.python_version)) return refused;
  return validate_exclude_newer(manifest.exclude_newer);
}

}  // namespace tarvick::resolver::managed_python
