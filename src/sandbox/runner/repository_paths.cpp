#include "sandbox/runner/repository_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "sandbox/runner/bwrap_args.hpp"
#include "sandbox/runner/git_config.hpp"
#include "sandbox/runner/git_paths.hpp"
#include "sandbox/runner/remembered_paths.hpp"

namespace tarvick::sandbox::runner {
namespace {

/// 200000 as "200,000".
std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string bound_reached(const std::string& root, const std::string& bound) {
  return fmt::format("git repository search in {} stopped at {}: repositories beyond it are not protected",
                     shown_path(root), bound);
}

/// The first part of the normalised `path` that does not exist; none when
/// all of it does.
std::optional<std::string> first_missing(const std::string& path) {
  std::string prefix;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    prefix = path.substr(0, end);
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0) return errno == ENOENT ? std::optional(prefix) : std::nullopt;
    start = end + 1;
  }
  return std::nullopt;
}

/// Gathers what `scan_repositories` returns.
class RepositorySearch {
 public:
  RepositorySearch(const RunnerConfig& config, const std::optional<std::string>& home) : home_(home) {
    for (const PathAccess& entry : config.paths) {
      if (entry.writable) writable_.push_back(normalise(entry.path));
    }
  }

  const std::vector<std::string>& writable() const { return writable_; }

  /// Looks at the entry `.git` of `directory` (open as `directory_fd`),
  /// whose type is `type` (a `d_type`).
  void examine(const std::string& directory, int directory_fd, unsigned char type, Precedence precedence) {
    std::string path = joined_path(directory, ".git");
    // Examined in order of precedence: what a repository names keeps the
    // precedence it was first examined with.
    if (!examined_.insert(path).second) return;
    if (type == DT_DIR) {
      add(path, precedence);
      configured(directory, path, add_common(path, precedence).value_or(path), precedence);
    } else if (type == DT_REG) {
      add(path, precedence);
      if (auto git_directory = git_file_leads_to(directory, directory_fd, ".git")) {
        add_git_directory(directory, *git_directory, precedence);
      }
    } else if (type == DT_LNK) {
      // The link itself cannot be bound; what it leads to can.
      if (auto git_directory = add_git_directory(directory, ".git", precedence)) {
        pointers_.push_back({path, 0, 0, *git_directory});
      }
    }
  }

  void add(const std::string& path, Precedence precedence, Placeholder placeholder = Placeholder::None) {
    auto [at, added] = index_.emplace(path, candidates_.size());
    if (added) {
      candidates_.push_back({{path, placeholder}, precedence});
      return;
    }
    Candidate& known = candidates_[at->second];
    known.precedence = std::min(known.precedence, precedence);
    if (known.target.placeholder == Placeholder::None) known.target.placeholder = placeholder;
  }

  /// Whether the `.git` at `path` was examined already (the workspace's, a
  /// remembered one).
  bool knows(const std::string& path) const { return examined_.contains(path); }

  std::vector<Candidate> candidates() && { return std::move(candidates_); }
  std::vector<RememberedPath> pointers() && { return std::move(pointers_); }

 private:
  std::optional<std::string> add_git_directory(const std::string& directory, std::string_view target,
                                               Precedence precedence) {
    auto real = real_git_directory(directory, target);
    if (!real) return std::nullopt;
    add(*real, precedence);
    configured(directory, *real, add_common(*real, precedence).value_or(*real), precedence);
    return real;
  }

  /// A git directory's `commondir` names where its hooks and configuration
  /// live (a worktree's names the main repository's).
  std::optional<std::string> add_common(const std::string& git_directory, Precedence precedence) {
    UniqueFd fd(::open(git_directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto text = read_pointer_file(fd.get(), "commondir");
    if (!text) return std::nullopt;
    std::string_view target = without_line_ends(*text);
    if (target.find('\0') != std::string_view::npos) return std::nullopt;
    auto real = real_git_directory(git_directory, target);
    if (real) add(*real, precedence);
    return real;
  }

  /// The hooks directory and included files the repository's configuration
  /// names, where the system's lookup leads: an absent one gets a
  /// placeholder, or its first absent directory does.
  void configured(const std::string& worktree, const std::string& git_directory, const std::string& common_directory,
                  Precedence precedence) {
    for (const ConfiguredPath& named : repository_configured_paths(worktree, git_directory, common_directory, home_)) {
      std::string target = resolved_path(named.path);
      if (target != normalise(named.path)) pointers_.push_back({named.path, 0, 0, target});
      auto missing = first_missing(target);
      if (!missing) {
        add(target, precedence);
      } else if (*missing != target) {
        add(*missing, precedence, Placeholder::Directory);
      } else {
        add(target, precedence, named.kind == ConfiguredKind::Hooks ? Placeholder::Directory : Placeholder::File);
      }
    }
  }

  const std::optional<std::string>& home_;
  std::vector<std::string> writable_;
  std::vector<Candidate> candidates_;
  std::map<std::string, std::size_t> index_;
  std::set<std::string> examined_;
  std::vector<RememberedPath> pointers_;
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

/// Which bounds the search of one writable path reached.
struct Reached {
  bool entries = false;
  bool repositories = false;
};

/// Searches `root` breadth first within `bounds`.
Reached search_root(RepositorySearch& search, const std::string& root, const SearchBounds& bounds) {
  Reached reached;
  std::size_t budget = bounds.entries;
  std::size_t examined = 0;
  std::deque<std::string> queue = {root};
  while (!queue.empty() && !reached.entries) {
    std::string directory = std::move(queue.front());
    queue.pop_front();
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::unique_ptr<DIR, ClosedDirectory> stream(::fdopendir(fd));
    if (!stream) {
      ::close(fd);
      continue;
    }
    for (;;) {
      const struct dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) break;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (budget == 0) {
        reached.entries = true;
        break;
      }
      --budget;
      unsigned char type = entry->d_type == DT_UNKNOWN ? type_of(fd, entry->d_name) : entry->d_type;
      if (name == ".git") {
        // A repository's own directory is protected whole. Past the bound
        // on bound paths, this path's deeper repositories could never be
        // bound: its shallower ones come first.
        bool known = search.knows(joined_path(directory, ".git"));
        if (!known && examined == bounds.repositories) {
          reached.repositories = true;
        } else {
          examined += known ? 0 : 1;
          search.examine(directory, fd, type, Precedence::Found);
        }
      } else if (type == DT_DIR) {
        queue.push_back(joined_path(directory, name));
      }
    }
  }
  return reached;
}

}  // namespace

RepositoryScan scan_repositories(const RunnerConfig& config, const std::vector<RememberedPath>& remembered,
                                 const std::optional<std::string>& home, const SearchBounds& bounds) {
  RepositoryScan scan;
  RepositorySearch search(config, home);
  // The workspace's own `.git` may name a git directory inside a writable
  // path while the workspace itself is read-only.
  std::string workspace = normalise(config.workspace);
  UniqueFd workspace_fd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (workspace_fd) {
    search.examine(workspace, workspace_fd.get(), type_of(workspace_fd.get(), ".git"), Precedence::Workspace);
  }
  for (const RememberedPath& entry : remembered) {
    if (auto change = change_since(entry)) scan.notices.push_back(std::move(*change));
    PathState now = state_of(entry.path);
    if (now.kind != PathState::Present) continue;
    if (std::string_view(entry.path).ends_with("/.git")) {
      unsigned char type = S_ISDIR(now.status.st_mode) ? DT_DIR : S_ISREG(now.status.st_mode) ? DT_REG : DT_UNKNOWN;
      search.examine(parent_path(entry.path), now.parent.get(), type, Precedence::Remembered);
    } else {
      search.add(entry.path, Precedence::Remembered);
    }
  }
  std::vector<std::string> cut;
  std::set<std::string> searched;
  for (const std::string& root : search.writable()) {
    if (!searched.insert(root).second) continue;
    Reached reached = search_root(search, root, bounds);
    if (reached.entries) scan.notices.push_back(bound_reached(root, grouped(bounds.entries) + " entries"));
    if (reached.repositories) cut.push_back(root);
  }
  std::vector<std::string> writable = search.writable();
  CappedPaths capped = cap_repository_paths(std::move(search).candidates(), writable, bounds.repositories);
  for (const std::string& root : capped.cut) {
    if (std::find(cut.begin(), cut.end(), root) == cut.end()) cut.push_back(root);
  }
  for (const std::string& root : cut) {
    scan.notices.push_back(bound_reached(root, grouped(bounds.repositories) + " repositories"));
  }
  scan.paths = std::move(capped.kept);
  scan.pointers = std::move(search).pointers();
  return scan;
}

}  // namespace tarvick::sandbox::runner
