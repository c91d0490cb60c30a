#pragma once
// A record with one field of every kind a wire record has (a text, a unit
// enumeration, a list of texts, an optional nested record), read from a
// built value and from checked text, with each outcome as one line of text
// so that the two roads can be compared.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/record.hpp"
#include "repeated_text.hpp"

namespace tarvick::json::testing_records {
enum class Colour { Red, Blue };
}  // namespace tarvick::json::testing_records

template <>
struct tarvick::json::UnitEnum<tarvick::json::testing_records::Colour> {
  static constexpr std::array<std::string_view, 2> names{"red", "blue"};
};

namespace tarvick::json::testing_records {

struct Inner {
  static constexpr std::string_view record_name = "Inner";
  std::uint64_t n = 0;
  static constexpr auto fields() { return std::tuple{field("n", &Inner::n)}; }
};

struct Outer {
  static constexpr std::string_view record_name = "Outer";
  std::string text;
  Colour colour = Colour::Red;
  std::vector<std::string> list;
  std::optional<Inner> inner;
  static constexpr auto fields() {
    return std::tuple{field("text", &Outer::text), field("colour", &Outer::colour),
                      field("list", &Outer::list, Presence::DefaultEmpty),
                      field("inner", &Outer::inner, Presence::Optional)};
  }
};

template <class Result>
std::string outcome(const Result& read) {
  return read ? record_to_string(*read) : "error: " + read.error();
}

/// The record read from `text` built as a value.
inline std::string read_built(std::string_view text) {
  auto value = parse(text);
  if (!value) return "error: " + value.error();
  return outcome(read_record<Outer>(*value));
}

/// The record read from `text` checked but not built.
inline std::string read_checked(std::string_view text) {
  Reader reader(text);
  auto raw = reader.skip_value();
  if (!raw) return "error: " + raw.error();
  return outcome(read_record<Outer>(*raw));
}

using testing_support::repeated;

}  // namespace tarvick::json::testing_records
