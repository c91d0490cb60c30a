/*
 * A recursive descent parser for one-line values such as `{a: 1, b=[x, y]}`. All functions share a
 * cursor whose `rest` shrinks from the front as text is consumed, and each step skips the white
 * space after what it took, so the next can look straight at `rest[0]`. Containers recurse through
 * `parse_node`; leaves and keys are cut out by `scan_token`, after which quoted ones go to the
 * YAML parser and bare values to the plain scalar rules.
 */
#include "config/inline/inline_value.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "config/document.hpp"

namespace tarvick::config::inline_value {
namespace {

Result<ConfigValue> failure(std::string message) { return fail(std::move(message)); }

bool starts_with_quote(std::string_view text) { return !text.empty() && (text[0] == '"' || text[0] == '\''); }

}  // namespace

std::size_t whitespace_at(std::string_view text) { return utf8::white_space_at(text); }

void skip_whitespace(Cursor& cursor) {
  while (std::size_t n = whitespace_at(cursor.rest)) cursor.rest.remove_prefix(n);
}

std::string_view trim(std::string_view text) { return utf8::trim_white_space(text); }

Result<ConfigValue> parse_value(std::string_view text) {
  // Tested before trimming, so even a trailing line break is refused.
  if (text.find_first_of("\n\r") != std::string_view::npos) return failure("expected an inline value");
  Cursor cursor{trim(text)};
  auto value = parse_node(cursor, 0);
  if (!value) return value;
  // A bare value ends at a delimiter: `a,b` yields `a` and leaves `,b`, which fails here.
  if (!cursor.rest.empty()) return failure("unexpected text after value");
  return value;
}

Result<ConfigValue> parse_node(Cursor& cursor, int depth) {
  if (!cursor.rest.empty() && (cursor.rest[0] == '{' || cursor.rest[0] == '[')) {
    // The outermost value has depth 0, so exactly `kMaxNesting` levels of brackets are accepted.
    // Scalars at the deepest level are not counted.
    if (depth >= kMaxNesting) return failure(fmt::format("inline values nest deeper than {} levels", kMaxNesting));
  }
  if (!cursor.rest.empty() && cursor.rest[0] == '{') {
    cursor.rest.remove_prefix(1);
    skip_whitespace(cursor);
    Mapping mapping;
    if (!cursor.rest.empty() && cursor.rest[0] == '}') {
      cursor.rest.remove_prefix(1);
      skip_whitespace(cursor);
      return ConfigValue(std::move(mapping));
    }
    for (;;) {
      auto token = scan_token(cursor, TokenMode::Key);
      if (!token) return std::unexpected(std::move(token.error()));
      std::string key;
      if (starts_with_quote(*token)) {
        auto quoted = parse_quoted_scalar(*token);
        if (!quoted) return quoted;
        if (!quoted->is(json::Kind::String)) return failure("expected a string key");
        key = std::move(quoted->string_ref()).take();
      } else {
        // A bare key skips the plain scalar rules: in `{12: x}` the key is the string `12`.
        key = std::string(*token);
      }
      if (cursor.rest.empty() || (cursor.rest[0] != ':' && cursor.rest[0] != '=')) {
        return failure("expected ':' or '=' after object key");
      }
      cursor.rest.remove_prefix(1);
      skip_whitespace(cursor);
      auto value = parse_node(cursor, depth + 1);
      if (!value) return value;
      insert(mapping, std::move(key), std::move(*value));
      auto closed = expect_separator(cursor, '}');
      if (!closed) return std::unexpected(std::move(closed.error()));
      // True means that the closing bracket was consumed; false means that a comma was, and
      // another entry must follow.
      if (*closed) return ConfigValue(std::move(mapping));
    }
  }
  if (!cursor.rest.empty() && cursor.rest[0] == '[') {
    cursor.rest.remove_prefix(1);
    skip_whitespace(cursor);
    json::Array items;
    if (!cursor.rest.empty() && cursor.rest[0] == ']') {
      cursor.rest.remove_prefix(1);
      skip_whitespace(cursor);
      return ConfigValue(std::move(items));
    }
    for (;;) {
      // An empty element, as in `[1,,2]`, reaches `scan_token` at the second comma and fails with
      // "expected a value".
      auto item = parse_node(cursor, depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
      auto closed = expect_separator(cursor, ']');
      if (!closed) return std::unexpected(std::move(closed.error()));
      if (*closed) return ConfigValue(std::move(items));
    }
  }
  auto token = scan_token(cursor, TokenMode::Value);
  if (!token) return std::unexpected(std::move(token.error()));
  if (starts_with_quote(*token)) return parse_quoted_scalar(*token);
  return scalar_to_value(resolve_plain(*token));
}

// The token is a view into the text under the cursor and is valid only as long as that text.
// Quotes stay on it, which is how `parse_node` tells quoted from bare.
Result<std::string_view> scan_token(Cursor& cursor, TokenMode mode) {
  std::string_view text = cursor.rest;
  std::string_view token;
  if (starts_with_quote(text)) {
    char quote = text[0];
    std::size_t i = 1;
    bool closed = false;
    while (i < text.size()) {
      char c = text[i];
      if (quote == '"' && c == '\\') {
        // The backslash takes the next character (one whole UTF-8 sequence).
        if (i + 1 >= text.size()) break;
        // The length is 0 for ASCII, which then counts as one byte. In `"a\"b"` the backslash at 2
        // moves the scan to 4, past the inner quote, and the string closes at 5.
        std::size_t length = utf8::valid_sequence_length(text.substr(i + 1));
        i += 1 + (length == 0 ? 1 : length);
        continue;
      }
      if (c == quote) {
        // A doubled single quote stands for one quote and does not close: `'it''s'` jumps from 3
        // to 5 and ends at 6.
        if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          i += 2;
          continue;
        }
        closed = true;
        ++i;
        break;
      }
      ++i;
    }
    if (!closed) return fail("unterminated quoted string");
    token = text.substr(0, i);
    cursor.rest.remove_prefix(i);
  } else {
    // Only keys stop at `:` and `=`, so a value such as `8:30` stays whole.
    std::string_view delimiters = mode == TokenMode::Key ? std::string_view(",:=[]{}") : std::string_view(",[]{}");
    std::size_t end = text.find_first_of(delimiters);
    if (end == std::string_view::npos) end = text.size();
    token = text.substr(0, end);
    cursor.rest.remove_prefix(end);
  }
  token = trim(token);
  if (token.empty()) {
    return fail(mode == TokenMode::Key ? "expected an object key" : "expected a value");
  }
  skip_whitespace(cursor);
  return token;
}

Result<bool> expect_separator(Cursor& cursor, char closing) {
  if (!cursor.rest.empty() && cursor.rest[0] == closing) {
    cursor.rest.remove_prefix(1);
    skip_whitespace(cursor);
    return true;
  }
  if (!cursor.rest.empty() && cursor.rest[0] == ',') {
    cursor.rest.remove_prefix(1);
    skip_whitespace(cursor);
    // A comma directly before the closing bracket is accepted, so `[1, 2,]` has two elements.
    if (!cursor.rest.empty() && cursor.rest[0] == closing) {
      cursor.rest.remove_prefix(1);
      skip_whitespace(cursor);
      return true;
    }
    return false;
  }
  return fail(fmt::format("expected ',' or '{}'", closing));
}

}  // namespace tarvick::config::inline_value
