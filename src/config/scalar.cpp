/*
 * Decides which type an unquoted text has, then converts the result into a tree value. Resolution
 * tries the forms from the narrowest to the widest: words, integers, special floats, decimal
 * floats, and finally a plain string. A form that does not fit falls through to the next, so
 * resolution itself has no error; only the conversion can fail, on infinity and NaN.
 */
#include "config/scalar.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <cctype>

namespace tarvick::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Digits of the given base, all of `text` (nonempty), as a value that fits
/// in 64 signed bits.
std::optional<std::int64_t> parse_digits(std::string_view text, int base, bool negative) {
  if (text.empty()) return std::nullopt;
  // Rejects a sign, a separator or a digit outside the base up front: `1_000` and, in base 8, `9`
  // give nullopt.
  for (char c : text) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return std::nullopt;
  }
  // Unsigned, because the magnitude of the smallest signed value, 9223372036854775808, is one more
  // than a signed 64-bit integer can hold. A number beyond even 64 unsigned bits makes from_chars
  // report an error.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // Exactly max + 1 is the smallest signed value. It is returned directly, as the cast and
    // negation used for the other magnitudes cannot represent it.
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

/// Whether `text` is a decimal float: optional sign, digits with an optional
/// point (at least one digit on either side), an optional exponent.
bool is_decimal_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so `5.` and `.5` pass while a lone `.` or
  // `-` fails.
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    // An exponent mark needs digits after it: `1e` and `1e+` are not floats and end up as strings.
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

}  // namespace

Scalar resolve_plain(std::string_view text) {
  if (text == "~" || text == "null" || text == "Null" || text == "NULL") return NullScalar{};
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (text.size() > 1 && text[0] == '+' && is_digit(text[1])) {
    if (auto v = parse_digits(text.substr(1), 10, false)) return *v;
  }
  // No sign is accepted before these prefixes: `0x1F` gives 31 and `0o17` gives 15, but `-0x1F`
  // stays a string, as does `0o9`.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    if (auto v = parse_digits(text.substr(2), text[1] == 'o' ? 8 : 16, false)) return *v;
  }
  {
    // Leading zeros do not mean octal here: `007` is 7. An integer outside the signed 64-bit range
    // is not an error but falls through to the float rule, so `9223372036854775808` becomes a
    // double.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!digits.empty() && is_digit(digits[0])) {
      if (auto v = parse_digits(digits, 10, negative)) return *v;
    }
  }
  for (std::string_view word : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (text == word) return std::numeric_limits<double>::infinity();
  }
  for (std::string_view word : {"-.inf", "-.Inf", "-.INF"}) {
    if (text == word) return -std::numeric_limits<double>::infinity();
  }
  for (std::string_view word : {".nan", ".NaN", ".NAN"}) {
    if (text == word) return std::numeric_limits<double>::quiet_NaN();
  }
  if (is_decimal_float(text)) {
    // strtod needs a terminating null character, which a string_view does not promise.
    std::string copy(text);
    // strtod in the "C" locale (the program never changes it); unlike
    // from_chars it turns overflow into infinity and underflow into zero.
    return std::strtod(copy.c_str(), nullptr);
  }
  // Empty text matches none of the forms above and becomes an empty string, not null.
  return std::string(text);
}

Result<ConfigValue> scalar_to_value(Scalar scalar) {
  struct Visitor {
    Result<ConfigValue> operator()(NullScalar) const { return ConfigValue(); }
    Result<ConfigValue> operator()(bool b) const { return ConfigValue(b); }
    Result<ConfigValue> operator()(std::int64_t i) const {
      if (i >= 0) return ConfigValue(static_cast<std::uint64_t>(i));
      return ConfigValue::negative(i);
    }
    Result<ConfigValue> operator()(double d) const {
      // Catches the written `.inf` and `.nan` as well as a decimal that overflowed during
      // resolution, such as `1e999`.
      if (!std::isfinite(d)) return fail("non-finite numbers are unsupported");
      return ConfigValue(d);
    }
    Result<ConfigValue> operator()(std::string& s) const { return ConfigValue::string(std::move(s)); }
  };
  return std::visit(Visitor{}, scalar);
}

}  // namespace tarvick::config
