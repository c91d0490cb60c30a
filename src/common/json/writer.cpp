#include "common/json/writer.hpp"

#include "common/json/scan.hpp"

namespace tarvick::json {

namespace detail {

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

}  // namespace tarvick::json
