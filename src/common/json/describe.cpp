/*
 * Builds the wording of decoding failures in layers. describe picks a phrase by the value's kind
 * and sends floats and strings through format_float and debug_quote; the templates further down
 * join such phrases with field names, counts and name lists. No state is shared, and each function
 * returns a new string.
 */
#include "common/json/describe.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tarvick::json {

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // The sign bit is asked rather than `value < 0`, so that -0.0 keeps its minus. From here on only
  // the magnitude matters.
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) return out + "0.0";

  // The shortest round-trip digits and decimal exponent, then laid out as a
  // plain decimal when that stays short and in scientific form otherwise.
  char buffer[64];
  // 1500.0 comes out as "1.5e+03". No double needs 64 characters in this form, which is why the
  // error code is not looked at.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars takes a minus but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // value = 0.DIGITS * 10^point
  const int length = static_cast<int>(digits.size());
  // For 1500.0 the digits are "15" and the exponent is 3, so point is 4 and k is 2.
  const int point = exponent + 1;
  const int k = point - length;  // value = DIGITS * 10^k

  // A whole number: "15" with k 2 gets two zeros and reads "1500.0". The limit of 16 keeps 1e15
  // plain, while 1e16 has point 17 and goes to the scientific form.
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The decimal point falls inside the digits: 12.5 has the digits "125" and point 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.001 has point -2, so two zeros go before its digit. The smallest power of ten written this
    // way is 0.00001, with point -4.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1.5e-7 has the digits "15" and point -6, and the exponent written is point - 1. A single
    // digit gets no decimal point: 1e20.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Each `continue` goes on with the next byte of the text, past the tests after the switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters U+0080..U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // The second byte is the code point itself (U+0085 is C2 85). It is already written, so the
      // loop must not see it again.
      ++i;
    } else {
      // Other bytes, multi-byte UTF-8 among them, pass through unchanged.
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_float(double value) { return fmt::format("floating point `{}`", format_float(value)); }
std::string describe_string(std::string_view text) { return "string " + debug_quote(text); }

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return describe_unsigned(value.as_unsigned());
    case Kind::Signed: return describe_signed(value.as_signed());
    case Kind::Float: return describe_float(value.as_float());
    case Kind::String: return describe_string(value.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Needs at least one name: an empty span would give a bare "one of ". Both callers below test for
// that first.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string element_count(std::size_t n) {
  return n == 1 ? std::string("1 element") : fmt::format("{} elements", n);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, name_list(fields));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(variants));
}

std::string elements_in_sequence(std::size_t n) { return element_count(n) + " in sequence"; }

}  // namespace tarvick::json
