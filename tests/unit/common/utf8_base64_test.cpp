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
