// Records described once and read from a built value: at the document's level
// with the path of a failing value, or inside a tagged choice, where failures
// are the choice's; the presences in the object and array forms; and the same
// description written as text, built as a value and checked for paths.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/record_value.hpp"

namespace tarvick::json::testing_choice {
// Compares the result of reading small records from JSON with an exact text, either the record
// written back or the failure message. A type lists its members once in fields(), and reading,
// writing, building a value and checking paths all go through that list. Top holds the tagged
// choice Shape, whose alternative Full holds Entry records, so one document reaches the nested
// levels. read_top carries a text through parse, read_record and record_to_string and folds
// success and failure into one string. Lenient stands apart and is read directly.
enum class Mode { Fast, Slow };
}  // namespace tarvick::json::testing_choice

template <>
struct tarvick::json::UnitEnum<tarvick::json::testing_choice::Mode> {
  // The position of a name matches its enumerator: Mode::Slow is 1 and is written as "slow".
  // Reordering one list without the other would swap the texts.
  static constexpr std::array<std::string_view, 2> names{"fast", "slow"};
};

namespace tarvick::json::testing_choice {

struct Entry {
  static constexpr std::string_view record_name = "Entry";
  std::string file;
  Mode mode = Mode::Fast;
  // The order here is also the order of the array form, so ["f",{"slow":{}}] sets file to "f" and
  // mode to Slow. Using path_field for file changes two things: a wrong type is reported as
  // "expected path string", and paths_writable examines its bytes.
  static constexpr auto fields() {
    return std::tuple{path_field("file", &Entry::file), field("mode", &Entry::mode, Presence::Defaulted)};
  }
};

struct Plain {
  static constexpr std::string_view kind = "plain";
  static constexpr std::string_view name = "Plain";
  // With an empty list any key besides the tag is refused, as {"kind":"plain","x":1} shows.
  static constexpr auto fields() { return std::tuple<>{}; }
};

struct Full {
  static constexpr std::string_view kind = "full";
  static constexpr std::string_view record_name = "Full";
  std::optional<std::string> label;
  std::vector<Entry> entries;
  std::string tail;
  // The three members differ in what may be absent. In the object form label and entries can be
  // left out and tail cannot; in the array form label must stand there too, even if it is null.
  // Elements are counted after the tag.
  static constexpr auto fields() {
    return std::tuple{field("label", &Full::label, Presence::Nullable),
                      field("entries", &Full::entries, Presence::Defaulted), field("tail", &Full::tail)};
  }
};

using Shape = std::variant<Plain, Full>;

}  // namespace tarvick::json::testing_choice

template <>
struct tarvick::json::TaggedChoice<tarvick::json::testing_choice::Shape> {
  // Appears in the message for a value that is neither object nor array: "expected internally
  // tagged enum Shape".
  static constexpr std::string_view name = "Shape";
};

namespace tarvick::json::testing_choice {

struct Top {
  static constexpr std::string_view record_name = "Top";
  // An absent shape leaves this alternative in place, which is why {} is written back with
  // {"kind":"plain"}.
  Shape shape = Plain{};
  std::optional<std::vector<std::string>> words;
  Mode mode = Mode::Fast;
  // The order fixes the written text, the array form and the list of names in the unknown field
  // message. The test that cuts the shape out of the written text relies on words coming directly
  // after shape.
  static constexpr auto fields() {
    return std::tuple{field("shape", &Top::shape, Presence::Defaulted),
                      field("words", &Top::words, Presence::Defaulted),
                      field("mode", &Top::mode, Presence::Defaulted)};
  }
};

/// The record written back, or "{path}: {failure}" with the path the reading
/// left (empty without one).
std::string read_top(std::string_view text, bool at_document_level) {
  // A parse failure gets its own prefix, so a malformed test text cannot be mistaken for a record
  // failure.
  auto value = parse(text);
  if (!value) return "parse: " + value.error();
  Path path("top");
  // A null path selects the reading used inside a choice. The same Path object is passed in and
  // printed afterwards, because a failed read leaves it pointing at the failing value.
  auto top = read_record<Top>(*value, at_document_level ? &path : nullptr);
  if (!top) return (at_document_level ? path.text() : std::string()) + ": " + top.error();
  return record_to_string(*top);
}

// Most rows differ between the two readings by the path alone. Two differ further: a surplus
// element is worded differently, and {"mode":{"slow":{}}} is refused at the document's level but
// accepted without a path. Within shape that map form is accepted in both readings, since the
// inside of a choice is read without a path.
TEST(RecordAtTheDocumentLevel, FailuresNameTheFailingValue) {
  struct Case {
    std::string_view text;
    std::string_view at_document;  // read with a Path
    std::string_view held;         // read without one, as inside a choice
  } cases[] = {
      {R"({})", R"({"shape":{"kind":"plain"},"words":null,"mode":"fast"})",
       R"({"shape":{"kind":"plain"},"words":null,"mode":"fast"})"},
      {R"({"words":["a",1]})", "top.words[1]: invalid type: integer `1`, expected a string",
       ": invalid type: integer `1`, expected a string"},
      {R"({"shape":{"kind":"round"}})",
       "top.shape.kind: unknown variant `round`, expected `plain` or `full`",
       ": unknown variant `round`, expected `plain` or `full`"},
      {R"({"shape":[7]})", "top.shape[0]: invalid type: integer `7`, expected variant identifier",
       ": invalid type: integer `7`, expected variant identifier"},
      {R"({"shape":{"kind":"plain","kind":"full"}})", "top.shape: duplicate field `kind`",
       ": duplicate field `kind`"},
      {R"({"shape":[]})", "top.shape: missing field `kind`", ": missing field `kind`"},
      {R"({"shape":"plain"})", "top.shape: invalid type: string \"plain\", expected internally tagged enum Shape",
       ": invalid type: string \"plain\", expected internally tagged enum Shape"},
      // Inside the choice every failure is the choice's.
      {R"({"shape":{"kind":"full","tail":"t","entries":[{"file":1}]}})",
       "top.shape: invalid type: integer `1`, expected path string",
       ": invalid type: integer `1`, expected path string"},
      {R"({"shape":{"kind":"plain","x":1}})", "top.shape: unknown field `x`, there are no fields",
       ": unknown field `x`, there are no fields"},
      {R"({"other":1})", "top.other: unknown field `other`, expected one of `shape`, `words`, `mode`",
       ": unknown field `other`, expected one of `shape`, `words`, `mode`"},
      // Surplus elements, and a unit written as an empty map.
      {R"([{"kind":"plain"},null,"fast",4])", "top: invalid length 4, expected fewer elements in array",
       ": invalid length 4, expected 3 elements in sequence"},
      {R"({"shape":["full",null,[["f",{"slow":{}}]],"t"]})",
       R"({"shape":{"kind":"full","label":null,"entries":[{"file":"f","mode":"slow"}],"tail":"t"},"words":null,"mode":"fast"})",
       R"({"shape":{"kind":"full","label":null,"entries":[{"file":"f","mode":"slow"}],"tail":"t"},"words":null,"mode":"fast"})"},
      {R"({"mode":{"slow":{}}})", "top.mode: invalid type: map, expected unit",
       R"({"shape":{"kind":"plain"},"words":null,"mode":"slow"})"},
      {R"({"shape":["full",null,[["f","slow",1]],"t"]})", "top.shape: invalid length 3, expected 2 elements in sequence",
       ": invalid length 3, expected 2 elements in sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_top(c.text, true), c.at_document) << c.text;
    EXPECT_EQ(read_top(c.text, false), c.held) << c.text;
  }
}

// In ["full"] the label is missing at position 0, so the message says length 0. In ["full",null]
// the label is there, entries falls back to its default, and tail is missing at position 2, so the
// message says length 2.
TEST(RecordPresence, NullableMayBeLeftOutOfTheObjectFormOnly) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      // The first missing element that must be there is the one named.
      {R"(["full"])", ": invalid length 0, expected struct Full with 3 elements"},
      {R"(["full",null])", ": invalid length 2, expected struct Full with 3 elements"},
      {R"({"kind":"full"})", ": missing field `tail`"},
      {R"({"kind":"full","tail":"t"})", R"({"kind":"full","label":null,"entries":[],"tail":"t"})"},
      {R"({"kind":"full","tail":"t","label":"l"})", R"({"kind":"full","label":"l","entries":[],"tail":"t"})"},
  };
  for (const Case& c : cases) {
    // The case is the bare choice; wrapping it as the shape of a Top lets read_top serve here as
    // well.
    std::string text = R"({"shape":)" + std::string(c.text) + "}";
    std::string got = read_top(text, false);
    // A written record starts with a brace and a failure with a colon, so failures are compared
    // uncut.
    if (got.starts_with('{')) {
      // The 8 is the length of "shape": with its quotes and colon. The key is found at 1, so the
      // cut starts at 9 and runs up to the comma before "words".
      auto start = got.find(R"("shape":)") + 8;
      got = got.substr(start, got.find(R"(,"words")") - start);
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(RecordDescription, DrivesTheTextTheValueAndThePathCheck) {
  Top top;
  // The quote inside the file name makes the expected text depend on escaping as well as on
  // structure.
  top.shape = Full{std::nullopt, {Entry{"a\"b", Mode::Slow}}, "t"};
  top.words = std::vector<std::string>{"w"};
  std::string text = record_to_string(top);
  EXPECT_EQ(text,
            R"({"shape":{"kind":"full","label":null,"entries":[{"file":"a\"b","mode":"slow"}],"tail":"t"},)"
            R"("words":["w"],"mode":"fast"})");
  // Building a value first must give the same text as writing directly, including the member
  // order.
  EXPECT_EQ(to_string(to_value(top)), text);
  EXPECT_TRUE(paths_writable(top));

  // A path that is not UTF-8 is refused anywhere in the value; other texts are
  // written as they are.
  std::get<Full>(top.shape).tail = "\xff";
  // tail is declared with field, not path_field, so its invalid byte does not matter to the check.
  EXPECT_TRUE(paths_writable(top));
  // The bad path is the second entry of a vector inside the variant, so the check has to go past
  // the first, valid entry to find it.
  std::get<Full>(top.shape).entries.push_back(Entry{"\xfe", Mode::Fast});
  EXPECT_EQ(paths_writable(top).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(paths_writable(std::optional<Entry>(Entry{"\xfe"})).error(), "path contains invalid UTF-8 characters");
  // An empty optional holds no path, so there is nothing to refuse.
  EXPECT_TRUE(paths_writable(std::optional<Entry>()));
}

// A record read from documents that may hold more than it declares.
struct Lenient {
  static constexpr std::string_view record_name = "Lenient";
  // Makes keys outside fields() pass unread. Top has no such member and refuses the key "other".
  static constexpr bool kSkipsUndeclared = true;
  std::string host;
  std::optional<std::string> config;
  static constexpr auto fields() {
    return std::tuple{field("host", &Lenient::host), path_field("config", &Lenient::config, Presence::Defaulted)};
  }
};

// The undeclared key "later" may even be repeated, while a repeated "host" is still a duplicate.
// Declared members keep their type checks and their presence rules.
TEST(RecordSkippingUndeclaredKeys, SkipsOnlyWhatItDoesNotDeclare) {
  struct Case {
    const char* json;
    const char* error;  // empty: read, with host "h"
    std::optional<std::string> config;
  };
  const Case cases[] = {
      {R"({"host":"h","later":1,"later":[2]})", "", std::nullopt},
      {R"({"later":{},"config":"/c","host":"h"})", "", "/c"},
      {R"({"host":"h","config":null})", "", std::nullopt},
      {R"(["h"])", "", std::nullopt},
      {R"({"host":"h","host":"g"})", "duplicate field `host`", std::nullopt},
      {R"({"later":1})", "missing field `host`", std::nullopt},
      {R"({"host":"h","config":1})", "invalid type: integer `1`, expected path string", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = parse(c.json);
    ASSERT_TRUE(value);
    // Read without a Path, so the expected errors are the bare messages.
    auto read = read_record<Lenient>(*value);
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->host, "h");
      EXPECT_EQ(read->config, c.config);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // An optional path is written as null when unset, and only when it is
  // valid UTF-8.
  EXPECT_EQ(record_to_string(Lenient{"h", std::nullopt}), R"({"host":"h","config":null})");
  EXPECT_TRUE(paths_writable(Lenient{"h", std::string("/c")}));
  auto refused = paths_writable(Lenient{"h", std::string("/c\xff")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

}  // namespace tarvick::json::testing_choice
