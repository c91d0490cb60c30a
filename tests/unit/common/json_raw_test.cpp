// Reading from checked text: scalars built and containers only described,
// payloads keeping their first members and counting the rest, members found
// by key; and records read from checked text with exactly the results and
// failures of records read from a built value, however long what they hold.

#include <gtest/gtest.h>

#include <string>

#include "common/json/raw.hpp"
#include "raw_records.hpp"

namespace tarvick::json {
namespace {

using testing_records::read_built;
using testing_records::read_checked;
using testing_records::repeated;

// Describes the first value in the text without building it. `finish` is not called, so what
// follows that value is not looked at. A text that fails the check fails the test and yields a
// default RawValue, which lets the caller run on.
RawValue checked(std::string_view text) {
  Reader reader(text);
  auto raw = reader.skip_value();
  EXPECT_TRUE(raw) << text;
  return raw ? *raw : RawValue{};
}

TEST(CheckedText, ScalarsAreBuiltAndContainersOnlyDescribed) {
  struct Case {
    std::string_view text;
    std::string_view described;
    Kind kind;
  } cases[] = {{"[1,[2],{}]", "sequence", Kind::Array},
               {R"({"a":[1,2]})", "map", Kind::Object},
               {"7", "integer `7`", Kind::Unsigned},
               {"-1.5", "floating point `-1.5`", Kind::Float},
               {R"("a\nb")", R"(string "a\nb")", Kind::String},
               {"null", "null", Kind::Null}};
  for (const Case& c : cases) {
    RawValue raw = checked(c.text);
    EXPECT_EQ(describe(raw), c.described) << c.text;
    auto value = shallow_value(raw);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->kind(), c.kind) << c.text;
    // The elements are left out on purpose: `[1,[2],{}]` comes back as an array of the right kind
    // with nothing in it. Code that needs the members has to go back to the checked text.
    if (c.kind == Kind::Array) {
      EXPECT_TRUE(value->as_array().empty());
    } else if (c.kind == Kind::Object) {
      EXPECT_TRUE(value->as_object().empty());
    }
  }
  // A string is its own copy, not a view of the text it was read from.
  std::string text = R"("plain")";
  auto value = shallow_value(checked(text));
  ASSERT_TRUE(value);
  EXPECT_FALSE(value->string_ref().is_borrowed());
}

TEST(CheckedText, APayloadKeepsItsFirstMembersAndCountsThemAll) {
  struct Case {
    std::string_view text;
    std::size_t keep;
    bool object;
    std::vector<std::string_view> keys;
    std::vector<std::string_view> values;
    std::size_t count;
  } cases[] = {
      {"[1, [2], 3, 4, 5]", 2, false, {"", ""}, {"1", "[2]"}, 5},
      {"[1,2]", 2, false, {"", ""}, {"1", "2"}, 2},
      {"[1]", 2, false, {""}, {"1"}, 1},
      {"[]", 3, false, {}, {}, 0},
      {R"({"a":1,"b":[2],"a":"x"})", 2, true, {"a", "b"}, {"1", "[2]"}, 3},
      {R"({"a\u0062":{}})", 4, true, {"ab"}, {"{}"}, 1},
      {"{}", 1, true, {}, {}, 0},
  };
  for (const Case& c : cases) {
    auto payload = read_raw_payload(checked(c.text), c.keep);
    ASSERT_TRUE(payload) << c.text;
    EXPECT_EQ(payload->object, c.object) << c.text;
    EXPECT_EQ(payload->count, c.count) << c.text;
    // Asserted, not expected, because the loop below indexes the members by the number of expected
    // keys.
    ASSERT_EQ(payload->members.size(), c.keys.size()) << c.text;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(payload->members[i].key.view(), c.keys[i]) << c.text;
      EXPECT_EQ(payload->members[i].value.text, c.values[i]) << c.text;
    }
  }
}

// The first of several equal keys wins: in `{"b":1,"a":[2],"b":3}` the value found for `b` is `1`.
// The later `b` does not count as another key either, so the result stays false; it turns true for
// a key outside the list, such as `c`.
TEST(CheckedText, FirstMembersAreFoundByKey) {
  constexpr std::array<std::string_view, 2> keys = {"a", "b"};
  struct Case {
    std::string_view text;
    std::optional<std::string_view> a;
    std::optional<std::string_view> b;
    bool others;
  } cases[] = {
      {R"({"b":1,"a":[2],"b":3})", "[2]", "1", false},
      {R"({"c":1,"a":"x"})", R"("x")", std::nullopt, true},
      {"{}", std::nullopt, std::nullopt, false},
      // Not an object: nothing found.
      {R"([{"a":1}])", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Slots run parallel to `keys` and start empty for each case, so one case's finds cannot pass
    // for the next one's.
    std::array<std::optional<RawValue>, 2> found;
    auto others = first_members(checked(c.text), keys, found);
    ASSERT_TRUE(others) << c.text;
    EXPECT_EQ(*others, c.others) << c.text;
    for (std::size_t i = 0; i < 2; ++i) {
      std::optional<std::string_view> expected = i == 0 ? c.a : c.b;
      // Stops the test before the dereference below when a wanted key was not found.
      ASSERT_EQ(found[i].has_value(), expected.has_value()) << c.text << " " << keys[i];
      if (expected) {
        EXPECT_EQ(found[i]->text, *expected) << c.text;
      }
    }
  }
}

struct RecordCase {
  std::string text;
  std::string read;  // the record re-written, or "error: " and the failure
};

class RecordsFromCheckedText : public ::testing::TestWithParam<RecordCase> {};

// Both ways of reading are held to the one expected string, so a change to the wording or order of
// failures in one reader has to be made in the other as well. The messages show 80 characters at
// most, as some texts hold a thousand members.
TEST_P(RecordsFromCheckedText, ReadAsFromABuiltValue) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(read_checked(c.text), c.read) << c.text.substr(0, 80);
  EXPECT_EQ(read_built(c.text), c.read) << c.text.substr(0, 80);
}

constexpr std::size_t kMany = 1000;
// The form an unknown field's failure takes for a record of four fields, in the order of the
// fields. With a single field, as in Inner, the failure just says "expected `n`".
const std::string kNames = "one of `text`, `colour`, `list`, `inner`";

// Array elements fill the fields in order, and the last two may be missing: two elements are
// enough, one is not. An empty list and a null `inner` are left out when the record is written
// again. Elements are read before the length is judged, so a thousand `1`s fail on the type of the
// first one, while four good elements and a thousand more fail with length 1004. In the object
// form the first repeated or unknown key ends the reading.
INSTANTIATE_TEST_SUITE_P(
    Fields, RecordsFromCheckedText,
    ::testing::Values(
        RecordCase{R"({"text":"a","colour":"red"})", R"({"text":"a","colour":"red"})"},
        RecordCase{R"(["a","blue",["x"],{"n":1}])", R"({"text":"a","colour":"blue","list":["x"],"inner":{"n":1}})"},
        RecordCase{R"(["a","blue",[],[2]])", R"({"text":"a","colour":"blue","inner":{"n":2}})"},
        // The array form under, at and over the number of fields.
        RecordCase{R"(["a"])", "error: invalid length 1, expected struct Outer with 4 elements"},
        RecordCase{R"(["a","red"])", R"({"text":"a","colour":"red"})"},
        RecordCase{R"(["a","red",[],null])", R"({"text":"a","colour":"red"})"},
        RecordCase{R"(["a","red",[],null,1])", "error: invalid length 5, expected 4 elements in sequence"},
        RecordCase{repeated(R"(["a","red",[],null,)", "1", kMany, "]"),
                   "error: invalid length 1004, expected 4 elements in sequence"},
        RecordCase{repeated("[", "1", kMany, "]"), "error: invalid type: integer `1`, expected a string"},
        // The object form with more members than fields.
        RecordCase{repeated(R"({"text":"a","colour":"red",)", R"("text":"b")", kMany, "}"),
                   "error: duplicate field `text`"},
        RecordCase{repeated("{", R"("x":1)", kMany, "}"), "error: unknown field `x`, expected " + kNames},
        RecordCase{repeated(R"({"colour":"red",)", R"("list":[])", kMany, R"(,"text":"a"})"),
                   "error: duplicate field `list`"}));

// A `colour` may be a string or a map with one key, whose value must be null or an empty map:
// `{"blue":{}}` reads as blue, `{"red":{"x":1}}` fails. No key and a thousand keys give the same
// failure, even when the keys are all equal. `inner` takes null as absent, and otherwise an object
// or an array of exactly one element. Failures name a container just as "sequence" or "map", so
// their length does not grow with what the container holds.
INSTANTIATE_TEST_SUITE_P(
    LongValuesInShortFields, RecordsFromCheckedText,
    ::testing::Values(
        RecordCase{repeated(R"({"text":[)", "1", kMany, R"(],"colour":"red"})"),
                   "error: invalid type: sequence, expected a string"},
        RecordCase{R"({"text":{"a":[1,2]},"colour":"red"})", "error: invalid type: map, expected a string"},
        RecordCase{R"({"text":"a","colour":{"red":null}})", R"({"text":"a","colour":"red"})"},
        RecordCase{R"({"text":"a","colour":{"blue":{}}})", R"({"text":"a","colour":"blue"})"},
        RecordCase{R"({"text":"a","colour":{"red":{"x":1}}})", "error: invalid type: map, expected unit"},
        RecordCase{repeated(R"({"text":"a","colour":{"red":[)", "1", kMany, "]}}"),
                   "error: invalid type: sequence, expected unit"},
        RecordCase{R"({"text":"a","colour":{"red":1}})", "error: invalid type: integer `1`, expected unit"},
        RecordCase{repeated(R"({"text":"a","colour":{)", R"("red":null)", kMany, "}}"),
                   "error: invalid value: map, expected map with a single key"},
        RecordCase{R"({"text":"a","colour":{}})", "error: invalid value: map, expected map with a single key"},
        RecordCase{R"({"text":"a","colour":{"green":null}})", "error: unknown variant `green`, expected `red` or `blue`"},
        RecordCase{R"({"text":"a","colour":["red"]})", "error: invalid type: sequence, expected string or map"},
        RecordCase{R"({"text":"a","colour":"red","list":["x",[1,2]]})",
                   "error: invalid type: sequence, expected a string"},
        RecordCase{R"({"text":"a","colour":"red","list":["x",{"b":1}]})", "error: invalid type: map, expected a string"},
        RecordCase{R"({"text":"a","colour":"red","list":{"b":1}})", "error: invalid type: map, expected a sequence"},
        RecordCase{R"({"text":"a","colour":"red","list":["x",null]})", "error: invalid type: null, expected a string"},
        RecordCase{R"({"text":"a","colour":"red","inner":null})", R"({"text":"a","colour":"red"})"},
        RecordCase{R"({"text":"a","colour":"red","inner":7})", "error: invalid type: integer `7`, expected struct Inner"},
        RecordCase{R"({"text":"a","colour":"red","inner":[]})",
                   "error: invalid length 0, expected struct Inner with 1 element"},
        RecordCase{repeated(R"({"text":"a","colour":"red","inner":[)", "1", kMany, "]}"),
                   "error: invalid length 1000, expected 1 element in sequence"},
        RecordCase{R"({"text":"a","colour":"red","inner":[[1]]})", "error: invalid type: sequence, expected u64"},
        RecordCase{repeated(R"({"text":"a","colour":"red","inner":{)", R"("m":1)", kMany, "}}"),
                   "error: unknown field `m`, expected `n`"}));

}  // namespace
}  // namespace tarvick::json
