#pragma once
/// Ending what a process leaves behind when it cannot count on its process
/// group: a program that calls `setsid`, forks twice or is started in a new
/// session leaves the group, and when its parent dies the kernel hands it to
/// the nearest ancestor that asked to be a subreaper instead of to the
/// system's init. A subreaper therefore sees every such descendant as its own
/// child sooner or later, and can end them all.
///
/// Both functions below use system calls only (no allocation, no locks), so a
/// process may call them from any thread, at any point of its retirement.

#include <sys/types.h>

#include <span>

namespace tarvick::process {

/// Makes this process the subreaper of its descendants. 0 or the errno.
int become_subreaper();

/// Kills (SIGKILL) and reaps every child of this process except those in
/// `spare`, then the children they leave re-parented here, until none is
/// left. Returns how many it ended.
std::size_t end_children(std::span<const pid_t> spare);

/// Reaps the children of this process that have exited, except those in
/// `spare`, without waiting for the others. Returns how many it reaped.
std::size_t reap_exited_children(std::span<const pid_t> spare);

}  // namespace tarvick::process
