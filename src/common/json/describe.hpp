#pragma once
/// The wording of decoding failures: how a found value is described, how
/// lists of names are written, and the fixed failure templates shared by every
/// wire record ("missing field `{}`", "invalid type: {}, expected {}"...).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace tarvick::json {

/// Shortest text that reads back as the same double, always with a decimal
/// point or an exponent: 1.0, 1.5, -0.0, 1e20, 1.5e-7, 0.001.
std::string format_float(double value);

/// A string between double quotes with quotes, backslashes and control
/// characters escaped by backslashes ("a\"b\n", "\u{1}").
std::string debug_quote(std::string_view text);

/// What a value is, for "invalid type" and "invalid value" failures:
/// "null", "boolean `true`", "integer `7`", "floating point `1.0`",
/// "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view text);

/// Names in backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

/// "1 element" / "{n} elements".
std::string element_count(std::size_t n);

// Failure templates.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
/// "unknown field `{}`, expected {}", or "..., there are no fields".
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields);
/// "unknown variant `{}`, expected {}", or "..., there are no variants".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
/// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);

}  // namespace tarvick::json
