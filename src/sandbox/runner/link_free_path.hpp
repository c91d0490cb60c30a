#pragma once
/// Walking a host path without following a symbolic link anywhere on it. A
/// link planted by earlier sandboxed code in a place it could write must
/// not redirect what a later run makes writable or read-only.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvick::sandbox::runner {

/// The directory that holds a path's last component, reached without a link.
struct LinkFreeParent {
  /// Opened with O_PATH: a base for the `*at` calls.
  UniqueFd fd;
  /// The last component; empty for the root.
  std::string name;
  /// The path as walked, up to and including `name` ("." and empty parts
  /// left out, ".." kept).
  std::string walked;
};

/// Why the walk stopped.
struct LinkFreeFailure {
  /// The part of the path up to the symbolic link met on the way; empty
  /// when the walk stopped for a system error.
  std::string link;
  int error = 0;
};

/// Opens the directories of the absolute `path` one component at a time
/// from the root, never following a link.
std::expected<LinkFreeParent, LinkFreeFailure> open_parent_without_links(const std::string& path);

/// What the system's lookup of an absolute path does with it.
struct LinkWalk {
  /// Where it leads: symbolic links followed wherever they are, ".." taken
  /// after them, and the part the lookup cannot follow (that does not exist,
  /// or past the system's 40 links) kept as written, normalised.
  std::string resolved;
  /// Each symbolic link followed (its directory resolved), in the order met.
  std::vector<std::string> links;
  /// Whether the lookup reached its end: every part there, every link
  /// followed.
  bool complete = true;
};

/// Follows the absolute `path` as the system's lookup does.
LinkWalk walk_links(const std::string& path);

/// Refuses a writable path that does not exist or whose final component or
/// any parent is a symbolic link.
Result<void> check_writable_path(const std::string& path);

/// As `check_writable_path`, and holds what it checked: the path's own file,
/// opened with O_PATH, which is what the sandbox then binds.
Result<UniqueFd> hold_writable_path(const std::string& path);

/// A read-only path held as the system's lookup reaches it (links followed),
/// opened with O_PATH; none when it does not exist, since a path that is not
/// there has nothing to show. Refuses one the runner cannot reach.
Result<std::optional<UniqueFd>> hold_read_only_path(const std::string& path);

}  // namespace tarvick::sandbox::runner
