// The compact writer: its escapes, its float form, and that what it writes
// reads back unchanged.

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "common/json/describe.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

namespace tarvick::json {
namespace {

// Checks the JSON writer from single strings up to whole values, mostly by comparing its output
// with exact text. The written helper collects write_string's output in a string through a
// StringSink, and another test passes a sink of its own to see the separate pieces. Floats go
// through format_float, whole values through to_string and to_pretty_string. A seeded random test
// closes the loop by parsing what was written and comparing values.
std::string written(std::string_view text) {
  std::string out;
  StringSink sink{out};
  write_string(sink, text);
  return out;
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    // An owning string with a length, so the row that begins with a NUL byte keeps its three
    // bytes.
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"/ \x7f \xc3\xa9 \xe2\x80\xa8", "\"/ \x7f \xc3\xa9 \xe2\x80\xa8\""},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.text), c.json) << c.text;
}

TEST(JsonWriter, EscapesAtEveryOffsetOfALongText) {
  // The writer skips eight clean bytes at a time; a character to escape must
  // be found wherever it stands in a word.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string text(24, 'x');
    text[at] = '\n';
    std::string expected = "\"" + text.substr(0, at) + "\\n" + text.substr(at + 1) + "\"";
    EXPECT_EQ(written(text), expected) << at;
  }
}

TEST(JsonWriter, StringsGoToTheSinkInPieces) {
  struct Pieces {
    std::vector<std::string> list;
    // Copies the piece, since the view need not outlive the call.
    void write(std::string_view piece) { list.emplace_back(piece); }
  } sink;
  write_string(sink, "ab\ncd");
  EXPECT_EQ(sink.list, (std::vector<std::string>{"\"", "ab", "\\n", "cd", "\""}));
}

// The rows sit on both sides of the switch to an exponent: 1e15 is spelled out and 1e16 is not,
// 1e-5 is spelled out and 1e-6 is not. Whole numbers keep ".0", and negative zero keeps its sign.
TEST(JsonWriter, FloatsUseTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},       {1.5, "1.5"},           {-0.0, "-0.0"},      {0.0, "0.0"},
      {1e20, "1e20"},     {1e16, "1e16"},         {1e15, "1000000000000000.0"},
      {123.456, "123.456"}, {0.001, "0.001"},     {1e-5, "0.00001"},   {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"}, {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.value), c.text);
}

// JSON has no notation for infinity or NaN.
TEST(JsonWriter, NonFiniteFloatsAreWrittenAsNull) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(to_string(Value(d)), "null") << d;
    EXPECT_EQ(to_string(Value(Array{Value(1.5), Value(d)})), "[1.5,null]") << d;
  }
}

TEST(JsonWriter, WrittenValuesReadBackEqual) {
  // A fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 random(20261214);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    std::size_t length = random() % 64;
    // The size counts bytes, so a last character of several bytes can carry the text past length.
    while (text.size() < length) {
      unsigned pick = random() % 10;
      if (pick < 6) {
        text.push_back(static_cast<char>(random() % 0x80));
      } else {
        // The largest remainder is 0x10FF7F, which gives 0x10FFFF, the last code point. Surrogates
        // fall inside this range and are skipped below, as UTF-8 cannot encode them.
        char32_t code = static_cast<char32_t>(0x80 + random() % 0x10FF80);
        if (code >= 0xD800 && code <= 0xDFFF) continue;
        utf8::append(text, code);
      }
    }
    Array items;
    items.push_back(Value::string(text));
    items.push_back(Value(static_cast<std::uint64_t>(random())));
    // Subtracting one keeps the number below zero: the range is -1 to -1000.
    items.push_back(Value::negative(-static_cast<std::int64_t>(random() % 1000) - 1));
    Value original(std::move(items));
    std::string json = to_string(original);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    auto back = parse(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == original) << json;
  }
}

// Empty arrays and objects stay closed on one line, and "z" stays ahead of "a" because members are
// not sorted.
TEST(JsonWriter, PrettyFormIndentsTwoSpacesPerLevelAndKeepsMemberOrder) {
  auto value = parse(R"({"z":1,"a":[true,{"k":"v\n"},[]],"e":{},"n":null})");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(to_pretty_string(*value),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    {\n"
            "      \"k\": \"v\\n\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"n\": null\n"
            "}");
  EXPECT_EQ(to_pretty_string(Value::string("x")), "\"x\"");
}

}  // namespace
}  // namespace tarvick::json
