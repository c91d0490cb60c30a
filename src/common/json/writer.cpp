/*
 * Both forms of output append to a local string through a StringSink. The compact form is left
 * wholly to write_value. The readable form walks filled arrays and objects itself and hands
 * everything else to write_value, so scalars come out the same in both.
 */
#include "common/json/writer.hpp"

#include "common/json/scan.hpp"

namespace tarvick::json {

namespace detail {

// The scan counts from the pointer it is given, so from is added back to get an index into the
// whole text.
std::size_t next_escape(std::string_view text, std::size_t from) {
  return from + scan::to_escape(text.data() + from, text.size() - from);
}

}  // namespace detail

std::string to_string(const Value& value) {
  std::string out;
  StringSink sink{out};
  write_value(sink, value);
  return out;
}

namespace {

void write_pretty(StringSink& sink, const Value& value, std::size_t depth) {
  auto newline = [&](std::size_t level) {
    sink.write("\n");
    for (std::size_t i = 0; i < level; ++i) sink.write("  ");
  };
  // Empty containers fail both tests and reach write_value, which keeps [] and {} on one line.
  if (value.is(Kind::Array) && !value.as_array().empty()) {
    sink.write("[");
    bool first = true;
    for (const Value& item : value.as_array()) {
      if (!first) sink.write(",");
      first = false;
      newline(depth + 1);
      write_pretty(sink, item, depth + 1);
    }
    newline(depth);
    sink.write("]");
  } else if (value.is(Kind::Object) && !value.as_object().empty()) {
    sink.write("{");
    bool first = true;
    for (const Member& m : value.as_object()) {
      if (!first) sink.write(",");
      first = false;
      newline(depth + 1);
      write_string(sink, m.key.view());
      sink.write(": ");
      write_pretty(sink, m.value, depth + 1);
    }
    newline(depth);
    sink.write("}");
  } else {
    write_value(sink, value);
  }
}

}  // namespace

std::string to_pretty_string(const Value& value) {
  std::string out;
  StringSink sink{out};
  write_pretty(sink, value, 0);
  return out;
}

}  // namespace tarvick::json
