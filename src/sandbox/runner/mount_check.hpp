#pragma once
/// Where bubblewrap's read-only mounts of the protected paths landed.
/// bubblewrap binds the descriptor the runner holds, so what it shows is what
/// was checked; but it finds the mount point by name, and creates it when
/// it is missing. A cell of another server that moves a parent aside
/// between the check and the mount (and back) would leave the real path
/// unbound while an empty one made in its place shows its contents. So,
/// before the command starts, each protected mount is checked to sit on the
/// very file it shows: its mount point and its root are the same place at
/// the same moment, and the lookup of the path finds that mount holding the
/// file the runner holds.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvick::sandbox::runner {

/// Where bubblewrap 0.8.0 builds the sandbox's root before it enters it.
inline constexpr std::string_view kNewRoot = "/newroot";

/// One line of a mountinfo text, its paths unescaped.
struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::string device;
  /// The mount's root within its file system.
  std::string root;
  std::string mount_point;
  bool read_only = false;
};

/// The lines of a mountinfo text that can be read.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

/// Which mounts a bound path needs.
struct MountNeeds {
  /// Writable (a writable root, the private temporary directory) rather
  /// than read-only.
  bool writable = false;
  /// It may be mounted over a directory of another file system: a
  /// configured path or the private temporary directory, which the sandbox
  /// may bind where nothing of the host lies under it. A protected path
  /// always lies in the file system of the directory around it.
  bool may_cross = false;
};

/// A bound path as the check sees it.
struct BoundPath {
  std::string path;
  /// The file the runner holds.
  struct stat held {};
  /// What the lookup of the path inside the sandbox finds: the mount and
  /// the file; none when it finds nothing.
  struct Seen {
    std::uint64_t mount_id = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::optional<Seen> seen;
  MountNeeds needs;
};

/// Those of `bound` that are not mounted on the very file held, read-only or
/// writable as they need, where the mounts `mounts` lie below `prefix`.
std::vector<std::string> misplaced_mounts(const std::vector<MountEntry>& mounts, std::string_view prefix,
                                          const std::vector<BoundPath>& bound);

/// A path and the descriptor holding it.
struct HeldPath {
  std::string path;
  int fd = -1;
  MountNeeds needs;
};

/// Those of `held` not mounted on themselves in the sandbox whose first
/// process is `init`, which has made its mounts below kNewRoot and not yet
/// entered them; all of them when its mounts cannot be read.
std::vector<std::string> misplaced_in_sandbox(pid_t init, const std::vector<HeldPath>& held);

}  // namespace tarvick::sandbox::runner
