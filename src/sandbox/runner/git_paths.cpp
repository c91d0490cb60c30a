/*
 * Works out on path text, asking the system only about links, where a lookup would lead.
 * resolved_path takes a path part by part, growing the result with joined_path and shrinking it
 * with parent_path; shown_path stands apart and only readies a path for a message.
 */
#include "sandbox/runner/git_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <vector>

#include "common/utf8.hpp"

namespace tarvick::sandbox::runner {
namespace {

/// A path shown longer than this is shortened to its two ends.
constexpr std::size_t kShownLimit = 160;
constexpr std::size_t kShownEnd = 72;
/// How many symbolic links one lookup follows before the system gives up.
constexpr int kLinkLimit = 40;

}  // namespace

// The root already ends in the separator: "/" and "a" give "/a", not "//a".
std::string joined_path(const std::string& directory, std::string_view name) {
  return directory == "/" ? "/" + std::string(name) : directory + "/" + std::string(name);
}

// "/a/b" gives "/a"; "/a" gives "/", and so does "/" itself, so climbing stops at the root.
std::string parent_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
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
    // A link's parts go ahead of those still waiting: with "c" pending, the target "../b" leaves
    // "..", "b", "c".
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
    // After the first failed lstat nothing more is looked up, so later parts, ".." included, are
    // settled on the text alone.
    if (exists && ::lstat(next.c_str(), &status) != 0) {
      exists = false;
    } else if (exists && S_ISLNK(status.st_mode) && links < kLinkLimit) {
      ++links;
      char target[PATH_MAX];
      ssize_t length = ::readlink(next.c_str(), target, sizeof target);
      // readlink cuts a long target without an error, so a full buffer is not trusted and the link
      // stays as a plain name.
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
  if (text.size() <= kShownLimit) return text;
  // Cut on character boundaries: a UTF-8 continuation byte starts none.
  auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  // Of 200 bytes, 0 to 71 and 128 to 199 stay; a character across either cut is dropped whole.
  std::size_t head = kShownEnd;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail = text.size() - kShownEnd;
  while (tail < text.size() && continuation(tail)) ++tail;
  return text.substr(0, head) + "\u2026" + text.substr(tail);
}

}  // namespace tarvick::sandbox::runner
