// What reading JSON costs in memory: every allocation of this test program
// is counted, so a reader that sizes a string's buffer by the rest of the
// input instead of by the string shows up as a multiple of the text's size.

#include <gtest/gtest.h>

#include "counted_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "raw_records.hpp"

using tarvick::testing_support::allocated_bytes;

namespace tarvick::json {
namespace {

TEST(JsonReaderMemory, EscapedStringsCostTheirOwnLengthNotTheRestOfTheLine) {
  // 4000 short strings with an escape each, as a prepare_python command
  // holding many requirement texts would carry them.
  std::string text = "[";
  for (int i = 0; i < 4000; ++i) text += i == 0 ? R"("a\nb")" : R"(,"a\nb")";
  text += "]";
  for (Strings strings : {Strings::Borrow, Strings::Copy}) {
    std::size_t before = allocated_bytes.load();
    Reader reader(text, strings);
    auto value = reader.read_value();
    ASSERT_TRUE(value) << value.error();
    ASSERT_EQ(value->as_array().size(), 4000u);
    EXPECT_EQ(value->as_array()[3999].as_string(), "a\nb");
    std::size_t used = allocated_bytes.load() - before;
    // The array and its strings are a few times the text; a buffer per
    // string as long as the rest of the line would be about 2000 times it.
    EXPECT_LT(used, 64 * text.size()) << "allocated " << used << " bytes for " << text.size() << " bytes of text";
  }
}

TEST(JsonReaderMemory, CheckedListsOfStringsCostOnlyTheStringsTheyBecome) {
  // How a protocol message's list field is read: checked first (nothing
  // built), then read once into its strings, counted in advance; as long as
  // such a list may be.
  constexpr std::size_t count = kMaxStringListEntries;
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? R"("a\nb")" : R"(,"a\nb")";
  text += "]";
  std::size_t before = allocated_bytes.load();
  Reader reader(text);
  auto raw = reader.skip_value();
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(allocated_bytes.load(), before) << "checking the text allocated";
  EXPECT_EQ(raw->elements, count);
  std::vector<std::string> list;
  ASSERT_TRUE(read_string_list_field(*raw, list));
  ASSERT_EQ(list.size(), count);
  EXPECT_EQ(list.back(), "a\nb");
  // Exactly one array of short strings, no growth and no value per element.
  EXPECT_EQ(allocated_bytes.load() - before, count * sizeof(std::string));
}

TEST(JsonReaderMemory, FieldsFromCheckedTextCostWhatTheFieldHoldsNotWhatTheTextHolds) {
  // Lines made of a hundred thousand small values where a record expects a
  // few fields: built as values they would cost 64 bytes a value, some
  // thirty times their text. Read from checked text, only the failure's
  // words are allocated.
  using testing_records::Outer;
  using testing_records::repeated;
  constexpr std::size_t many = 100000;
  const std::string shapes[] = {
      repeated("[", "1", many, "]"),
      repeated(R"(["a","red",[],null,)", "1", many, "]"),
      repeated("{", R"("x":1)", many, "}"),
      repeated(R"({"text":[)", "1", many, R"(],"colour":"red"})"),
      repeated(R"({"text":"a","colour":{"red":[)", "1", many, "]}}"),
      repeated(R"({"text":"a","colour":"red","list":["x",[)", "1", many, "]]}"),
      repeated(R"({"text":"a","colour":"red","inner":[[)", "1", many, "]]}"),
      repeated(R"({"text":"a","colour":"red","inner":{)", R"("m":1)", many, "}}"),
  };
  for (const std::string& text : shapes) {
    Reader reader(text);
    auto raw = reader.skip_value();
    ASSERT_TRUE(raw) << raw.error();
    std::size_t before = allocated_bytes.load();
    auto record = read_record<Outer>(*raw);
    std::size_t used = allocated_bytes.load() - before;
    EXPECT_FALSE(record) << text.substr(0, 60);
    EXPECT_LT(used, 4096u) << "allocated " << used << " bytes for " << text.size() << " bytes: " << text.substr(0, 60);
  }
}

}  // namespace
}  // namespace tarvick::json
