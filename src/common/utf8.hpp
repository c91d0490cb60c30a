#pragma once
/// UTF-8 helpers shared by the JSON layer and the output handling.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvick::utf8 {

/// Length (2 to 4) of the valid multi-byte sequence at the start of `bytes`,
/// or 0 when it does not start with one (overlong forms, surrogates and code
/// points above U+10FFFF are invalid). ASCII is not a multi-byte sequence.
std::size_t valid_sequence_length(std::string_view bytes);

/// Whether all of `bytes` is valid UTF-8.
bool is_valid(std::string_view bytes);

/// Where a trailing sequence that later bytes could still complete begins;
/// the length of `bytes` when there is none.
std::size_t incomplete_tail_start(std::string_view bytes);

/// Appends `bytes` decoded as UTF-8, each maximal invalid part replaced by
/// one U+FFFD.
void decode_lossy(std::string_view bytes, std::string& out);

/// Appends the UTF-8 encoding of a code point (which must be a scalar value).
void append(std::string& out, char32_t code_point);

/// The length in bytes of the Unicode White_Space character at the start of
/// `text`, or 0 when it does not start with one.
std::size_t white_space_at(std::string_view text);

/// `text` without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

/// Whether `at` (at most the text's length) falls between two characters of
/// valid UTF-8 text.
inline bool is_char_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

/// The last character boundary at or before `at` (clamped to the length).
inline std::size_t floor_char_boundary(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  while (at > 0 && !is_char_boundary(text, at)) --at;
  return at;
}

/// The first character boundary at or after `at` (clamped to the length).
inline std::size_t ceil_char_boundary(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  while (at < text.size() && !is_char_boundary(text, at)) ++at;
  return at;
}

}  // namespace tarvick::utf8
