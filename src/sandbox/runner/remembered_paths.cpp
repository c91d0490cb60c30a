/*
 * Compares git paths remembered at an earlier start with what the host holds now, and builds the
 * list to remember next. Both tasks go through `state_of`, which looks a path up without following
 * links and keeps its parent directory open, so a `.git` file is then read from the directory
 * already examined. Differences become notice texts; `remembered_after` puts fresh entries ahead
 * of older ones.
 */
#include "sandbox/runner/remembered_paths.hpp"

#include <fcntl.h>

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "sandbox/runner/git_paths.hpp"
#include "sandbox/runner/link_free_path.hpp"

namespace tarvick::sandbox::runner {
namespace {

/// Where the `.git` file at `path` (present) leads now.
std::optional<std::string> leads_to_now(const std::string& path, const PathState& state) {
  bool git_file = std::string_view(path).ends_with("/.git") && S_ISREG(state.status.st_mode);
  if (!git_file) return std::nullopt;
  return git_file_leads_to(parent_path(path), state.parent.get(), ".git");
}

}  // namespace

PathState state_of(const std::string& path) {
  PathState state;
  auto parent = open_parent_without_links(path);
  if (!parent) {
    state.kind = parent.error().link.empty() ? PathState::Absent : PathState::ThroughLink;
    return state;
  }
  // An empty name is looked up as `.`, the opened directory itself.
  const char* name = parent->name.empty() ? "." : parent->name.c_str();
  if (::fstatat(parent->fd.get(), name, &state.status, AT_SYMLINK_NOFOLLOW) != 0) return state;
  state.kind = S_ISLNK(state.status.st_mode) ? PathState::ThroughLink : PathState::Present;
  state.parent = std::move(parent->fd);
  return state;
}

std::optional<std::string> change_since(const RememberedPath& entry) {
  PathState now = state_of(entry.path);
  if (now.kind == PathState::Absent) return std::nullopt;
  auto redirected = [&](const std::string& target, const std::string& before) {
    return fmt::format(
        "protected git path {} now leads to {} instead of {}: check its hooks and configuration before running git "
        "there",
        shown_path(entry.path), shown_path(target), shown_path(before));
  };
  if (now.kind == PathState::ThroughLink) {
    std::string target = resolved_path(entry.path);
    // Without a recorded target the path counts as having led to itself: a `/w/.git` that became a
    // link to an existing `/x` is told as leading to `/x` instead of `/w/.git`.
    std::string before = entry.leads_to.value_or(entry.path);
    struct stat status {};
    if (target == before || ::lstat(target.c_str(), &status) != 0) return std::nullopt;
    return redirected(target, before);
  }
  // A file renamed over the path brings its own inode, while an edit in place keeps the old one
  // and gives no notice here.
  if (now.status.st_dev != entry.device || now.status.st_ino != entry.inode) {
    return fmt::format(
        "protected git path {} was replaced since the last sandboxed start: check its hooks and configuration before "
        "running git there",
        shown_path(entry.path));
  }
  if (entry.leads_to) {
    auto target = leads_to_now(entry.path, now);
    if (target && *target != *entry.leads_to) return redirected(*target, *entry.leads_to);
  }
  return std::nullopt;
}

std::vector<RememberedPath> remembered_after(const std::vector<std::string>& bound,
                                             const std::vector<RememberedPath>& pointers,
                                             const std::vector<RememberedPath>& remembered) {
  std::vector<RememberedPath> ledger;
  std::set<std::string> listed;
  for (const std::string& path : bound) {
    PathState now = state_of(path);
    // The state is tested before the insert: a path that is not present stays unlisted, so its
    // older entry can still be carried over below.
    if (now.kind != PathState::Present || !listed.insert(path).second) continue;
    ledger.push_back({path, now.status.st_dev, now.status.st_ino, leads_to_now(path, now)});
  }
  for (const RememberedPath& pointer : pointers) {
    struct stat status {};
    if (::lstat(pointer.path.c_str(), &status) != 0 || !listed.insert(pointer.path).second) continue;
    ledger.push_back({pointer.path, status.st_dev, status.st_ino, pointer.leads_to});
  }
  for (const RememberedPath& entry : remembered) {
    // Only older entries are cut: after 2000 fresh ones at most 48 remembered ones follow, in
    // their earlier order.
    if (ledger.size() >= kLedgerLimit) break;
    if (listed.insert(entry.path).second) ledger.push_back(entry);
  }
  return ledger;
}

}  // namespace tarvick::sandbox::runner
