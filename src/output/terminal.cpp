/*
 * Splits decoded text at control characters and edits one unfinished line, so that the preview
 * gets what is left after rewrites. write_text sends ordinary runs to write_plain, which fills the
 * head first and hands the rest to write_tail; a newline makes flush_line emit head, omission
 * count and visible tail. A carriage return erases nothing by itself: it sets a flag, and the next
 * non-empty text clears the old line.
 */
#include "output/terminal.hpp"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "transcript/cell_log.hpp"
#include "common/utf8.hpp"
#include "output/preview.hpp"

namespace tarvick::output::terminal {

namespace {

constexpr std::array<bool, 256> kControlTable = [] {
  std::array<bool, 256> table{};
  table['\b'] = table['\n'] = table['\r'] = true;
  return table;
}();

void clear(TerminalLine& line) {
  line.head.clear();
  line.tail.clear();
  line.tail_start = 0;
  line.omitted = 0;
  line.head_full = false;
  line.carriage_return_pending = false;
  line.replace_pending = false;
}

/// Where the next "\b", "\n" or "\r" stands in `text` from `from`, or the
/// text's length. Output is mostly long runs of ordinary text, so runs are
/// skipped sixteen bytes at a time: all three are at most U+000D.
std::size_t find_control(std::string_view text, std::size_t from) {
  const char* data = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i highest = _mm_set1_epi8(0x0D);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // The unsigned minimum equals the byte only for values up to 0x0D, so UTF-8 bytes from 0x80 up
    // are skipped; a tab passes too, hence the table lookup below.
    auto low = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(block, highest), block)));
    while (low != 0) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(low));
      if (kControlTable[static_cast<unsigned char>(data[at])]) return at;
      low &= low - 1;
    }
  }
#endif
  for (; i < text.size(); ++i) {
    if (kControlTable[static_cast<unsigned char>(data[i])]) return i;
  }
  return text.size();
}

/// Length of the last character of a non-empty valid UTF-8 text.
std::size_t last_char_length(std::string_view text) {
  std::size_t at = text.size() - 1;
  while (at > 0 && !utf8::is_char_boundary(text, at)) --at;
  return text.size() - at;
}

void write_tail(TerminalLine& line, std::string_view rest) {
  if (rest.size() < kVisibleTailCapacity) {
    // Dropping the hidden prefix leaves at most 8192 bytes, and `rest` adds at most 8191, so the
    // sum stays within 16384.
    if (line.tail.size() + rest.size() > kTailBufferCapacity) {
      line.tail.erase(0, line.tail_start);
      line.tail_start = 0;
    }
    line.tail.append(rest);
    std::size_t visible = line.tail.size() - line.tail_start;
    if (visible > kVisibleTailCapacity) {
      std::size_t from = utf8::ceil_char_boundary(line.tail, line.tail.size() - kVisibleTailCapacity);
      line.omitted = transcript::saturating_add(line.omitted, from - line.tail_start);
      line.tail_start = from;
    }
    return;
  }
  // `rest` fills the window alone, so the old visible tail is omitted too: 10000 ASCII bytes after
  // 100 visible ones add 1808 + 100.
  std::size_t skip = utf8::ceil_char_boundary(rest, rest.size() - kVisibleTailCapacity);
  line.omitted = transcript::saturating_add(line.omitted, skip + (line.tail.size() - line.tail_start));
  line.tail.assign(rest.substr(skip));
  line.tail_start = 0;
}

void write_plain(TerminalLine& line, std::string_view text) {
  // Empty text must not trigger a pending clear, or "abc\r\n" would lose "abc".
  if (text.empty()) return;
  if (line.carriage_return_pending || line.replace_pending) clear(line);
  if (!line.head_full) {
    std::size_t room = line.head.size() < kHeadCapacity ? kHeadCapacity - line.head.size() : 0;
    std::size_t n = std::min(room, text.size());
    if (n < text.size()) n = utf8::floor_char_boundary(text, n);
    if (n == 0) {
      // The next character does not fit. Closing the head keeps later, shorter text from landing
      // in front of the tail.
      line.head_full = true;
    } else {
      line.head.append(text.substr(0, n));
      if (n == text.size()) return;
      line.head_full = true;
      text.remove_prefix(n);
    }
  }
  write_tail(line, text);
}

void backspace(TerminalLine& line) {
  // After "\r\b" a newline ends the line as "\n", not "\r\n", yet the next text still replaces it.
  if (line.carriage_return_pending) {
    line.carriage_return_pending = false;
    line.replace_pending = true;
  }
  // With bytes omitted and the visible tail used up, nothing is erased: the head's last character
  // is not the line's last.
  if (line.tail.size() > line.tail_start) {
    line.tail.resize(line.tail.size() - last_char_length(line.visible_tail()));
  } else if (line.omitted == 0 && !line.head.empty()) {
    line.head.resize(line.head.size() - last_char_length(line.head));
  }
}

}  // namespace

TerminalLine::TerminalLine() { tail.reserve(kTailBufferCapacity); }

void write_text(TerminalLine& line, std::string_view text, Preview& preview) {
  std::size_t start = 0;
  for (std::size_t i = find_control(text, 0); i < text.size(); i = find_control(text, i + 1)) {
    char control = text[i];
    if (control == '\n' && i - start <= kHeadCapacity && line.head.empty() && line.tail.empty() &&
        !line.head_full && !line.carriage_return_pending && !line.replace_pending && line.omitted == 0) {
      // A whole short line in one piece goes straight to the preview: the
      // line model would hand over exactly this, only after a copy.
      preview::push_text(preview, text.substr(start, i - start));
      preview::push_text(preview, "\n");
      start = i + 1;
      continue;
    }
    // The run before the control goes in first, so "ab\bc" becomes "ac".
    write_plain(line, text.substr(start, i - start));
    start = i + 1;
    if (control == '\r') {
      line.carriage_return_pending = true;
    } else if (control == '\b') {
      backspace(line);
    } else {
      // Read before flush_line, which resets the flag.
      bool crlf = line.carriage_return_pending;
      flush_line(line, preview);
      preview::push_text(preview, crlf ? "\r\n" : "\n");
    }
  }
  // Text without a newline stays in `line` for the next call or flush.
  write_plain(line, text.substr(start));
}

void flush_line(TerminalLine& line, Preview& preview) {
  preview::push_text(preview, line.head);
  if (line.omitted != 0) preview::push_omitted(preview, line.omitted, 0);
  preview::push_text(preview, line.visible_tail());
  clear(line);
}

}  // namespace tarvick::output::terminal
