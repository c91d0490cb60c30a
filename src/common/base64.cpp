/*
 * Converts bytes to padded base64 text and back. Encoding packs three bytes into a 24-bit number
 * and cuts it into four 6-bit alphabet indexes, with a shorter tail for one or two left-over
 * bytes. Decoding checks length and padding first, then streams characters through a reverse table
 * into a bit buffer, and returns a failure at the first bad character.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tarvick::base64 {

std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending and spoiling the
  // neighbouring bits in the OR.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = at(i) << 16;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

namespace {

// Built at compile time; -1 marks bytes outside the alphabet, including '=', so misplaced padding
// fails as an invalid byte: "A===" fails at offset 1.
constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

}  // namespace

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}: not a multiple of 4", text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    std::int8_t value = kDecodeTable[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      return fail(fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(text[i]), i));
    }
    // Old bits may shift out at the top: only the low `held` bits, at most 12 here, are still
    // unread.
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(bits >> held & 0xFF));
    }
  }
  // What is left over must be padding bits that are zero.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) {
    // "QQ==" decodes to "A" with four zero bits left; "QR==" leaves 0001 and is refused, so each
    // byte string has one accepted encoding.
    return fail(fmt::format("invalid trailing bits at offset {}", data_end - 1));
  }
  return out;
}

}  // namespace tarvick::base64
