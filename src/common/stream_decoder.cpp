#include "common/stream_decoder.hpp"

#include "common/utf8.hpp"

namespace tarvick::utf8 {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/// The bytes a sequence with this lead byte needs (0 for no valid lead).
std::size_t needed_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

/// Whether `second` may follow `lead` in a valid sequence.
bool second_fits(unsigned char lead, unsigned char second) {
  if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
  return continuation(second);
}

/// How many bytes at the start of `bytes` begin a valid sequence (a valid
/// prefix of one), at least 1 for a non-empty text.
std::size_t valid_prefix_length(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t needed = needed_length(at(0));
  if (needed == 0) return 1;
  std::size_t length = 1;
  if (bytes.size() > 1 && second_fits(at(0), at(1))) {
    length = 2;
    while (length < needed && length < bytes.size() && continuation(at(length))) ++length;
  }
  return length;
}

}  // namespace

std::size_t incomplete_tail_start(std::string_view bytes) {
  std::size_t lowest = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t p = bytes.size(); p > lowest;) {
    --p;
    auto lead = static_cast<unsigned char>(bytes[p]);
    if (continuation(lead)) continue;
    std::size_t needed = needed_length(lead);
    std::string_view rest = bytes.substr(p);
    if (needed > rest.size() && valid_prefix_length(rest) == rest.size()) return p;
    return bytes.size();
  }
  return bytes.size();
}

void decode_lossy(std::string_view bytes, std::string& out) {
  if (utf8::is_valid(bytes)) {
    out.append(bytes);
    return;
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[run]);
      std::size_t n = c < 0x80 ? 1 : utf8::valid_sequence_length(bytes.substr(run));
      if (n == 0) break;
      run += n;
    }
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i < bytes.size()) {
      utf8::append(out, U'\uFFFD');
      i += valid_prefix_length(bytes.substr(i));
    }
  }
}

}  // namespace tarvick::utf8
