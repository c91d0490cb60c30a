#include "vorrel/fatal.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tarvick::vorrel {

void fatal(std::string_view message) noexcept {
  // Raw writes: no allocation and no stdio state, whatever R left behind.
  std::size_t done = 0;
  while (done < message.size()) {
    ssize_t n = ::write(STDERR_FILENO, message.data() + done, message.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

}  // namespace tarvick::vorrel
