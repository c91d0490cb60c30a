#pragma once
/// How a start makes its sandbox again when a mount did not land on what it
/// shows (a cell of another server moving a path or a parent aside and
/// back between the check and the mount): one pure state machine, so that
/// what each attempt binds, tells and refuses can be read (and tested) as a
/// table.
///
/// A protected path that moved is left out of the attempt (bubblewrap would
/// make it anew in its place) and told; one that moved in an earlier attempt
/// is left to the last one's notices, so that a cell that keeps moving it
/// cannot make every attempt fail. A path the start needs (a writable root,
/// the private temporary directory, a configured read-only entry) is always
/// bound; if it still has not landed on the held file at the last attempt,
/// the start is refused.

#include <set>
#include <string>
#include <vector>

namespace tarvick::sandbox::runner {

/// How often a start makes its sandbox.
inline constexpr int kMountAttempts = 3;

/// A path the runner holds and has bubblewrap bind from its descriptor.
struct AttemptPath {
  std::string path;
  /// Whether the start needs it bound, rather than a protected path, which
  /// a start may leave out and tell.
  bool required = false;
};

class MountAttempts {
 public:
  explicit MountAttempts(std::vector<AttemptPath> paths, int limit = kMountAttempts);

  /// The attempt under way, from 1.
  int attempt() const { return attempt_; }

  /// Which of the paths (by position) this attempt binds, given whether
  /// each still sits where it was held.
  std::vector<bool> plan(const std::vector<bool>& in_place);

  /// What an attempt saw once bubblewrap was started.
  struct Seen {
    /// Whether bubblewrap reached the gate, every mount made.
    bool reached = false;
    /// The bound paths not mounted on the very file held (every bound path
    /// when the mounts could not be read); only read when reached.
    std::vector<std::string> misplaced;
    /// Whether each path still sat where it was held afterwards.
    std::vector<bool> in_place;
  };
  struct Verdict {
    /// Whether the sandbox is made again from the start.
    bool again = false;
    /// The protected paths this start does not bind, to be told.
    std::vector<std::string> told;
    /// The paths the start needs that did not land: the start is refused.
    std::vector<std::string> refused;
  };
  /// Judges the attempt planned last; after a verdict to go again, the next
  /// attempt is planned.
  Verdict judge(const Seen& seen);

 private:
  std::vector<AttemptPath> paths_;
  int limit_;
  int attempt_ = 1;
  std::vector<bool> in_place_before_;
  std::vector<bool> bound_;
  std::set<std::string> unsteady_;
};

}  // namespace tarvick::sandbox::runner
