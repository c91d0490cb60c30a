#include "sandbox/git_protection/protection.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>

#include <fmt/format.h>

#include "sandbox/git_protection/changes.hpp"
#include "sandbox/git_protection/ledger.hpp"
#include "sandbox/git_protection/notices.hpp"
#include "sandbox/git_protection/paths.hpp"
#include "sandbox/git_protection/record.hpp"
#include "sandbox/git_protection/remembered.hpp"
#include "sandbox/git_protection/standing_gaps.hpp"
#include "sandbox/runner/bwrap_args.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

/// The server's memory first (what this server saw last), then what only
/// the record knows.
std::vector<RememberedPath> remembered_of(const Ledger& memory, const std::optional<Ledger>& record) {
  std::vector<RememberedPath> remembered = memory.paths;
  if (!record) return remembered;
  std::set<std::string> listed;
  for (const RememberedPath& entry : remembered) listed.insert(entry.path);
  for (const RememberedPath& entry : record->paths) {
    if (listed.insert(entry.path).second) remembered.push_back(entry);
  }
  return remembered;
}

/// A mark for the gaps of one start: another start's, of any server, is
/// told apart from it. Within 53 bits, as any JSON reader keeps a number.
std::uint64_t new_mark() {
  constexpr std::uint64_t bits = (std::uint64_t{1} << 53) - 1;
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    // Without the kernel's randomness, the time and the process tell one
    // start from another as well.
    value = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::getpid()) << 40);
  }
  value &= bits;
  return value == 0 ? 1 : value;
}

/// Marks the entries of `ledger` listed in `paths` with `start_mark`;
/// whether any changed.
bool mark(Ledger& ledger, const std::set<std::string>& paths, std::uint64_t start_mark) {
  bool changed = false;
  for (RememberedPath& entry : ledger.paths) {
    if (entry.unbound || !paths.contains(entry.path)) continue;
    entry.unbound = true;
    entry.mark = start_mark;
    changed = true;
  }
  return changed;
}

/// The marks `ledger` holds, by path.
std::map<std::string, std::uint64_t> marks_of(const Ledger& ledger) {
  std::map<std::string, std::uint64_t> marks;
  for (const RememberedPath& entry : ledger.paths) {
    if (entry.mark != 0) marks.emplace(entry.path, entry.mark);
  }
  return marks;
}

/// What this server tells changes against: its own memory, with each gap
/// the record marks that the memory does not hold (another server's start
/// left the path unbound since this server last looked) taken as left
/// unbound at its last start.
Ledger with_record_marks(Ledger memory, const std::optional<Ledger>& record) {
  if (!record) return memory;
  const std::map<std::string, std::uint64_t> marks = marks_of(*record);
  for (RememberedPath& entry : memory.paths) {
    auto found = marks.find(entry.path);
    if (found != marks.end() && found->second != entry.mark) entry.unbound = true;
  }
  return memory;
}

/// Gives each of `now` its mark: `start_mark` where this start leaves it
/// unbound, else the one the record holds (told now, or the record is
/// what this server starts from), else the one this server held.
void give_marks(std::vector<PathNow>& now, std::uint64_t start_mark, const Ledger& memory,
                const std::optional<Ledger>& record) {
  // The record's mark first: merging keeps it where the memory holds one too.
  std::map<std::string, std::uint64_t> marks = record ? marks_of(*record) : std::map<std::string, std::uint64_t>();
  marks.merge(marks_of(memory));
  for (PathNow& path : now) {
    if (path.entry.unbound) {
      path.entry.mark = start_mark;
    } else if (auto found = marks.find(path.entry.path); found != marks.end()) {
      path.entry.mark = found->second;
    }
  }
}

/// Whether a repository `record` holds is the same file now: a project
/// moved, not copied. One that held none moved as far as can be told.
bool same_files(const Ledger& record, const std::vector<PathNow>& now) {
  std::map<std::string, const PathNow*> present;
  for (const PathNow& path : now) {
    if (path.state == PathState::Present) present.emplace(path.entry.path, &path);
  }
  bool any = false;
  for (const RememberedPath& entry : record.paths) {
    if (!entry.present || entry.kind != GitPathKind::Repository) continue;
    any = true;
    auto found = present.find(entry.path);
    if (found != present.end() && found->second->entry.device == entry.device &&
        found->second->entry.inode == entry.inode) {
      return true;
    }
  }
  return !any;
}

}  // namespace

Result<GitProtection> protect_git_paths(const runner::RunnerConfig& config, std::optional<int> memory_fd,
                                        const std::optional<std::string>& home, const SearchBounds& bounds,
                                        runner::StartKind kind) {
  if (kind == runner::StartKind::Proof && !memory_fd) {
    // What runs writes nothing. The names are held as every start holds
    // them, so the proof makes their mounts and fails where a start would;
    // a lock held elsewhere is not waited for (the start that follows
    // waits), and what that start tells is not told twice.
    auto guarded = ProtectedPaths::prepare(protected_paths(config), {}, std::chrono::milliseconds(0));
    if (!guarded) return std::unexpected(guarded.error());
    return GitProtection{std::move(*guarded), {}, false};
  }
  std::vector<std::string> notices;
  Ledger memory;
  if (memory_fd) {
    auto read = read_ledger(*memory_fd);
    if (!read) return std::unexpected(read.error());
    memory = std::move(*read);
  }
  std::string workspace = runner::normalise(config.workspace);
  std::vector<std::string> names = protected_paths(config);
  const bool exposed = record_exposed(config, names);
  std::optional<Ledger> record;
  // A record that cannot be read, or is missing where earlier servers
  // started, held what was protected: with nothing else to tell changes
  // against, every repository found is told as new.
  bool record_lost = false;
  // A runner on a target is handed its server's memory, but the record in
  // the target's workspace is not that server's to read or write.
  const bool keeps_record = memory_fd && config.project_record;
  if (!keeps_record) {
    // Not a server's start here: the record is the server's to keep.
  } else if (exposed) {
    notices.push_back(fmt::format(
        "the git protection record {} is writable in the sandbox, so it is not used: only this server remembers what "
        "it protected",
        shown_path(record_path(workspace))));
  } else if (auto read = read_record(workspace); !read) {
    notices.push_back(fmt::format("{}: it is started afresh", read.error().message()));
    record_lost = true;
  } else if (*read) {
    record = std::move(**read);
  } else if (!memory.known && earlier_sessions(workspace, config.parent_pid)) {
    notices.push_back(fmt::format(
        "the git protection record {} is missing though {} shows earlier starts: each repository found is told as "
        "new",
        shown_path(record_path(workspace)), shown_path(sessions_path(workspace))));
    record_lost = true;
  }

  // A project moved or copied elsewhere carries its record: what it holds
  // is taken to the same places here.
  std::optional<std::string> recorded_at;
  if (record && !record->workspace.empty() && record->workspace != workspace) {
    recorded_at = record->workspace;
    record = relocated(std::move(*record), workspace);
  }

  std::vector<RememberedPath> remembered = remembered_of(memory, record);
  RepositoryScan scan = scan_repositories(config, remembered, home, bounds);
  auto guarded = ProtectedPaths::prepare(names, scan.paths);
  if (!guarded) return std::unexpected(guarded.error());

  std::vector<std::string> unbound = guarded->left_out();
  for (const Candidate& left : scan.left) unbound.push_back(left.target.path);
  std::vector<PathNow> now = paths_now(scan, remembered, unbound);
  give_marks(now, new_mark(), memory, record);
  const Ledger lost;
  // A gap another server's start left is a fact about the project: this
  // server tells it too, though its own memory knows nothing of it.
  const Ledger memory_marked = memory.known ? with_record_marks(memory, record) : Ledger{};
  const Ledger* before = memory.known ? &memory_marked : record ? &*record : record_lost ? &lost : nullptr;
  if (recorded_at && before == &*record) {
    if (same_files(*record, now)) {
      notices.push_back(fmt::format(
          "the project moved from {} to {} since the last sandboxed start: its git protection record moved with it",
          shown_path(*recorded_at), shown_path(workspace)));
    } else {
      // Other files than those recorded: nothing to tell changes against.
      notices.push_back(fmt::format(
          "the project was copied from {} to {} since the last sandboxed start: its git repositories are not the "
          "ones recorded there, so check their hooks and configuration before running git there",
          shown_path(*recorded_at), shown_path(workspace)));
      before = nullptr;
    }
  }
  Ledger after = ledger_of(now, scan.unreadable, std::max(memory.dropped, record ? record->dropped : 0));
  for (std::string& notice : scan.notices) notices.push_back(std::move(notice));
  for (std::string& notice : guarded->notices()) notices.push_back(std::move(notice));
  // Only a start that keeps a ledger drops what it has no room for.
  for (std::string& notice : standing_gaps(scan, bounds, memory_fd ? after.dropped : 0)) {
    notices.push_back(std::move(notice));
  }
  if (before != nullptr) {
    for (std::string& notice : changes_since(*before, now)) notices.push_back(std::move(notice));
  }

  if (memory_fd) {
    // A record that says the same already is left as it is.
    bool same = record && !recorded_at && record->paths == after.paths && record->unreadable == after.unreadable &&
                record->dropped == after.dropped;
    if (keeps_record && !exposed && !same) {
      if (auto written = write_record(workspace, after); !written) {
        notices.push_back(fmt::format("{}: only this server remembers what it protected", written.error().message()));
      }
    }
    after.known = true;
    after.notices = notices;
    // What cannot be written back stays as the server handed it: the
    // server keeps its own memory then.
    if (auto written = write_ledger(*memory_fd, after); !written) notices.push_back(written.error().message());
  }
  return GitProtection{std::move(*guarded), std::move(notices), keeps_record && !exposed};
}

std::vector<std::string> GitProtection::tell_moved(const runner::RunnerConfig& config, std::optional<int> memory,
                                                   const std::vector<std::string>& moved) const {
  std::vector<std::string> notices;
  std::vector<std::string> each;
  for (const std::string& path : moved) {
    each.push_back(fmt::format("protected path {} moved while the sandbox was prepared and is not bound read-only: "
                               "check its hooks and configuration before running git there",
                               shown_path(path)));
  }
  tell_few(notices, std::move(each), kNamedFew, [](std::size_t more) {
    return fmt::format("{} more protected paths moved while the sandbox was prepared and are not bound read-only: "
                       "check their hooks and configuration before running git there",
                       more);
  });
  if (moved.empty() || !memory) return notices;
  std::vector<std::string> problems;
  const std::set<std::string> left(moved.begin(), moved.end());
  const std::uint64_t start_mark = new_mark();
  if (keeps_record) {
    // Read again: another server may have written it since this start did.
    std::string workspace = runner::normalise(config.workspace);
    if (auto read = read_record(workspace); read && *read && mark(**read, left, start_mark)) {
      if (auto written = write_record(workspace, **read); !written) problems.push_back(written.error().message());
    }
  }
  if (auto read = read_ledger(*memory); !read) {
    problems.push_back(read.error().message());
  } else if (read->known) {
    mark(*read, left, start_mark);
    read->notices.insert(read->notices.end(), notices.begin(), notices.end());
    if (auto written = write_ledger(*memory, *read); !written) problems.push_back(written.error().message());
  }
  notices.insert(notices.end(), problems.begin(), problems.end());
  return notices;
}

}  // namespace tarvick::sandbox::git_protection
