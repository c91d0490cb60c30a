// UTF-8 validation (whole texts and single sequences) and base64 encoding
// and strict decoding.

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "common/utf8.hpp"

namespace tarvick {
namespace {

TEST(Utf8, ValidatesEverySequenceKind) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},                  // cut short
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xff", false},
      {"\x80", false},                  // lone continuation
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, FindsABadByteWhereverItStandsInALongText) {
  // Long ASCII runs go sixteen bytes at a time; the bad byte must be found at
  // every offset, and so must a good multi-byte character across a boundary.
  for (std::size_t at = 0; at < 48; ++at) {
    std::string text(48, 'a');
    text[at] = '\xff';
    EXPECT_FALSE(utf8::is_valid(text)) << at;
    std::string good(48, 'a');
    good.insert(at, "\xe2\x82\xac");
    EXPECT_TRUE(utf8::is_valid(good)) << at;
  }
}

/// Whether `bytes` is valid UTF-8, worked out from the code point ranges:
/// each sequence's lead decides its length and the range of its second byte.
bool valid_by_ranges(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    unsigned low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    if (length > 1 && (byte(1) < low || byte(1) > high)) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(k) < 0x80 || byte(k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

TEST(Utf8, AgreesWithTheCodePointRangesOnEveryShortSequence) {
  // Every string of up to three bytes, and four-byte strings over the bytes
  // at the edges of each range; each also after fifteen ASCII bytes, so that
  // it starts inside and ends after a block that is skipped as ASCII.
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  std::size_t disagreements = 0;
  auto check = [&](const std::string& bytes) {
    bool expected = valid_by_ranges(bytes);
    if (utf8::is_valid(bytes) != expected || utf8::is_valid(std::string(15, 'a') + bytes) != expected) {
      if (++disagreements <= 5) ADD_FAILURE() << testing::PrintToString(bytes) << " should be " << expected;
    }
  };
  std::string bytes;
  for (unsigned a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (unsigned b = 0; b < 256; ++b) {
      check({static_cast<char>(a), static_cast<char>(b)});
      for (unsigned c = 0; c < 256; ++c) {
        // Three bytes: all of them for the leads that start a sequence, the
        // edges for the rest, which are decided by their first byte.
        if (a < 0xC2 && c % 17 != 0) continue;
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges)
        for (unsigned char d : edges) {
          check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
        }
  EXPECT_EQ(disagreements, 0u);
}

TEST(Base64, PadsToWholeQuanta) {
  struct Case {
    std::string bytes;
    std::string encoded;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xff\xfe", "//4="}, {std::string("\0\0\0", 3), "AAAA"}, {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) EXPECT_EQ(base64::encode(c.bytes), c.encoded);
}

TEST(Base64, DecodesWhatItEncodes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    auto decoded = base64::decode(base64::encode(bytes.substr(0, length)));
    ASSERT_TRUE(decoded) << length;
    EXPECT_EQ(*decoded, bytes.substr(0, length));
  }
}

TEST(Base64, StrictDecodingNamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"Zm9", "invalid length 3: not a multiple of 4"},
      {"Zm9v\n", "invalid length 5: not a multiple of 4"},
      {"Zm 9", "invalid byte 0x20 at offset 2"},
      {"Zg=a", "invalid byte 0x3d at offset 2"},
      {"Z===", "invalid byte 0x3d at offset 1"},
      {"Zm-_", "invalid byte 0x2d at offset 2"},
      {"Zh==", "invalid trailing bits at offset 1"},
      {"Zm9=", "invalid trailing bits at offset 2"},
  };
  for (const Case& c : cases) {
    auto decoded = base64::decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tarvick
