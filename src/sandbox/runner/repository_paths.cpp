#include "sandbox/runner/repository_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>

#include "common/fd.hpp"
#include "sandbox/runner/bwrap_args.hpp"

namespace tarvick::sandbox::runner {
namespace {

std::string joined(const std::string& directory, std::string_view name) {
  return directory == "/" ? "/" + std::string(name) : directory + "/" + std::string(name);
}

/// A pointer file git reads is a line; anything longer is not one.
constexpr std::size_t kPointerLimit = 4096;

/// The text of the regular file `name` in `directory`, opened without
/// following a link and without waiting on a FIFO; none for anything else
/// or a text longer than a pointer.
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

/// The real path of the git directory `target` names from `directory`, as a
/// host git finds it (symbolic links followed, ".." taken after them); none
/// unless it is a directory holding a `HEAD`. Following links is sound here:
/// the result is only ever made read-only, and only inside a writable path.
std::optional<std::string> real_git_directory(const std::string& directory, std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string path = target.front() == '/' ? std::string(target) : joined(directory, target);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  std::string result(real.get());
  struct stat status {};
  if (::stat(result.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  if (::lstat(joined(result, "HEAD").c_str(), &status) != 0) return std::nullopt;
  return result;
}

/// Gathers what `repository_paths` returns.
class RepositorySearch {
 public:
  explicit RepositorySearch(const RunnerConfig& config) {
    for (const PathAccess& entry : config.paths) {
      if (entry.writable) writable_.push_back(normalise(entry.path));
    }
  }

  const std::vector<std::string>& writable() const { return writable_; }

  /// Looks at the entry `.git` of `directory` (open as `directory_fd`),
  /// whose type is `type` (a `d_type`).
  void examine(const std::string& directory, int directory_fd, unsigned char type) {
    std::string path = joined(directory, ".git");
    if (type == DT_DIR) {
      add(path);
      add_common(path);
    } else if (type == DT_REG) {
      add(path);
      auto text = read_pointer_file(directory_fd, ".git");
      if (!text) return;
      auto target = git_file_target(*text);
      if (target) add_git_directory(directory, *target);
    } else if (type == DT_LNK) {
      // The link itself cannot be bound; what it leads to can.
      add_git_directory(directory, ".git");
    }
  }

  std::vector<std::string> result() const {
    std::vector<std::string> kept;
    for (const std::string& path : found_) {
      bool nested = false;
      for (std::size_t slash = path.find('/', 1); slash != std::string::npos && !nested;
           slash = path.find('/', slash + 1)) {
        nested = found_.contains(path.substr(0, slash));
      }
      if (!nested) kept.push_back(path);
    }
    return kept;
  }

 private:
  void add(const std::string& path) {
    bool covered = false;
    for (const std::string& root : writable_) {
      if (root == path) return;
      covered = covered || lies_inside(path, root);
    }
    if (covered) found_.insert(path);
  }

  void add_git_directory(const std::string& directory, std::string_view target) {
    auto real = real_git_directory(directory, target);
    if (!real) return;
    add(*real);
    add_common(*real);
  }

  /// A git directory's `commondir` names where its hooks and configuration
  /// live (a worktree's names the main repository's).
  void add_common(const std::string& git_directory) {
    UniqueFd fd(::open(git_directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    auto text = read_pointer_file(fd.get(), "commondir");
    if (!text) return;
    std::string_view target = without_line_ends(*text);
    if (target.find('\0') != std::string_view::npos) return;
    auto real = real_git_directory(git_directory, target);
    if (real) add(*real);
  }

  std::vector<std::string> writable_;
  std::set<std::string> found_;
};

struct ClosedDirectory {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

/// The type of `name` in `directory` without following a link, for a file
/// system that does not report it while listing.
unsigned char type_of(int directory, const char* name) {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(status.st_mode)) return DT_DIR;
  if (S_ISREG(status.st_mode)) return DT_REG;
  if (S_ISLNK(status.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

}  // namespace

std::optional<std::string> git_file_target(std::string_view text) {
  constexpr std::string_view prefix = "gitdir: ";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view target = without_line_ends(text.substr(prefix.size()));
  if (target.empty() || target.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(target);
}

std::vector<std::string> repository_paths(const RunnerConfig& config, const SearchBounds& bounds) {
  RepositorySearch search(config);
  struct Pending {
    std::string path;
    int depth;
  };
  std::size_t budget = bounds.entries;
  for (const std::string& root : search.writable()) {
    std::deque<Pending> queue = {{root, 0}};
    while (!queue.empty() && budget > 0) {
      Pending directory = std::move(queue.front());
      queue.pop_front();
      int fd = ::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      std::unique_ptr<DIR, ClosedDirectory> stream(::fdopendir(fd));
      if (!stream) {
        ::close(fd);
        continue;
      }
      while (budget > 0) {
        const struct dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        --budget;
        unsigned char type = entry->d_type == DT_UNKNOWN ? type_of(fd, entry->d_name) : entry->d_type;
        if (name == ".git") {
          // A repository's own directory is protected whole.
          search.examine(directory.path, fd, type);
        } else if (type == DT_DIR && directory.depth < bounds.depth) {
          queue.push_back({joined(directory.path, name), directory.depth + 1});
        }
      }
    }
  }
  // The workspace's own `.git` may name a git directory inside a writable
  // path while the workspace itself is read-only.
  std::string workspace = normalise(config.workspace);
  UniqueFd workspace_fd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (workspace_fd) search.examine(workspace, workspace_fd.get(), type_of(workspace_fd.get(), ".git"));
  return search.result();
}

}  // namespace tarvick::sandbox::runner
