// Dotted overrides and the inline value grammar.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "config/inline/inline_value.hpp"
#include "config/inline/override.hpp"

namespace tarvick::config {
namespace {

// One row of a tree test. The overrides are applied in order to the tree parsed from `start`, and
// `expected` is compared as exact text, so the key order and spacing of the JSON and the full
// wording of an error all count.
struct Case {
  const char* name;
  const char* start;  // the tree before, as JSON
  std::vector<std::string> overrides;
  const char* expected;  // the tree after, as JSON, or the error
  // Decides how `expected` is read: as the resulting tree when false, as an error message when
  // true. The default lets rows that succeed leave it out.
  bool error = false;
};

class Override : public ::testing::TestWithParam<Case> {};

TEST_P(Override, Applies) {
  const Case& c = GetParam();
  auto start = json::parse(c.start);
  // `start` is dereferenced next, so a row whose starting JSON does not parse has to end here.
  ASSERT_TRUE(start.has_value());
  ConfigValue tree = std::move(*start);
  std::string failure;
  // The overrides share one tree, so a later one works on what the earlier ones left: "a.b=2" then
  // "a=1" on {} ends as {"a":1}. The first failure stops the loop, and its message is the one
  // compared.
  for (const std::string& text : c.overrides) {
    auto applied = apply_override(tree, text);
    if (!applied) {
      failure = applied.error().message();
      break;
    }
  }
  if (c.error) {
    EXPECT_EQ(failure, c.expected);
  } else {
    // Checked before the tree so that a refused override shows its own message, not merely a tree
    // that differs.
    EXPECT_EQ(failure, "");
    EXPECT_EQ(json::to_string(tree), c.expected);
  }
}


// A mapping value is merged into an existing mapping, while null, a sequence or a scalar takes its
// place. So a={y: 2} on {"a":{"x":1}} keeps x, and {} changes nothing. A dotted key that runs into
// a number replaces the number with a mapping. An overwritten key keeps its position: on {"z":1},
// a=2 then z=3 gives {"z":3,"a":2}.
INSTANTIATE_TEST_SUITE_P(
    Merge, Override,
    ::testing::Values(
        Case{"kind_only", R"({"target":{"compute":{"kind":"host","image":"x"}}})", {"target.compute.kind=docker"},
             R"({"target":{"compute":{"kind":"docker","image":"x"}}})"},
        Case{"empty_mapping_changes_nothing", R"({"sandbox":{"a":1}})", {"sandbox={}"}, R"({"sandbox":{"a":1}})"},
        Case{"null_replaces", R"({"sandbox":{"a":1}})", {"sandbox=null"}, R"({"sandbox":null})"},
        Case{"sequence_replaces", R"({"sandbox":{"a":1}})", {"sandbox=[]"}, R"({"sandbox":[]})"},
        Case{"number_then_mapping", "{}", {"a=1", "a.b=2"}, R"({"a":{"b":2}})"},
        Case{"mapping_then_number", "{}", {"a.b=2", "a=1"}, R"({"a":1})"},
        Case{"new_key_appended", R"({"z":1})", {"a=2", "z=3"}, R"({"z":3,"a":2})"},
        Case{"mapping_adds", R"({"a":{"x":1}})", {"a={y: 2}"}, R"({"a":{"x":1,"y":2}})"}),
    [](const auto& test) { return std::string(test.param.name); });

// Whitespace is trimmed from the ends of the whole key, not around its dots: " a.b =1" sets a.b,
// but "a . b=1" makes the keys "a " and " b". The error quotes the trimmed key, which is why "
// =1" reports ''. Dots split just the part before the equals sign, so the quoted key in {'x.y': 1}
// stays whole.
INSTANTIATE_TEST_SUITE_P(
    Keys, Override,
    ::testing::Values(
        Case{"no_equals", "{}", {"a"},
             "invalid configuration override: expected KEY=VALUE, not 'a' (an override sets one value; the project "
             "file is read from .agents/tarvick/config.yaml)",
             true},
        Case{"file_given", "{}", {"./file.yaml"},
             "invalid configuration override: expected KEY=VALUE, not './file.yaml' (an override sets one value; the "
             "project file is read from .agents/tarvick/config.yaml)",
             true},
        Case{"empty_key", "{}", {"=1"}, "invalid configuration override '': expected a nonempty dotted key", true},
        Case{"blank_key", "{}", {"  =1"}, "invalid configuration override '': expected a nonempty dotted key", true},
        Case{"leading_dot", "{}", {".a=1"}, "invalid configuration override '.a': expected a nonempty dotted key",
             true},
        Case{"trailing_dot", "{}", {"a.=1"}, "invalid configuration override 'a.': expected a nonempty dotted key",
             true},
        Case{"double_dot", "{}", {"a..b=1"}, "invalid configuration override 'a..b': expected a nonempty dotted key",
             true},
        Case{"trimmed_key", "{}", {" a.b =1"}, R"({"a":{"b":1}})"},
        Case{"spaces_around_dot_kept", "{}", {"a . b=1"}, R"({"a ":{" b":1}})"},
        Case{"dotted_key_through_mapping", "{}", {"a={'x.y': 1}"}, R"({"a":{"x.y":1}})"},
        Case{"empty_value", "{}", {"a="}, "invalid configuration override 'a': expected a value", true},
        Case{"blank_value", "{}", {"a=   "}, "invalid configuration override 'a': expected a value", true}),
    [](const auto& test) { return std::string(test.param.name); });

// One value parsed by itself, with no key and no tree. Its error text therefore lacks the "invalid
// configuration override" prefix that the same failure carries in the rows above.
struct ValueCase {
  const char* name;
  const char* text;
  const char* expected;  // JSON, or the error
  bool error = false;
};

class InlineValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(InlineValue, Parses) {
  const ValueCase& c = GetParam();
  auto value = inline_value::parse_value(c.text);
  if (c.error) {
    // The streamed `*value` is evaluated only if the assertion fails, which is when a value
    // exists. The success branch relies on the same rule for `error()`.
    ASSERT_FALSE(value.has_value()) << json::to_string(*value);
    EXPECT_EQ(value.error().message(), c.expected);
  } else {
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(json::to_string(*value), c.expected);
  }
}

// A space does not end a bare word, so [1 2] is a list of the one string "1 2". Bare mapping keys
// stay strings even when they look like numbers or null. A repeated key takes the last value but
// keeps its first place: {a: 1, b: 2, a: 3} gives a=3, then b=2. In 'x'' the last two quotes stand
// for one quote character, so nothing closes the string. Line breaks are refused even inside
// quotes or at the end, where other whitespace is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Grammar, InlineValue,
    ::testing::Values(
        ValueCase{"equals_in_value", "x=y", R"("x=y")"}, ValueCase{"colon_in_value", "h:1/p", R"("h:1/p")"},
        ValueCase{"space_in_value", "a b", R"("a b")"},
        ValueCase{"list", "[1, two, '3', {k: v}]", R"([1,"two","3",{"k":"v"}])"},
        ValueCase{"trailing_comma", "[1,2,]", "[1,2]"},
        ValueCase{"double_comma", "[1,,2]", "expected a value", true},
        ValueCase{"list_without_comma", "[1 2]", R"(["1 2"])"},
        ValueCase{"mapping_forms", "{x = 1, \"y\": 2, 'z': [3]}", R"({"x":1,"y":2,"z":[3]})"},
        ValueCase{"bare_key_not_resolved", "{1: x, true: y, null: z}", R"({"1":"x","true":"y","null":"z"})"},
        ValueCase{"repeated_key", "{a: 1, b: 2, a: 3}", R"({"a":3,"b":2})"},
        ValueCase{"key_without_colon", "{x}", "expected ':' or '=' after object key", true},
        ValueCase{"unclosed_mapping", "{x: 1", "expected ',' or '}'", true},
        ValueCase{"unclosed_list", "[1", "expected ',' or ']'", true},
        ValueCase{"missing_key", "{:1}", "expected an object key", true},
        ValueCase{"empty_containers", "{ }", "{}"}, ValueCase{"empty_list", "[ ]", "[]"},
        ValueCase{"unterminated_double", "\"x", "unterminated quoted string", true},
        ValueCase{"unterminated_backslash", "\"x\\", "unterminated quoted string", true},
        ValueCase{"unterminated_doubled_single", "'x''", "unterminated quoted string", true},
        ValueCase{"escaped_quote", "\"x\\\"y\"", R"("x\"y")"}, ValueCase{"doubled_single", "'it''s'", R"("it's")"},
        ValueCase{"text_after_quoted", "\"x\" y", "unexpected text after value", true},
        ValueCase{"text_after_value", "1, 2", "unexpected text after value", true},
        ValueCase{"text_after_list", "[1] x", "unexpected text after value", true},
        ValueCase{"inf", ".inf", "non-finite numbers are unsupported", true}, ValueCase{"hex", "0x1F", "31"},
        ValueCase{"tilde", "~", "null"}, ValueCase{"True", "True", "true"}, ValueCase{"yes", "yes", R"("yes")"},
        ValueCase{"line_feed", "a\nb", "expected an inline value", true},
        ValueCase{"quoted_line_feed", "'a\nb'", "expected an inline value", true},
        ValueCase{"carriage_return", "a\r", "expected an inline value", true},
        ValueCase{"unicode_whitespace_trimmed", "\u3000x\u00a0", R"("x")"},
        ValueCase{"quoted_key_not_string", "{'a': 1}", R"({"a":1})"},
        ValueCase{"unknown_escape_is_yaml_failure", "\"\\q\"", "unknown escape character: q at byte 3 line 1 column 4",
                  true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(InlineValueDepth, NestingBoundIsAnOrderlyError) {
  // Far deeper than the limit and without closing brackets: the depth error has to come back as an
  // ordinary result, before the nesting can exhaust the stack or the missing brackets are
  // reported.
  std::string deep(100000, '[');
  auto value = inline_value::parse_value(deep);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "inline values nest deeper than 127 levels");
  // Exactly 127 levels, the deepest nesting that is accepted, which pins the limit from the other
  // side.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(inline_value::parse_value(ok).has_value());
}

}  // namespace
}  // namespace tarvick::config
