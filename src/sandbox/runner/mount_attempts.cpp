/*
 * Decides, for each try at building the sandbox, which paths to bind and whether the outcome calls
 * for another try. Calls alternate: plan records what was in place and what it binds, and judge
 * reads those records by position, so judge must not run first. When judge asks for another try,
 * it advances the attempt count and remembers the optional paths that gave trouble, which the last
 * plan then leaves unbound.
 */
#include "sandbox/runner/mount_attempts.hpp"

#include <algorithm>
#include <utility>

namespace tarvick::sandbox::runner {

MountAttempts::MountAttempts(std::vector<AttemptPath> paths, int limit) : paths_(std::move(paths)), limit_(limit) {}

std::vector<bool> MountAttempts::plan(const std::vector<bool>& in_place) {
  const bool last = attempt_ >= limit_;
  in_place_before_.assign(paths_.size(), false);
  bound_.assign(paths_.size(), false);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    // Positions beyond the end of `in_place` count as not in place.
    in_place_before_[i] = i < in_place.size() && in_place[i];
    // What the start needs is bound whatever happened to it; bubblewrap's
    // own check or the one after the mounts finds it gone.
    bound_[i] = paths_[i].required || (in_place_before_[i] && !(last && unsteady_.contains(paths_[i].path)));
  }
  return bound_;
}

MountAttempts::Verdict MountAttempts::judge(const Seen& seen) {
  auto misplaced = [&](const std::string& path) {
    return seen.reached && std::find(seen.misplaced.begin(), seen.misplaced.end(), path) != seen.misplaced.end();
  };
  auto in_place_after = [&](std::size_t i) { return i < seen.in_place.size() && seen.in_place[i]; };
  // bubblewrap ends before its gate when a mount point it makes is in the
  // way of something moved meanwhile.
  bool moving = false;
  for (std::size_t i = 0; i < paths_.size(); ++i) moving = moving || (bound_[i] && !in_place_after(i));

  std::vector<std::string> told;
  std::vector<std::string> refused;
  auto add = [](std::vector<std::string>& list, const std::string& path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  };
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const std::string& path = paths_[i].path;
    if (paths_[i].required) {
      if (misplaced(path) || (!seen.reached && (!in_place_before_[i] || !in_place_after(i)))) add(refused, path);
    } else if (!bound_[i] || misplaced(path) || (!seen.reached && !in_place_after(i))) {
      add(told, path);
    }
  }
  // An optional path merely left unbound is no trouble, nor is a failure before the gate when
  // nothing moved: both end with a final verdict.
  const bool troubled = (seen.reached && !seen.misplaced.empty()) || (!seen.reached && moving) || !refused.empty();
  if (attempt_ < limit_ && troubled) {
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      // With a limit of 3, a path told at attempt 1 is bound again at attempt 2 if in place, but
      // not at attempt 3.
      if (!paths_[i].required && std::find(told.begin(), told.end(), paths_[i].path) != told.end()) {
        unsteady_.insert(paths_[i].path);
      }
    }
    ++attempt_;
    return {true, {}, {}};
  }
  return {false, std::move(told), std::move(refused)};
}

}  // namespace tarvick::sandbox::runner
