/*
 * Reads a file into one string through a descriptor that closes itself on return, looping until a
 * read returns zero bytes.
 */
#include "common/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tarvick {

Result<std::string> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is tried again.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace tarvick
