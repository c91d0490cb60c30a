/*
 * Decides by tests in turn: a reserved-word lookup, a Unicode name pattern, and a check for a dot
 * before a digit.
 */
#include "vorrel/syntax.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace tarvick::vorrel::syntax {
namespace {

// Sorted byte-wise for the binary search.
constexpr std::array<std::string_view, 19> kReservedWords{
    "FALSE", "Inf",  "NA",  "NA_character_", "NA_complex_", "NA_integer_", "NA_real_",
    "NULL",  "NaN",  "TRUE", "break",        "else",        "for",         "function",
    "if",    "in",   "next", "repeat",       "while"};

// Stops the build if a word is out of order; capitals sort first, so "NULL" precedes "NaN".
static_assert(std::is_sorted(kReservedWords.begin(), kReservedWords.end()));

const RE2& name_pattern() {
  static const RE2 kPattern("^[\\p{L}\\p{Nl}.][\\p{L}\\p{Nl}\\p{Mn}\\p{Mc}\\p{Nd}\\p{Pc}.]*$");
  return kPattern;
}

}  // namespace

bool is_valid_symbol(std::string_view text) {
  if (text.empty()) return false;
  if (std::binary_search(kReservedWords.begin(), kReservedWords.end(), text)) return false;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), name_pattern())) return false;
  // The pattern lets ".2x" through, but R reads its start as a number; ".x" and a single "." pass.
  return !(text[0] == '.' && text.size() > 1 && text[1] >= '0' && text[1] <= '9');
}

}  // namespace tarvick::vorrel::syntax
