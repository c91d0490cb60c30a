#pragma once
/// A pull reader of JSON text under the caller's control. It tracks its place
/// so that every syntax failure reads "{message} at line {} column {}", limits
/// nesting to 127 levels, and keeps member order, repeated keys and number
/// kinds (see value.hpp). The building blocks (next_key, colon, end_object...)
/// let a caller walk an object itself and stop early, as the protocol's
/// tagged-message reader does; read_value reads any complete value.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace tarvick::json {

/// A failed read: one text, with the place appended where the reader knows it.
template <class T>
using ReadResult = std::expected<T, std::string>;

/// Whether strings without escapes may be views into the input (the input
/// must then outlive the values) or are always copied.
enum class Strings { Borrow, Copy };

/// A value the reader has checked but not built: its text, to be read again
/// when someone asks for it, how many elements or members it holds (0 for a
/// scalar), and how many values it is made of, itself and all it holds at any
/// depth (what building it would cost, one `Value` each).
struct RawValue {
  std::string_view text;
  std::size_t elements = 0;
  std::size_t values = 1;
};

class Reader {
 public:
  /// Nesting deeper than this many arrays and objects fails with
  /// "recursion limit exceeded".
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view input, Strings strings = Strings::Borrow)
      : input_(input), strings_(strings) {}

  /// Skips blanks (space, tab, line feed, carriage return) and returns the next
  /// byte without consuming it, or -1 at the end of the input.
  int peek_nonblank();
  /// Consumes one byte.
  void bump() { ++index_; }
  std::size_t offset() const { return index_; }

  /// "{message} at line {} column {}", placed at the last byte consumed.
  std::string error_here(std::string_view message) const;
  /// The same, placed at the next byte (the one a failed peek looked at).
  std::string error_at_next(std::string_view message) const;

  /// Reads one complete value of any kind.
  ReadResult<Value> read_value();
  /// Reads the rest of a string whose opening quote was consumed.
  ReadResult<String> read_string_body();
  /// The same, its text appended to `out`: for building many strings in
  /// place, without a `String` in between.
  ReadResult<void> read_string_body_into(std::string& out);
  /// Checks one complete value exactly as read_value would, with the same
  /// failures, but builds nothing: a long array of strings costs no memory.
  ReadResult<RawValue> skip_value();
  /// Reads the next value only far enough to describe it for an "invalid type"
  /// failure ("integer `7`", "string \"x\"", "sequence"...): scalars are
  /// consumed, arrays and objects are not.
  ReadResult<std::string> describe_next();

  /// Counts one level of nesting; call when standing on '[' or '{'.
  ReadResult<void> enter();
  void leave() { ++remaining_depth_; }

  /// Inside an array: whether another element follows (the reader then stands
  /// on it). `first` is the caller's flag, true before the first element.
  ReadResult<bool> next_element(bool& first);
  /// Inside an object: the next key, or nothing at the closing brace.
  ReadResult<std::optional<String>> next_key(bool& first);
  /// The colon after a key.
  ReadResult<void> colon();
  /// The closing bracket and brace after the last element or member.
  ReadResult<void> end_array();
  ReadResult<void> end_object();
  /// Only blanks may remain: otherwise "trailing characters".
  ReadResult<void> finish();

 private:
  std::string located(std::string_view message, std::size_t at) const;
  /// The value at the next byte `c` when it is not a string, array or object.
  ReadResult<Value> read_scalar(int c);
  ReadResult<Value> read_number(bool negative);
  ReadResult<void> read_literal(std::string_view rest);
  /// After a backslash that is not one of the one-character escapes: a
  /// \uXXXX escape (with its surrogate pair) as one code point.
  ReadResult<char32_t> read_unicode_escape();
  ReadResult<unsigned> read_hex4();
  /// The rest of a string, its unescaped text handed to `out` (a builder, or
  /// nothing when the string is only checked). The result is where the last
  /// run without escapes began and whether there were escapes before it.
  struct StringEnd {
    std::size_t last_run = 0;
    bool escaped = false;
  };
  template <class Out>
  ReadResult<StringEnd> scan_string_body(Out& out);
  ReadResult<Value> read_array();
  ReadResult<Value> read_object();
  /// An array or object (the reader stands on its opening byte) checked
  /// whole; its counts (the text is left empty).
  ReadResult<RawValue> skip_container(bool object);

  std::string_view input_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  Strings strings_;
};

/// Reads a whole document: one value and nothing but blanks after it.
/// Strings are copied, so the value does not depend on `text`.
ReadResult<Value> parse(std::string_view text);

}  // namespace tarvick::json
