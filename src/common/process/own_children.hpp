#pragma once
/// The children this process started itself, told apart from the orphans
/// the kernel hands it as a subreaper. `spawn` registers each child it
/// starts under one lock held across the fork, so no look at this process's
/// children taken under the same lock sees a started child unregistered; a
/// registration lasts until the child is reaped by the part of the program
/// that owns it (a pidfd of the child tells when).
///
/// `end_foreign_children` ends the rest: a server that is the subreaper of
/// its local workers is handed what a worker's tree left outside the relay
/// (a `setsid` daemon, a double fork) when the relay itself was killed
/// outright, and ends it when that worker is retired. It never signals or
/// reaps a registered child, so the owners of those (the worker launcher
/// under the "worker child lock", resolver children, backend commands) keep
/// theirs.
///
/// The lock (the "child registry lock") is a leaf: held only across a fork,
/// or across one look at the children and the SIGKILLs it sends, never
/// while waiting for anything.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>

namespace tarvick::process {

/// Held by `spawn` across its fork, to register the child it starts: it
/// locks when made, and `add` (or its end, when the fork failed) unlocks.
/// The forked child never touches it.
class ChildRegistration {
 public:
  ChildRegistration();
  ChildRegistration(const ChildRegistration&) = delete;
  ChildRegistration& operator=(const ChildRegistration&) = delete;

  /// Registers the started child `pid` and unlocks; called once, in the
  /// parent.
  void add(pid_t pid);

 private:
  std::unique_lock<std::mutex> lock_;
};

/// Kills (SIGKILL) and reaps every child of this process that it did not
/// start itself, then the children those leave to it, round after round for
/// as long as each round ends some: a chain of processes is handed over one
/// link per round, as the link above dies. It stops when a round finds none,
/// when nothing a round killed ends within `round_wait` of its kill, or once
/// it has ended `most`, which only a tree that replaces what is killed (a
/// fork bomb) reaches when `most` is what the tree can hold at once. Returns
/// how many it reaped.
std::size_t end_foreign_children(std::size_t most, std::chrono::steady_clock::duration round_wait);

}  // namespace tarvick::process
