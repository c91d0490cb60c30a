#pragma once
// Long test lines built from a repeated item.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvick::testing_support {

/// `head`, then `count` copies of `item` separated by commas, then `tail`.
inline std::string repeated(std::string_view head, std::string_view item, std::size_t count, std::string_view tail) {
  std::string out(head);
  out.reserve(head.size() + count * (item.size() + 1) + tail.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  out += tail;
  return out;
}

}  // namespace tarvick::testing_support
