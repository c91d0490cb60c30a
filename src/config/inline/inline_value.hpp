#pragma once
/// The inline value grammar of `--config KEY=VALUE`: scalars,
/// lists [a, b] and mappings {key: value} on one line, quoted text read by
/// YAML's rules, bare text by the plain scalar rules of the project file.

#include "common/error.hpp"
#include <string_view>

#include "config/scalar.hpp"

namespace tarvick::config::inline_value {

/// The unread rest of a value text.
struct Cursor {
  std::string_view rest;
};

enum class TokenMode { Key, Value };

/// Whether the text starts with a Unicode White_Space character; its length
/// in bytes, or 0.
std::size_t whitespace_at(std::string_view text);
/// Removes whitespace at the front.
void skip_whitespace(Cursor& cursor);
/// Removes whitespace at both ends.
std::string_view trim(std::string_view text);

/// One complete value.
Result<ConfigValue> parse_value(std::string_view text);

/// One node from the front of the cursor;
/// `depth` counts the lists and mappings around it. Nesting deeper than
/// `kMaxNesting` fails with "inline values nest deeper than 127 levels".
Result<ConfigValue> parse_node(Cursor& cursor, int depth = 0);

/// Cuts one token: a quoted token with
/// its quotes, or bare text up to the first delimiter, trimmed.
Result<std::string_view> scan_token(Cursor& cursor, TokenMode mode);

/// After one element: consumes the separator and tells whether the list or
/// mapping is closed.
Result<bool> expect_separator(Cursor& cursor, char closing);

}  // namespace tarvick::config::inline_value
