/*
 * Fills a 16-byte buffer from the kernel's random device and spells it in hex, failing rather than
 * returning a shorter token.
 */
#include "common/random_token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tarvick {

Result<std::string> random_token() {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // A read may bring fewer bytes than asked, so each one continues at got.
    ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return fail("/dev/urandom ended early");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char byte : bytes) {
    // The high half goes first: 0x3f becomes "3f".
    token += kHex[byte >> 4];
    token += kHex[byte & 0xf];
  }
  return token;
}

}  // namespace tarvick
