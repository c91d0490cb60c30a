#include "sandbox/runner/git_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "common/fd.hpp"
#include "common/utf8.hpp"

namespace tarvick::sandbox::runner {
namespace {

/// A pointer file git reads is a line; anything longer is not one.
constexpr std::size_t kPointerLimit = 4096;
/// How many symbolic links one lookup follows before the system gives up.
constexpr int kLinkLimit = 40;

}  // namespace

std::string joined_path(const std::string& directory, std::string_view name) {
  return directory == "/" ? "/" + std::string(name) : directory + "/" + std::string(name);
}

std::string parent_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::optional<std::string> read_pointer_file(int directory, const char* name) {
  UniqueFd fd(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text(kPointerLimit + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > kPointerLimit) return std::nullopt;
  text.resize(length);
  return text;
}

std::string_view without_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> real_git_directory(const std::string& directory, std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string path = target.front() == '/' ? std::string(target) : joined_path(directory, target);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  std::string result(real.get());
  struct stat status {};
  if (::stat(result.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  if (::lstat(joined_path(result, "HEAD").c_str(), &status) != 0) return std::nullopt;
  return result;
}

std::optional<std::string> git_file_leads_to(const std::string& directory, int directory_fd, const char* name) {
  auto text = read_pointer_file(directory_fd, name);
  if (!text) return std::nullopt;
  auto target = git_file_target(*text);
  if (!target) return std::nullopt;
  return real_git_directory(directory, *target);
}

std::optional<std::string> git_file_target(std::string_view text) {
  constexpr std::string_view prefix = "gitdir: ";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view target = without_line_ends(text.substr(prefix.size()));
  if (target.empty() || target.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(target);
}

std::string resolved_path(const std::string& path) {
  std::deque<std::string> pending;
  auto push_parts = [&](const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = std::min(text.find('/', start), text.size());
      if (end > start) parts.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  push_parts(path);
  std::string current = "/";
  bool exists = true;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // `current` holds no link, so its parent is the real one.
      current = parent_path(current);
      continue;
    }
    std::string next = joined_path(current, part);
    struct stat status {};
    if (exists && ::lstat(next.c_str(), &status) != 0) {
      exists = false;
    } else if (exists && S_ISLNK(status.st_mode) && links < kLinkLimit) {
      ++links;
      char target[PATH_MAX];
      ssize_t length = ::readlink(next.c_str(), target, sizeof target);
      if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        std::string text(target, static_cast<std::size_t>(length));
        if (text.front() == '/') current = "/";
        push_parts(text);
        continue;
      }
    }
    current = std::move(next);
  }
  return current;
}

std::string shown_path(std::string_view path) {
  std::string text;
  utf8::decode_lossy(path, text);
  return text;
}

}  // namespace tarvick::sandbox::runner
