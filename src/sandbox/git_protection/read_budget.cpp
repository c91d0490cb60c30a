#include "sandbox/git_protection/read_budget.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fd.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

/// What one read asks for where no stop is near: a configuration file of
/// ordinary size in one call.
constexpr std::size_t kChunk = 64 * 1024;
/// What one read asks for while looking for a NUL: a path of ordinary
/// length in one call, and little past it.
constexpr std::size_t kNulChunk = 512;

}  // namespace

FileText ReadBudget::read(const std::string& path, std::size_t limit, const ReadStops& stops) {
  FileText result;
  auto spend = [&] {
    if (!spent_) spent_on_ = path;
    spent_ = true;
    result.text.reset();
    result.spent = true;
    return result;
  };
  if (spent_) return spend();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    result.error = errno;
    return result;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    result.error = errno;
    return result;
  }
  if (!S_ISREG(status.st_mode)) return result;
  const auto size = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
  // Read whole, a file past what is left would only be read to be dropped.
  if (stops.prefix.empty() && !stops.at_nul && std::min(size, limit) > left_) return spend();

  std::string text;
  bool stopped = false;
  while (text.size() < limit && !stopped) {
    std::size_t chunk = kChunk;
    if (text.size() < stops.prefix.size()) {
      chunk = stops.prefix.size() - text.size();
    } else if (stops.at_nul) {
      chunk = kNulChunk;
    }
    // One byte past what is left tells a file that ends there from one
    // that holds more.
    std::size_t want = std::min({chunk, limit - text.size(), left_ + 1});
    std::size_t length = text.size();
    text.resize(length + want);
    ssize_t n = ::read(fd.get(), text.data() + length, want);
    if (n < 0 && errno == EINTR) {
      text.resize(length);
      continue;
    }
    if (n < 0) {
      result.error = errno;
      return result;
    }
    text.resize(length + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > left_) return spend();
    left_ -= static_cast<std::size_t>(n);
    if (!stops.prefix.empty() && length < stops.prefix.size() && text.size() >= stops.prefix.size()) {
      stopped = !std::string_view(text).starts_with(stops.prefix);
    }
    if (stops.at_nul && std::memchr(text.data() + length, '\0', static_cast<std::size_t>(n)) != nullptr) {
      stopped = true;
    }
  }
  result.cut = size > text.size();
  result.text = std::move(text);
  return result;
}

}  // namespace tarvick::sandbox::git_protection
