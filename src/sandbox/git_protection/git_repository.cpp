#include "sandbox/git_protection/git_repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/fd.hpp"
#include "sandbox/git_protection/paths.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

/// Git refuses a `.git` file larger than this.
constexpr std::size_t kGitFileLimit = std::size_t{1} << 20;
/// Git reads this much of `HEAD` to judge it.
constexpr std::size_t kHeadBytes = 255;
constexpr std::string_view kGitFilePrefix = "gitdir: ";
/// What is read of a `.git` file: its prefix and the longest path the
/// system takes. Git reads up to 1 MiB, but past this the path it tests is
/// either the one read (what follows is line ends, which it drops) or too
/// long for any system call: a cell cannot make each start read megabytes
/// through thousands of links to one file.
constexpr std::size_t kGitFileBytes = kGitFilePrefix.size() + PATH_MAX;
/// What is read of a `commondir`. Git reads it whole and resolves a path
/// longer than the system takes ("/./" repeated, or line ends it drops),
/// so past this the test takes the safe side.
constexpr std::size_t kCommonDirBytes = PATH_MAX;
constexpr int kHexDigitsOfObject = 40;

GitVerdict unreadable(int error, std::string where) { return {GitVerdict::Unreadable, {}, error, std::move(where)}; }
GitVerdict spent() { return {GitVerdict::Spent, {}, 0, {}}; }

/// Whether an error leaves git's answer open: what is missing, or named too
/// long for any system call, git cannot use either; anything else another
/// user's git may get past.
bool cannot_tell(int error) { return error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG; }

/// The text up to its first NUL, as a C string reads it.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

std::string_view without_trailing_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

enum class Head { Valid, Invalid, Unreadable, Spent };

Head judge_head(const std::string& path, ReadBudget& budget, int& error) {
  error = 0;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    error = errno;
    return cannot_tell(error) ? Head::Unreadable : Head::Invalid;
  }
  if (S_ISLNK(status.st_mode)) {
    char target[kHeadBytes];
    ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length < 0) {
      error = errno;
      return Head::Unreadable;
    }
    return std::string_view(target, static_cast<std::size_t>(length)).starts_with("refs/") ? Head::Valid
                                                                                           : Head::Invalid;
  }
  if (S_ISDIR(status.st_mode)) return Head::Invalid;
  if (!S_ISREG(status.st_mode)) return Head::Valid;
  FileText read = budget.read(path, kHeadBytes);
  error = read.error;
  if (read.spent) return Head::Spent;
  if (!read.text) return error != 0 ? Head::Unreadable : Head::Valid;
  std::string_view head = up_to_nul(*read.text);
  if (head.starts_with("ref:")) {
    std::string_view name = head.substr(4);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())) != 0) name.remove_prefix(1);
    if (name.starts_with("refs/")) return Head::Valid;
  }
  if (head.size() < kHexDigitsOfObject) return Head::Invalid;
  for (int i = 0; i < kHexDigitsOfObject; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(head[static_cast<std::size_t>(i)])) == 0) return Head::Invalid;
  }
  return Head::Valid;
}

std::optional<std::string> real_path_of(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

/// `target` from the directory holding `from`: git's own joining, so an
/// empty target names that directory.
std::string from_directory_of(const std::string& from, std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  return parent_path(from) + "/" + std::string(target);
}

/// Where a git directory's `commondir` leads, and how sure the test is.
struct CommonDirectory {
  /// None where git stops (an empty `commondir`, one leading nowhere).
  std::optional<std::string> path;
  /// The test read less than git does (`commondir` past the bound, links
  /// too deep, a name too long): `path` is its best reading.
  bool uncertain = false;
  /// What this process could not read, where (an errno).
  int error = 0;
  std::string where;
  /// The budget ran out before `commondir` was read: nothing is known.
  bool spent = false;
};

CommonDirectory read_common_directory(const std::string& git_directory, ReadBudget& budget) {
  std::string file = git_directory + "/commondir";
  CommonDirectory common;
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    // Git takes a `commondir` it cannot `stat` for none; another user's
    // git may see it.
    if (cannot_tell(errno)) common = {std::nullopt, true, errno, file};
    common.path = real_path_of(git_directory);
    return common;
  }
  // Nothing after a NUL changes the path.
  FileText read = budget.read(file, kCommonDirBytes, {.prefix = {}, .at_nul = true});
  if (read.spent) return {std::nullopt, false, 0, {}, true};
  const std::optional<std::string>& text = read.text;
  const bool cut = read.cut;
  if (!text && read.error != 0) {
    // Git run by a user who may read it follows it: the git directory
    // itself stands for what it names.
    return {real_path_of(git_directory), true, read.error, file};
  }
  // Git stops at an empty one, and at anything but a file.
  if (!text || text->empty()) return {};
  std::string_view target = up_to_nul(without_trailing_line_ends(*text));
  // With a NUL in what was read, the rest cannot change the path.
  common.uncertain = cut && target.size() == without_trailing_line_ends(*text).size();
  std::string path = target.starts_with('/') ? std::string(target) : git_directory + "/" + std::string(target);
  errno = 0;
  common.path = real_path_of(path);
  if (!common.path && cannot_tell(errno)) common.uncertain = true;
  if (!common.path && common.uncertain) common.path = real_path_of(git_directory);
  return common;
}

}  // namespace

std::optional<std::string> git_file_target(std::string_view text) {
  if (!text.starts_with(kGitFilePrefix)) return std::nullopt;
  std::string_view line = without_trailing_line_ends(text);
  if (line.size() <= kGitFilePrefix.size()) return std::nullopt;
  return std::string(up_to_nul(line.substr(kGitFilePrefix.size())));
}

std::optional<std::string> common_directory(const std::string& git_directory, ReadBudget& budget) {
  return read_common_directory(git_directory, budget).path;
}

std::optional<std::string> common_directory(const std::string& git_directory) {
  ReadBudget own;
  return common_directory(git_directory, own);
}

GitVerdict test_git_directory(const std::string& path, ReadBudget& budget) {
  std::string head = path + "/HEAD";
  int error = 0;
  switch (judge_head(head, budget, error)) {
    case Head::Invalid:
      return {};
    case Head::Unreadable:
      return unreadable(error, head);
    case Head::Spent:
      return spent();
    case Head::Valid:
      break;
  }
  CommonDirectory common = read_common_directory(path, budget);
  if (common.spent) return spent();
  auto real = real_path_of(path);
  if (!common.path || !real) return {};
  if (common.error != 0) return unreadable(common.error, common.where);
  for (const char* needed : {"/objects", "/refs"}) {
    std::string at = *common.path + needed;
    if (::access(at.c_str(), X_OK) == 0) continue;
    // What this process may not search, git run by another user may.
    if (cannot_tell(errno)) return unreadable(errno, at);
    if (common.uncertain) break;
    return {};
  }
  return {GitVerdict::Yes, std::move(*real), 0, {}};
}

GitVerdict test_git_directory(const std::string& path) {
  ReadBudget own;
  return test_git_directory(path, own);
}

GitVerdict read_git_entry(const std::string& path, ReadBudget& budget) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    int error = errno;
    // A loop of links is told like any entry that cannot be read; git
    // takes every one it cannot `stat` for none and tests the directory.
    GitVerdict verdict = cannot_tell(error) ? unreadable(error, path) : GitVerdict{};
    verdict.falls_back = true;
    return verdict;
  }
  if (!S_ISREG(status.st_mode)) {
    GitVerdict verdict = S_ISDIR(status.st_mode) ? test_git_directory(path, budget) : GitVerdict{};
    verdict.falls_back = verdict.kind != GitVerdict::Yes && verdict.kind != GitVerdict::Spent;
    return verdict;
  }
  // Git stops at a `.git` file it refuses: no fallback from here.
  if (static_cast<std::size_t>(status.st_size) > kGitFileLimit) return {};
  // Git decides by the first bytes: what does not start "gitdir: " is no
  // `.git` file, however long, and nothing after a NUL is part of the path.
  FileText read = budget.read(path, kGitFileBytes, {.prefix = kGitFilePrefix, .at_nul = true});
  if (read.spent) return spent();
  if (!read.text) return read.error != 0 ? unreadable(read.error, path) : GitVerdict{};
  auto target = git_file_target(*read.text);
  if (!target) return {};
  return test_git_directory(from_directory_of(path, *target), budget);
}

GitVerdict read_git_entry(const std::string& path) {
  ReadBudget own;
  return read_git_entry(path, own);
}

}  // namespace tarvick::sandbox::git_protection
