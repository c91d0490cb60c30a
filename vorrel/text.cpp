/*
 * Checks bytes as UTF-8 and repairs them. find_utf8_fault steps over valid sequences and lets
 * invalid_prefix measure the first bad one. from_utf8_lossy repeats this on the remaining bytes,
 * so valid_up_to counts from the start of the view passed in, not of the whole text.
 */
#include "vorrel/text.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tarvick::vorrel::text {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the longest prefix of `bytes` that could still begin a valid
// multi-byte sequence (at least 1), and whether the input ended inside it.
std::pair<std::size_t, bool> invalid_prefix(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t need = 0;
  // Some leads narrow the second byte: E0 and F0 would otherwise allow overlong forms, ED
  // surrogates, and F4 values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  // E2 82 at the end of the input gives {2, true}; E2 82 41 gives {2, false}, which leaves the 41
  // to be decoded by itself.
  std::size_t i = 1;
  for (; i < need && i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const bool ok = i == 1 ? (c >= low && c <= high) : continuation(c);
    if (!ok) return {i, false};
  }
  return {i, i < need};
}

}  // namespace

std::string Utf8Fault::describe() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (std::size_t n = utf8::valid_sequence_length(bytes.substr(i)); n != 0) {
      i += n;
      continue;
    }
    auto [length, truncated] = invalid_prefix(bytes.substr(i));
    Utf8Fault fault{i, std::nullopt};
    if (!truncated) fault.error_len = length;
    return fault;
  }
  return std::nullopt;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto fault = find_utf8_fault(bytes);
    if (!fault) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // A truncated tail is replaced as a whole. The skip is at least 1, so the loop ends: the bytes
    // 61 FF 62 become "a", U+FFFD, "b".
    const std::size_t skip = fault->error_len ? *fault->error_len : bytes.size() - fault->valid_up_to;
    bytes.remove_prefix(fault->valid_up_to + skip);
  }
  return out;
}

}  // namespace tarvick::vorrel::text
