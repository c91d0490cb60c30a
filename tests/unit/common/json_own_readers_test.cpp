// Records with a field read by a function of its own and a field that keeps
// the record's default when absent, read at a document's level.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"

namespace tarvick::json {
namespace {

/// A label also given as a number, which reads as its digits.
Status read_label(Value& value, std::string& out) {
  if (value.is(Kind::Unsigned)) {
    out = std::to_string(value.as_unsigned());
    return {};
  }
  return read_string_field(value, out);
}

struct Tally {
  static constexpr std::string_view record_name = "Tally";
  std::uint64_t count = 7;
  std::string label;
  static constexpr auto fields() {
    return std::tuple{field("count", &Tally::count, Presence::Defaulted),
                      field_read_by<&read_label>("label", &Tally::label, Presence::DefaultEmpty)};
  }
};

std::string read_tally(std::string_view text) {
  auto value = parse(text);
  if (!value) return "error: " + value.error();
  Path path;
  auto read = read_record<Tally>(*value, &path);
  return read ? record_to_string(*read) : "error: " + read.error();
}

TEST(RecordWithOwnReaders, ReadsAndFailsAsDescribed) {
  struct Case {
    std::string_view text;
    std::string read;
  };
  for (const Case& c : {
           Case{"{}", R"({"count":7})"},
           Case{"[]", R"({"count":7})"},
           Case{R"({"label":5})", R"({"count":7,"label":"5"})"},
           Case{R"({"label":"x","count":0})", R"({"count":0,"label":"x"})"},
           Case{R"([1,2])", R"({"count":1,"label":"2"})"},
           Case{R"({"label":true})", "error: invalid type: boolean `true`, expected a string"},
           Case{R"({"label":null})", "error: invalid type: null, expected a string"},
           Case{R"({"count":1,"count":2})", "error: duplicate field `count`"},
           Case{R"({"other":1})", "error: unknown field `other`, expected `count` or `label`"},
           // The elements are read before the length is refused.
           Case{R"([1,true,3])", "error: invalid type: boolean `true`, expected a string"},
           Case{R"([1,"a",3])", "error: invalid length 3, expected fewer elements in array"},
       }) {
    EXPECT_EQ(read_tally(c.text), c.read) << c.text;
  }
}

}  // namespace
}  // namespace tarvick::json
