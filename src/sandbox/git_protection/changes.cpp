#include "sandbox/git_protection/changes.hpp"

#include <sys/stat.h>

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "sandbox/git_protection/notices.hpp"
#include "sandbox/git_protection/paths.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

constexpr std::string_view kCheck = "check its hooks and configuration before running git there";

/// A hooks directory, include or program whose emptiness makes its coming
/// and going no change (a placeholder is made and removed with every run).
bool inert(const RememberedPath& entry) {
  return (entry.kind == GitPathKind::Hooks || entry.kind == GitPathKind::Include ||
          entry.kind == GitPathKind::Program) &&
         entry.empty;
}

std::string appeared(const RememberedPath& entry) {
  return fmt::format("{} {} appeared since the last sandboxed start: {}",
                     entry.kind == GitPathKind::Repository ? "git repository" : "protected git path",
                     shown_path(entry.path), kCheck);
}

/// A hooks directory, include or program that git reads or runs since the
/// last start (newly named by a configuration, or come to be where a named
/// one was absent), found holding something: it need not have appeared, but
/// whatever was put there while it was a plain file git now reads or runs.
std::string newly_read(const RememberedPath& entry) {
  if (entry.kind == GitPathKind::Hooks) {
    // A hooks directory, or one hook where a link in it ends.
    struct stat status {};
    if (::lstat(entry.path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
      return fmt::format("git now runs the hook {}, which it did not at the last sandboxed start: {}",
                         shown_path(entry.path), kCheck);
    }
    return fmt::format("git now runs hooks from {}, which it did not at the last sandboxed start: {}",
                       shown_path(entry.path), kCheck);
  }
  if (entry.kind == GitPathKind::Program) {
    return fmt::format("git now runs the program {}, which it did not at the last sandboxed start: {}",
                       shown_path(entry.path), kCheck);
  }
  return fmt::format("git now reads configuration file {}, which it did not at the last sandboxed start: {}",
                     shown_path(entry.path), kCheck);
}

std::string left_unprotected(const RememberedPath& entry) {
  return fmt::format("protected git path {} was left unprotected at the last sandboxed start: {}",
                     shown_path(entry.path), kCheck);
}

/// The notice for one path, if it changed.
std::optional<std::string> change_of(const RememberedPath* before, const PathNow& now) {
  const RememberedPath& entry = now.entry;
  auto redirected = [&](const std::string& target, const std::string& previous) -> std::optional<std::string> {
    if (target == previous) return std::nullopt;
    struct stat status {};
    // Leading nowhere is a change too: git then tests the directory holding
    // a `.git` as a bare repository.
    if (::lstat(target.c_str(), &status) != 0) {
      return fmt::format("protected git path {} now leads to {}, which does not exist, instead of {}: {}",
                         shown_path(entry.path), shown_path(target), shown_path(previous), kCheck);
    }
    return fmt::format("protected git path {} now leads to {} instead of {}: {}", shown_path(entry.path),
                       shown_path(target), shown_path(previous), kCheck);
  };
  switch (now.state) {
    case PathState::Present:
      if (before == nullptr) {
        if (entry.kind == GitPathKind::Repository) return appeared(entry);
        if (!inert(entry) && (entry.kind == GitPathKind::Hooks || entry.kind == GitPathKind::Include ||
                              entry.kind == GitPathKind::Program)) {
          return newly_read(entry);
        }
        return std::nullopt;
      }
      // Unbound at the last start (cut by a bound, not bindable, or out of
      // reach, when it is remembered as not there), it may have been
      // written meanwhile, whatever it is now.
      if (before->unbound && !entry.unbound) return left_unprotected(entry);
      if (!before->present) {
        if (inert(entry)) return std::nullopt;
        return appeared(entry);
      }
      if (before->device != entry.device || before->inode != entry.inode) {
        if (inert(*before) && inert(entry)) return std::nullopt;
        return fmt::format("protected git path {} was replaced since the last sandboxed start: {}",
                           shown_path(entry.path), kCheck);
      }
      // The same placeholder, filled: a sandbox made before it was named
      // (another server's) never bound it.
      if (inert(*before) && !inert(entry)) {
        return fmt::format("protected git path {} held nothing at the last sandboxed start and holds something now: {}",
                           shown_path(entry.path), kCheck);
      }
      if (before->leads_to && entry.leads_to) {
        if (auto change = redirected(*entry.leads_to, *before->leads_to)) return change;
      }
      if (before->leads_to && !entry.leads_to && entry.kind == GitPathKind::Repository && !now.unread) {
        return fmt::format("protected git path {} no longer leads to a git repository: wherever git finds one now, {}",
                           shown_path(entry.path), kCheck);
      }
      // Led to none (a `commondir` to nowhere, a store without its `HEAD`):
      // what a cell made meanwhile where it leads is what git reads now.
      if (!before->leads_to && entry.leads_to && entry.kind == GitPathKind::Repository) {
        return fmt::format("protected git path {} leads to a git repository again since the last sandboxed start: {}",
                           shown_path(entry.path), kCheck);
      }
      return std::nullopt;
    case PathState::ThroughLink:
      if (before == nullptr) {
        // A `.git` link is a repository's entry as much as a `.git` file.
        if (entry.kind != GitPathKind::Repository) return std::nullopt;
        return appeared(entry);
      }
      if (!entry.leads_to) return std::nullopt;
      return redirected(*entry.leads_to, before->leads_to.value_or(before->path));
    case PathState::Absent:
      if (before == nullptr || !before->present || inert(*before)) return std::nullopt;
      return fmt::format(
          "protected git path {} vanished since the last sandboxed start: if it was moved rather than deleted, {}",
          shown_path(entry.path), kCheck);
    case PathState::Unreachable:
      // Told at every start while it lasts: whatever lies there may be a
      // repository that is not bound.
      if (before == nullptr) return std::nullopt;
      return fmt::format("protected git path {} cannot be reached: {}: {}", shown_path(entry.path),
                         os_error_text(now.error), kCheck);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> changes_since(const Ledger& before, const std::vector<PathNow>& now,
                                       std::size_t named_at_most) {
  std::map<std::string, const RememberedPath*> previous;
  for (const RememberedPath& entry : before.paths) previous.emplace(entry.path, &entry);
  std::vector<std::string> changes;
  auto tell = [&](std::string notice) { changes.push_back(std::move(notice)); };
  // A repository moved within the writable paths: the `.git` that was
  // protected at one place is gone from it and has appeared at another.
  std::map<std::pair<std::uint64_t, std::uint64_t>, const RememberedPath*> gone;
  for (const PathNow& path : now) {
    auto found = previous.find(path.entry.path);
    if (path.state == PathState::Absent && found != previous.end() && found->second->present &&
        found->second->kind == GitPathKind::Repository) {
      gone.emplace(std::pair(found->second->device, found->second->inode), found->second);
    }
  }
  std::map<std::string, const RememberedPath*> moved_from;
  std::set<std::string> moved;
  for (const PathNow& path : now) {
    if (path.state != PathState::Present || path.entry.kind != GitPathKind::Repository ||
        previous.contains(path.entry.path)) {
      continue;
    }
    auto from = gone.find(std::pair(path.entry.device, path.entry.inode));
    if (from == gone.end() || !moved.insert(from->second->path).second) continue;
    moved_from.emplace(path.entry.path, from->second);
  }
  for (const PathNow& path : now) {
    if (path.state == PathState::Absent && moved.contains(path.entry.path)) continue;
    if (auto from = moved_from.find(path.entry.path); from != moved_from.end()) {
      // Told with the check all the same: a file system may give a new
      // `.git` the number of one deleted meanwhile.
      const RememberedPath& was = *from->second;
      tell(fmt::format("git repository {} moved to {} since the last sandboxed start (the same file): {}",
                       shown_path(was.path), shown_path(path.entry.path), kCheck));
      continue;
    }
    auto found = previous.find(path.entry.path);
    if (auto change = change_of(found == previous.end() ? nullptr : found->second, path)) tell(std::move(*change));
  }
  std::vector<std::string> told;
  tell_few(told, std::move(changes), named_at_most, [](std::size_t more) {
    return fmt::format(
        "{} more git paths changed since the last sandboxed start: check the repositories in the writable paths "
        "before running git there",
        more);
  });
  return told;
}

}  // namespace tarvick::sandbox::git_protection
