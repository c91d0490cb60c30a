// SHA-256 against the standard test vectors, fed whole and in uneven pieces.

#include <gtest/gtest.h>

#include <string>

#include "sandbox/files/sha256.hpp"

namespace tarvick::sandbox::files {
namespace {

std::string hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

TEST(Sha256, MatchesTheStandardVectors) {
  struct Row {
    std::string message;
    const char* digest;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    Sha256 whole;
    whole.update(row.message);
    EXPECT_EQ(hex(whole.finish()), row.digest) << row.message.size();
    // The same bytes in pieces of 1, 63 and 65 bytes give the same digest.
    Sha256 pieces;
    std::size_t at = 0;
    for (std::size_t step : {1u, 63u, 65u}) {
      std::size_t take = std::min(step, row.message.size() - at);
      pieces.update(std::string_view(row.message).substr(at, take));
      at += take;
    }
    pieces.update(std::string_view(row.message).substr(at));
    EXPECT_EQ(hex(pieces.finish()), row.digest) << row.message.size();
  }
}

TEST(Sha256, PaddingAtEveryLengthAroundABlockMatchesPieceByPieceHashing) {
  // Lengths around 56 and 120 cross the point where the length no longer
  // fits in the last block; hashing byte by byte must agree with hashing at
  // once.
  for (std::size_t length = 54; length <= 130; ++length) {
    std::string message(length, 'q');
    Sha256 whole;
    whole.update(message);
    Sha256 bytes;
    for (char c : message) bytes.update(std::string_view(&c, 1));
    EXPECT_EQ(whole.finish(), bytes.finish()) << length;
  }
}

}  // namespace
}  // namespace tarvick::sandbox::files
