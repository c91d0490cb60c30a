#pragma once
/// The compact JSON writer. Output goes to a sink, anything with
/// `write(std::string_view)`: a string being built, or a pipe written piece by
/// piece. Strings escape the quote, the backslash and control characters
/// (\b \t \n \f \r as two-character escapes, the rest as lower-case \u00xx);
/// the solidus, DEL and all non-ASCII characters are written raw, so a written
/// value never holds a raw line feed.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json/describe.hpp"
#include "common/json/value.hpp"

namespace tarvick::json {

/// Appends to a string.
struct StringSink {
  std::string& out;
  void write(std::string_view piece) { out.append(piece); }
  /// Room for `n` more bytes, so that long strings grow the buffer once.
  void reserve(std::size_t n) {
    if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
  }
};

namespace detail {

/// For each byte: 0 when it is written as it is, else the character after the
/// backslash ('u' for the \u00xx form).
struct EscapeTable {
  char code[256];
  constexpr EscapeTable() : code{} {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[static_cast<unsigned char>('\b')] = 'b';
    code[static_cast<unsigned char>('\t')] = 't';
    code[static_cast<unsigned char>('\n')] = 'n';
    code[static_cast<unsigned char>('\f')] = 'f';
    code[static_cast<unsigned char>('\r')] = 'r';
    code[static_cast<unsigned char>('"')] = '"';
    code[static_cast<unsigned char>('\\')] = '\\';
  }
};
inline constexpr EscapeTable kEscapes{};

/// Index of the first byte at or after `from` that needs an escape, or size.
std::size_t next_escape(std::string_view text, std::size_t from);

}  // namespace detail

/// Writes a JSON string: the opening quote, each run of characters that need
/// no escape, each escape, and the closing quote, each as one piece.
template <class Sink>
void write_string(Sink& sink, std::string_view text) {
  if constexpr (requires { sink.reserve(text.size()); }) sink.reserve(text.size() + 2);
  sink.write("\"");
  std::size_t start = 0;
  for (;;) {
    std::size_t at = detail::next_escape(text, start);
    if (at > start) sink.write(text.substr(start, at - start));
    if (at == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[at]);
    char code = detail::kEscapes.code[c];
    if (code == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      sink.write(std::string_view(escape, 6));
    } else {
      char escape[2] = {'\\', code};
      sink.write(std::string_view(escape, 2));
    }
    start = at + 1;
  }
  sink.write("\"");
}

template <class Sink, class Integer>
void write_integer(Sink& sink, Integer value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  sink.write(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

/// Writes any value compactly; members in their order, repeated keys kept.
/// Non-finite floats, which JSON cannot hold, are written as null.
template <class Sink>
void write_value(Sink& sink, const Value& value) {
  switch (value.kind()) {
    case Kind::Null: sink.write("null"); return;
    case Kind::Boolean: sink.write(value.as_bool() ? "true" : "false"); return;
    case Kind::Unsigned: write_integer(sink, value.as_unsigned()); return;
    case Kind::Signed: write_integer(sink, value.as_signed()); return;
    case Kind::Float: {
      double d = value.as_float();
      if (d - d != 0) {
        sink.write("null");
      } else {
        sink.write(format_float(d));
      }
      return;
    }
    case Kind::String: write_string(sink, value.as_string()); return;
    case Kind::Array: {
      sink.write("[");
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) sink.write(",");
        first = false;
        write_value(sink, item);
      }
      sink.write("]");
      return;
    }
    case Kind::Object: {
      sink.write("{");
      bool first = true;
      for (const Member& m : value.as_object()) {
        if (!first) sink.write(",");
        first = false;
        write_string(sink, m.key.view());
        sink.write(":");
        write_value(sink, m.value);
      }
      sink.write("}");
      return;
    }
  }
}

/// A value as compact JSON text.
std::string to_string(const Value& value);

/// A value for people to read: one member or element per line, indented by
/// two spaces per level, ": " after each key, members in their order. Empty
/// arrays and objects stay "[]" and "{}"; no line feed at the end.
std::string to_pretty_string(const Value& value);

}  // namespace tarvick::json
