// The JSON reader: number kinds, strings, order and repeats, nesting, and the
// wording and place of syntax failures.

#include <gtest/gtest.h>

#include <string>

#include "common/json/describe.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace tarvick::json {
namespace {

struct ValueCase {
  std::string input;
  std::string described;  // describe() of the value read
};

/// A whole document checked without being built: its failure, or "" when it
/// is valid.
std::string skip_failure(std::string_view text) {
  Reader reader(text);
  auto skipped = reader.skip_value();
  if (!skipped) return skipped.error();
  // `skip_value` stops after one value and leaves the rest alone; without this call `1 2` would
  // pass as valid.
  auto finished = reader.finish();
  return finished ? "" : finished.error();
}

class ReadsValue : public testing::TestWithParam<ValueCase> {};

// Each input is read twice, once into a value and once by skipping, so the two paths cannot come
// to accept different texts.
TEST_P(ReadsValue, AsDescribed) {
  auto value = parse(GetParam().input);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(describe(*value), GetParam().described);
  EXPECT_EQ(skip_failure(GetParam().input), "");
}

// Whole numbers stay integers up to the limits of 64 bits: 18446744073709551615 is the last
// unsigned one and -9223372036854775808 the last signed one, and one step further gives a floating
// point. `-0` is floating as well, since an integer would lose its sign. A fraction or exponent
// makes a number floating even when its value is whole, as `1E+2` does. Too small a number becomes
// 0.0, whereas too large a one is refused, as `1e400` shows among the failures below.
INSTANTIATE_TEST_SUITE_P(
    NumbersKeepTheirKind, ReadsValue,
    testing::Values(ValueCase{"7", "integer `7`"}, ValueCase{"0", "integer `0`"},
                    ValueCase{"-7", "integer `-7`"}, ValueCase{"-0", "floating point `-0.0`"},
                    ValueCase{"18446744073709551615", "integer `18446744073709551615`"},
                    ValueCase{"18446744073709551616", "floating point `1.8446744073709552e19`"},
                    ValueCase{"-9223372036854775808", "integer `-9223372036854775808`"},
                    ValueCase{"-9223372036854775809", "floating point `-9.223372036854776e18`"},
                    ValueCase{"1.0", "floating point `1.0`"}, ValueCase{"1.5", "floating point `1.5`"},
                    ValueCase{"1e20", "floating point `1e20`"}, ValueCase{"1E+2", "floating point `100.0`"},
                    ValueCase{"1e-400", "floating point `0.0`"},
                    ValueCase{"2.5e-3", "floating point `0.0025`"}));

INSTANTIATE_TEST_SUITE_P(
    Literals, ReadsValue,
    testing::Values(ValueCase{"null", "null"}, ValueCase{" true ", "boolean `true`"},
                    ValueCase{"false", "boolean `false`"}, ValueCase{"[1,{}]", "sequence"},
                    ValueCase{"{\"a\":[]}", "map"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, ReadsValue,
    testing::Values(ValueCase{R"("plain")", R"(string "plain")"},
                    ValueCase{R"("a\"b\\c\/d")", R"(string "a\"b\\c/d")"},
                    ValueCase{R"("\b\f\n\r\t")", R"(string "\u{8}\u{c}\n\r\t")"},
                    ValueCase{R"("\u0000\u0001\u007f")", R"(string "\0\u{1}\u{7f}")"},
                    ValueCase{R"("\u00e9\u20AC")", "string \"\xc3\xa9\xe2\x82\xac\""},
                    ValueCase{R"("\ud83d\ude00")", "string \"\xf0\x9f\x98\x80\""},
                    ValueCase{"\"\xc3\xa9 raw \xf0\x9f\x98\x80\"", "string \"\xc3\xa9 raw \xf0\x9f\x98\x80\""}));

struct FailureCase {
  std::string input;
  std::string error;
};

class RejectsText : public testing::TestWithParam<FailureCase> {};

TEST_P(RejectsText, WithPlace) {
  auto value = parse(GetParam().input);
  // The value in the message is touched only when the assertion fails, which is exactly when there
  // is one.
  ASSERT_FALSE(value) << "read " << to_string(*value);
  EXPECT_EQ(value.error(), GetParam().error);
  // Checking without building fails with the same text at the same place.
  EXPECT_EQ(skip_failure(GetParam().input), GetParam().error);
}

// Columns count bytes from 1, and an early end reports the last byte read, hence column 0 for an
// empty text. A newline starts the next line at column 0, which is where a raw one inside a string
// is reported. Bad UTF-8 is placed at the closing quote and not at the bad byte: column 3 after
// one bad byte, column 4 after two.
INSTANTIATE_TEST_SUITE_P(
    Syntax, RejectsText,
    testing::Values(
        FailureCase{"", "EOF while parsing a value at line 1 column 0"},
        FailureCase{"   ", "EOF while parsing a value at line 1 column 3"},
        FailureCase{"x", "expected value at line 1 column 1"},
        FailureCase{"nul", "EOF while parsing a value at line 1 column 3"},
        FailureCase{"nulx", "expected ident at line 1 column 4"},
        FailureCase{"1 2", "trailing characters at line 1 column 3"},
        FailureCase{"{} {}", "trailing characters at line 1 column 4"},
        FailureCase{"[1,]", "trailing comma at line 1 column 4"},
        FailureCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
        FailureCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        FailureCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        FailureCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        FailureCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        FailureCase{"{1:2}", "key must be a string at line 1 column 2"},
        FailureCase{"[1", "EOF while parsing a list at line 1 column 2"},
        FailureCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        FailureCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        FailureCase{"\"a\\x\"", "invalid escape at line 1 column 4"},
        FailureCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        FailureCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        // Overlong two-byte forms of characters below 0x80.
        FailureCase{"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
        FailureCase{"\"\xc1\xbf\"", "invalid unicode code point at line 1 column 4"},
        FailureCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        FailureCase{"01", "invalid number at line 1 column 2"},
        FailureCase{"-", "invalid number at line 1 column 1"},
        FailureCase{"-x", "invalid number at line 1 column 2"},
        FailureCase{"1.", "EOF while parsing a value at line 1 column 2"},
        FailureCase{"1.x", "invalid number at line 1 column 3"},
        FailureCase{"1e", "EOF while parsing a value at line 1 column 2"},
        FailureCase{"1e400", "number out of range at line 1 column 5"}));

// The limit falls on the opening bracket: the 128th is refused at column 128, before a closing one
// is reached. Building and skipping share the limit.
TEST(JsonReader, NestingStopsAfter127Levels) {
  std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deepest_allowed));
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  auto value = parse(too_deep);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip_failure(deepest_allowed), "");
  EXPECT_EQ(skip_failure(too_deep), "recursion limit exceeded at line 1 column 128");
}

// The text kept starts after leading blanks and ends with the value, whatever follows it.
// `elements` counts direct members and `values` the whole tree: `["a\nb", 1, [2, 3]]` has 3
// elements and 6 values, namely itself, the string, the 1, the inner array and its two numbers. A
// scalar has no elements and counts as one value.
TEST(JsonReader, SkippedValuesKeepTheirTextAndCount) {
  struct Case {
    std::string_view input;
    std::string_view text;
    std::size_t elements;
    std::size_t values;  // itself and everything in it, keys not counted
  } cases[] = {{R"( ["a\nb", 1, [2, 3]] , )", R"(["a\nb", 1, [2, 3]])", 3, 6},
               {R"({"a":{"b":1},"c":"\u00e9"})", R"({"a":{"b":1},"c":"\u00e9"})", 2, 4},
               {"  -12.5e3 ]", "-12.5e3", 0, 1},
               {R"("x\"y" ,)", R"("x\"y")", 0, 1},
               {"[]", "[]", 0, 1},
               {"[[[]],{}]", "[[[]],{}]", 2, 4}};
  for (const Case& c : cases) {
    Reader reader(c.input);
    auto raw = reader.skip_value();
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->text, c.text);
    EXPECT_EQ(raw->elements, c.elements) << c.input;
    EXPECT_EQ(raw->values, c.values) << c.input;
  }
}

// The reader merges nothing, so the second `b` stays as a third member. Records read from a built
// value rely on this to report a duplicate field.
TEST(JsonReader, ObjectsKeepOrderAndRepeatedKeys) {
  auto value = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  const Object& members = value->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key.view(), "b");
  EXPECT_EQ(members[1].key.view(), "a");
  EXPECT_EQ(members[2].key.view(), "b");
  EXPECT_EQ(members[2].value.as_unsigned(), 3u);
}

TEST(JsonReader, StringsWithoutEscapesBorrowTheInput) {
  std::string text = R"(["plain", "esc\naped"])";
  Reader reader(text);
  auto value = reader.read_value();
  ASSERT_TRUE(value);
  Array& items = value->as_array();
  EXPECT_TRUE(items[0].string_ref().is_borrowed());
  // Offset 2 skips the bracket and the quote: the string points into `text` itself, so `text` has
  // to outlive the value. The escaped string needs its own buffer, as its decoded bytes do not
  // appear in the input.
  EXPECT_EQ(items[0].as_string().data(), text.data() + 2);
  EXPECT_FALSE(items[1].string_ref().is_borrowed());
  EXPECT_EQ(items[1].as_string(), "esc\naped");
}

TEST(JsonReader, LongStringsAreScannedWhole) {
  // Long enough to go through the eight-bytes-at-a-time path, with escapes and
  // multi-byte characters at every offset within a word.
  std::string expected;
  std::string text = "\"";
  // Fifteen rounds add 105 letters, five escapes of two bytes and three characters of two bytes,
  // 121 bytes in all, one more than a multiple of eight. The pattern therefore moves on by one
  // byte every fifteen rounds, and the 300 rounds take it past all eight offsets more than twice.
  for (int i = 0; i < 300; ++i) {
    expected += "abcdefg";
    text += "abcdefg";
    if (i % 3 == 0) {
      expected += "\n";
      text += "\\n";
    }
    if (i % 5 == 0) {
      expected += "\xc3\xa9";
      text += "\xc3\xa9";
    }
  }
  text += "\"";
  auto value = parse(text);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->as_string(), expected);
}

}  // namespace
}  // namespace tarvick::json
