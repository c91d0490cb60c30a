// UTF-8 validation (whole texts and single sequences) and base64 encoding.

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

}  // namespace
}  // namespace tarvick
