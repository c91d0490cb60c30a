#include "common/utf8.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvick::utf8 {

namespace {
inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

namespace {

/// The length of the valid sequence at `p` (with `left` bytes available), or
/// 0; inlined into the validation loop.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) {
  unsigned char lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && p[1] > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    if (lead == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (lead == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::size_t valid_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  return sequence_length(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool is_valid(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
#if defined(__SSE2__)
    // Skip ASCII sixteen bytes at a time: the common case of program output.
    while (i + 16 <= size && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))) == 0) {
      i += 16;
    }
#endif
    // Then at least sixteen bytes one character at a time, so that text made
    // of multi-byte characters does not go back to the wide check each time.
    const std::size_t stretch_end = std::min(size, i + 16);
    while (i < stretch_end) {
      if (data[i] < 0x80) {
        ++i;
        continue;
      }
      std::size_t n = sequence_length(data + i, size - i);
      if (n == 0) return false;
      i += n;
    }
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tarvick::utf8
