#include "sandbox/git_protection/remembered.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "sandbox/git_protection/git_repository.hpp"
#include "sandbox/git_protection/paths.hpp"
#include "sandbox/runner/link_free_path.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

/// Whether the directory `name` in `parent` holds no entry.
bool holds_no_entry(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const struct dirent* entry = ::readdir(stream)) {
    std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(stream);
  return empty;
}

/// Whether the hooks directory, include or program at `path` holds nothing
/// that git could run or read. An include's or program's placeholder is a
/// directory where its own directory does not exist yet: empty, it holds
/// nothing either.
bool holds_nothing(GitPathKind kind, const PathState& state, const std::string& path) {
  bool named = kind == GitPathKind::Hooks || kind == GitPathKind::Include || kind == GitPathKind::Program;
  if (named && S_ISDIR(state.status.st_mode)) {
    std::string name = path.substr(path.rfind('/') + 1);
    return holds_no_entry(state.parent.get(), name.empty() ? "." : name.c_str());
  }
  return (kind == GitPathKind::Include || kind == GitPathKind::Program) && S_ISREG(state.status.st_mode) &&
         state.status.st_size == 0;
}

PathNow now_of(const std::string& path, GitPathKind kind, const std::optional<std::string>& leads_to_before) {
  PathNow now;
  now.entry.path = path;
  now.entry.kind = kind;
  now.entry.leads_to = leads_to_before;
  PathState state = state_of(path);
  now.state = state.kind;
  now.error = state.error;
  now.entry.present = state.kind == PathState::Present;
  // A `commondir` leads where git takes the configuration and hooks from,
  // whether it is a file or a link to one.
  const bool commondir = kind == GitPathKind::GitDirectory && path.ends_with("/commondir") &&
                         (state.kind == PathState::ThroughLink || S_ISREG(state.status.st_mode));
  if (commondir) {
    now.entry.leads_to = commondir_leads_to(parent_path(path));
  }
  if (state.kind == PathState::ThroughLink) {
    if (!commondir) now.entry.leads_to = resolved_path(path);
  } else if (state.kind == PathState::Present) {
    now.entry.device = state.status.st_dev;
    now.entry.inode = state.status.st_ino;
    now.entry.empty = holds_nothing(kind, state, path);
    // Where a repository's entry leads now: a `.git` file or directory, or
    // a bare repository; one that no longer leads to a repository is told.
    bool entry = std::string_view(path).ends_with("/.git");
    bool directory = kind == GitPathKind::Repository && S_ISDIR(state.status.st_mode);
    if (directory || (entry && S_ISREG(state.status.st_mode))) {
      GitVerdict verdict = entry ? read_git_entry(path) : test_git_directory(path);
      now.unread = verdict.kind == GitVerdict::Unreadable;
      now.entry.leads_to =
          verdict.kind == GitVerdict::Yes ? std::optional(verdict.git_directory) : std::optional<std::string>();
    }
  }
  return now;
}

}  // namespace

std::optional<std::string> commondir_leads_to(const std::string& git_directory) {
  if (auto common = common_directory(git_directory)) return common;
  // Read as git reads it, through a link; a FIFO is not waited on.
  UniqueFd fd(::open(joined_path(git_directory, "commondir").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  char text[PATH_MAX];
  ssize_t length = ::read(fd.get(), text, sizeof text);
  if (length <= 0) return std::nullopt;
  std::string_view named(text, static_cast<std::size_t>(length));
  named = named.substr(0, named.find('\0'));
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.remove_suffix(1);
  if (named.empty()) return std::nullopt;
  return resolved_path(named.front() == '/' ? std::string(named) : joined_path(git_directory, named));
}

PathState state_of(const std::string& path) {
  PathState state;
  auto parent = runner::open_parent_without_links(path);
  if (!parent) {
    if (!parent.error().link.empty()) {
      state.kind = PathState::ThroughLink;
    } else if (parent.error().error != ENOENT) {
      state.kind = PathState::Unreachable;
      state.error = parent.error().error;
    }
    return state;
  }
  const char* name = parent->name.empty() ? "." : parent->name.c_str();
  if (::fstatat(parent->fd.get(), name, &state.status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      state.kind = PathState::Unreachable;
      state.error = errno;
    }
    return state;
  }
  state.kind = S_ISLNK(state.status.st_mode) ? PathState::ThroughLink : PathState::Present;
  state.parent = std::move(parent->fd);
  return state;
}

std::vector<PathNow> paths_now(const RepositoryScan& scan, const std::vector<RememberedPath>& remembered,
                               const std::vector<std::string>& unbound) {
  // What the search saw of each path, the first sight counting.
  std::map<std::string, std::pair<GitPathKind, std::optional<std::string>>> seen;
  std::vector<std::string> seen_order;
  auto see = [&](const std::string& path, GitPathKind kind, const std::optional<std::string>& leads_to) {
    if (seen.emplace(path, std::pair(kind, leads_to)).second) seen_order.push_back(path);
  };
  for (const RepositoryPath& path : scan.paths) see(path.path, path.kind, std::nullopt);
  for (const RepositoryPath& path : scan.found) see(path.path, path.kind, std::nullopt);
  for (const RememberedPath& pointer : scan.pointers) see(pointer.path, pointer.kind, pointer.leads_to);
  const std::set<std::string> left(unbound.begin(), unbound.end());

  std::vector<PathNow> now;
  std::set<std::string> listed;
  auto take = [&](PathNow path) {
    path.entry.unbound = left.contains(path.entry.path) || path.state == PathState::Unreachable;
    now.push_back(std::move(path));
  };
  // The remembered first, in the order they were remembered: one that went
  // and came back keeps its place before those found since, and is bound
  // before them.
  for (const RememberedPath& entry : remembered) {
    if (entry.kind == GitPathKind::Anchor || !listed.insert(entry.path).second) continue;
    if (auto found = seen.find(entry.path); found != seen.end()) {
      take(now_of(entry.path, found->second.first, found->second.second));
      continue;
    }
    PathNow gone = now_of(entry.path, entry.kind, entry.leads_to);
    if (gone.state != PathState::Present) {
      // What it was is kept: it is told, and bound first, if it comes back.
      std::optional<std::string> leads_to = gone.entry.leads_to;
      gone.entry = entry;
      gone.entry.present = false;
      if (gone.state == PathState::ThroughLink) gone.entry.leads_to = leads_to;
    }
    take(std::move(gone));
  }
  // What the search found beyond a bound is told by that bound at every
  // start, not kept: kept, each start would find as many again beyond it
  // and tell them as new.
  std::set<std::string> beyond;
  for (const Candidate& cut : scan.left) {
    if (cut.precedence == Precedence::Found) beyond.insert(cut.target.path);
  }
  for (const std::string& path : seen_order) {
    if (beyond.contains(path) || !listed.insert(path).second) continue;
    const auto& [kind, leads_to] = seen.at(path);
    take(now_of(path, kind, leads_to));
  }
  return now;
}

Ledger ledger_of(const std::vector<PathNow>& now, const std::vector<UnreadablePath>& unreadable,
                 std::uint64_t dropped_before) {
  // Past the limit, the paths that were not there go first, the last
  // remembered of them first; the order of the rest is kept.
  std::vector<bool> dropped(now.size(), false);
  std::size_t excess = now.size() > kLedgerLimit ? now.size() - kLedgerLimit : 0;
  for (bool absent_only : {true, false}) {
    for (std::size_t i = now.size(); i > 0 && excess > 0; --i) {
      if (dropped[i - 1] || (absent_only && now[i - 1].state != PathState::Absent)) continue;
      dropped[i - 1] = true;
      --excess;
    }
  }
  Ledger ledger;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (dropped[i]) {
      ++ledger.dropped;
    } else {
      ledger.paths.push_back(now[i].entry);
    }
  }
  // Those dropped before stay lost while the ledger has no room.
  if (ledger.paths.size() == kLedgerLimit) ledger.dropped += dropped_before;
  for (const UnreadablePath& path : unreadable) {
    if (ledger.unreadable.size() == kLedgerLimit) break;
    ledger.unreadable.push_back(path.path);
  }
  return ledger;
}

}  // namespace tarvick::sandbox::git_protection
