/*
 * Prints the text by its length, since a string_view need not end in a null byte.
 */
#include "common/internal_failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarvick {

void internal_failure(std::string_view what) noexcept {
  std::fprintf(stderr, "tarvick: internal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace tarvick
