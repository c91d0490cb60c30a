// The `send` tool as registered: schema adjustments by language and
// resolution, the description's end, and `TARVICK_LANGUAGES`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "server/languages.hpp"
#include "server/send_schema.hpp"
#include "server/send_texts.hpp"
#include "server/send_tool.hpp"

namespace tarvick::server {
namespace {

// Checks the input schema and description of the `send` tool, and how the value of
// `TARVICK_LANGUAGES` selects languages. send_arguments_schema gives the full schema, and
// send_tool derives a version adjusted to the enabled languages and to resolution, so the tests
// look at both and make sure that the second leaves the first unchanged. property_names returns
// names in the order the schema stores them, which lets whole lists be compared for order as well
// as content. The language cases map a set or unset variable to the enabled languages or to one
// fixed refusal.
std::vector<std::string> property_names(const json::Value& schema) {
  std::vector<std::string> names;
  for (const json::Member& m : schema.find("properties")->as_object()) names.emplace_back(m.key.view());
  return names;
}

// Properties may be left out or, as `control` and `stdin` show, sent as null. `timeout_ms`
// differs: it is a plain integer with a default, in line with the argument reader, which refuses
// null for it.
TEST(SendSchema, GeneratedSchemaIsNullableAndComplete) {
  const json::Value& schema = send_arguments_schema();
  EXPECT_EQ(property_names(schema),
            (std::vector<std::string>{"r", "python", "sql", "control", "requirements", "stdin", "timeout_ms"}));
  EXPECT_EQ(schema.find("title")->as_string(), "SendArguments");
  EXPECT_EQ(schema.find("$schema")->as_string(), "https://json-schema.org/draft/2020-12/schema");
  // find gives a null pointer for a missing member. With no `required` list an empty object is
  // valid, which the reader takes as the default call.
  EXPECT_EQ(schema.find("required"), nullptr);
  const json::Value& properties = *schema.find("properties");
  EXPECT_EQ(json::to_string(*properties.find("control")->find("enum")), R"(["interrupt","restart",null])");
  EXPECT_EQ(json::to_string(*properties.find("stdin")->find("type")), R"(["string","null"])");
  const json::Value& timeout = *properties.find("timeout_ms");
  // Joins two fragments to compare them at once: the type "integer" followed directly by the
  // default 60000.
  EXPECT_EQ(json::to_string(*timeout.find("type")) + json::to_string(*timeout.find("default")), R"("integer"60000)");
  // The lists have different limits: a `duckdb` item is held to 64 characters, an `r` item only
  // has to be non-empty, and the `python` list is capped at 64 items.
  const json::Value& lists = *properties.find("requirements")->find("properties");
  EXPECT_EQ(json::to_string(*lists.find("duckdb")->find("items")),
            R"({"type":"string","minLength":1,"maxLength":64})");
  EXPECT_EQ(json::to_string(*lists.find("r")->find("items")), R"({"type":"string","minLength":1})");
  EXPECT_EQ(json::to_string(*lists.find("python")->find("maxItems")), "64");
}

// The numbers are sizes in bytes, not characters. Any edit that changes the length of a text has
// to change its number here too.
TEST(SendSchema, DescriptionsHaveTheirFixedLengths) {
  struct Text {
    std::string_view text;
    std::size_t bytes;
  };
  for (Text t : {Text{texts::kR, 1593}, Text{texts::kPython, 1501}, Text{texts::kSql, 1110},
                 Text{texts::kControl, 622}, Text{texts::kRequirements, 1545}, Text{texts::kStdin, 931},
                 Text{texts::kTimeoutMs, 757}, Text{texts::kRequirementsDuckdb, 559}, Text{texts::kRequirementsR, 512},
                 Text{texts::kRequirementsPython, 806}}) {
    // The first 40 bytes are printed to tell which text failed, since the rows carry no names.
    EXPECT_EQ(t.text.size(), t.bytes) << t.text.substr(0, 40);
    EXPECT_FALSE(t.text.ends_with('\n'));
  }
}

// The generated form allows null in both the type and the enumeration. The tool's version drops it
// from both and leaves a plain string with two values.
TEST(SendTool, ControlBecomesAPlainEnumeration) {
  mcp::Tool tool = send_tool(EnabledLanguages{}, true, "P");
  // The description goes through the JSON writer so that its line breaks and quotes are escaped as
  // in the actual output.
  EXPECT_EQ(json::to_string(*tool.input_schema.find("properties")->find("control")),
            "{\"type\":\"string\",\"enum\":[\"interrupt\",\"restart\"],\"description\":" +
                json::to_string(json::Value::string(std::string(texts::kControl))) + "}");
  // The cached schema itself keeps its generated form.
  EXPECT_EQ(json::to_string(*send_arguments_schema().find("properties")->find("control")->find("type")),
            R"(["string","null"])");
}

// The separator is exactly two newlines, so neither the base text nor the paragraph has to bring
// its own.
TEST(SendTool, DescriptionEndsWithTheParagraphAfterOneBlankLine) {
  mcp::Tool tool = send_tool(EnabledLanguages{}, false, "Evaluated code runs here.");
  EXPECT_EQ(tool.name, "send");
  EXPECT_EQ(tool.description, std::string(texts::kBaseDescription) + "\n\nEvaluated code runs here.");
}

// `properties` lists what must remain, in order. `resolution` decides only whether `requirements`
// is offered.
struct PropertiesCase {
  EnabledLanguages languages;
  bool resolution;
  std::vector<std::string> properties;
};

class SendToolProperties : public ::testing::TestWithParam<PropertiesCase> {};

// Compares whole lists, so a property that moved fails just like one that is missing or left over.
TEST_P(SendToolProperties, KeepOrderAndDropWhatIsNotOffered) {
  const PropertiesCase& c = GetParam();
  EXPECT_EQ(property_names(send_tool(c.languages, c.resolution, "P").input_schema), c.properties);
}

// A disabled language loses its property, while `control`, `stdin` and `timeout_ms` stay in each
// row. With only the first flag set and resolution on, `r` and `requirements` remain beside those
// three.
INSTANTIATE_TEST_SUITE_P(
    Table, SendToolProperties,
    ::testing::Values(
        PropertiesCase{{true, true, true}, true,
                       {"r", "python", "sql", "control", "requirements", "stdin", "timeout_ms"}},
        PropertiesCase{{true, true, true}, false, {"r", "python", "sql", "control", "stdin", "timeout_ms"}},
        PropertiesCase{{false, true, true}, false, {"python", "sql", "control", "stdin", "timeout_ms"}},
        PropertiesCase{{true, false, false}, true, {"r", "control", "requirements", "stdin", "timeout_ms"}}));

// An empty `enabled` means that the value must be refused.
struct LanguagesCase {
  const char* value;  // nullptr: unset
  std::optional<EnabledLanguages> enabled;
};

class Languages : public ::testing::TestWithParam<LanguagesCase> {};

TEST_P(Languages, FromTheVariable) {
  const LanguagesCase& c = GetParam();
  // A null pointer becomes an empty optional here, because a string_view must not be built from
  // null. This keeps an unset variable apart from an empty one.
  auto enabled = enabled_languages(c.value ? std::optional<std::string_view>(c.value) : std::nullopt);
  if (c.enabled) {
    ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
    EXPECT_EQ(*enabled, *c.enabled);
  } else {
    ASSERT_FALSE(enabled.has_value()) << c.value;
    // One message covers all the refusals, whatever is wrong with the value.
    EXPECT_EQ(enabled.error().message(),
              "`TARVICK_LANGUAGES` must be a comma-separated subset of `r`, `python`, and `sql`");
  }
}

// Unset enables all three languages, but an empty value is refused. Repeating a name is harmless,
// so "r,r" enables `r` alone. Entries are compared as they stand: the empty entry after the comma
// in "r,", the space in "r, sql", the capital "R" and a byte that is not valid UTF-8 each refuse
// the whole value.
INSTANTIATE_TEST_SUITE_P(
    Table, Languages,
    ::testing::Values(LanguagesCase{nullptr, EnabledLanguages{true, true, true}},
                      LanguagesCase{"python,sql", EnabledLanguages{false, true, true}},
                      LanguagesCase{"r,r", EnabledLanguages{true, false, false}},
                      LanguagesCase{"", std::nullopt}, LanguagesCase{"r,", std::nullopt},
                      LanguagesCase{"r, sql", std::nullopt}, LanguagesCase{"R", std::nullopt},
                      LanguagesCase{"r;sql", std::nullopt}, LanguagesCase{"r,\xff", std::nullopt}));

}  // namespace
}  // namespace tarvick::server
