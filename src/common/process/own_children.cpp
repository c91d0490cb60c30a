#include "common/process/own_children.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "common/process/child_listing.hpp"
#include "common/process/pidfd.hpp"

namespace tarvick::process {

namespace {

/// Registered children: pid to a pidfd of the child (-1 where none could be
/// opened: such a child counts as registered for good).
struct Registry {
  std::mutex mutex;
  std::unordered_map<pid_t, int> children;
};

/// Never destroyed, so that a spawn late in the process's exit finds it.
Registry& registry() {
  static auto* registered = new Registry;
  return *registered;
}

/// Whether the registered child behind `pidfd` has not been reaped yet.
bool unreaped(int pidfd) { return pidfd < 0 || signal_pidfd(pidfd, 0) == 0 || errno != ESRCH; }

/// Forgets the children that have been reaped. Called with the lock held.
void prune(Registry& r) {
  std::erase_if(r.children, [](const auto& entry) {
    if (unreaped(entry.second)) return false;
    ::close(entry.second);
    return true;
  });
}

/// A child killed here, with a pidfd to wait on where one could be opened.
struct Killed {
  pid_t pid;
  int pidfd;
};

/// The most children one round kills; the next round finds the rest.
constexpr std::size_t kRound = 512;

/// Kills every child that is not registered, under the lock, so that no
/// child started meanwhile can be taken for one.
std::vector<Killed> kill_foreign_children() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  prune(r);
  std::vector<Killed> killed;
  visit_children([&](pid_t pid) {
    if (killed.size() >= kRound) return;
    auto found = r.children.find(pid);
    if (found != r.children.end() && unreaped(found->second)) return;
    // A child of ours that only this function reaps: its number cannot be
    // taken by another process before then.
    ::kill(pid, SIGKILL);
    killed.push_back(Killed{pid, open_pidfd(pid)});
  });
  return killed;
}

/// Reaps `pid`: at once if it has ended, or, with `exiting` (its pidfd said
/// it exits), once it has: a pidfd can say so a moment before the child can
/// be reaped and before what it leaves is handed over, and a child past
/// SIGKILL's delivery only finishes its exit.
bool reap_if_exited(pid_t pid, bool exiting) {
  pid_t rc;
  do {
    rc = ::waitpid(pid, nullptr, (exiting ? 0 : WNOHANG) | __WALL);
  } while (rc < 0 && errno == EINTR);
  return rc == pid;
}

/// Reaps the killed children that end by `deadline`; how many.
std::size_t reap(const std::vector<Killed>& killed, std::chrono::steady_clock::time_point deadline) {
  std::size_t reaped = 0;
  for (const Killed& child : killed) {
    bool exiting = false;
    if (child.pidfd >= 0) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{child.pidfd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        if (ready >= 0 || errno != EINTR) {
          exiting = ready > 0 && (entry.revents & POLLIN) != 0;
          break;
        }
      }
      ::close(child.pidfd);
    }
    if (reap_if_exited(child.pid, exiting)) ++reaped;
  }
  return reaped;
}

}  // namespace

ChildRegistration::ChildRegistration() : lock_(registry().mutex) {}

void ChildRegistration::add(pid_t pid) {
  Registry& r = registry();
  prune(r);
  int pidfd = open_pidfd(pid);
  auto [entry, inserted] = r.children.try_emplace(pid, pidfd);
  if (!inserted) {
    // A reaped child's number, taken by this one.
    if (entry->second >= 0) ::close(entry->second);
    entry->second = pidfd;
  }
  lock_.unlock();
}

std::size_t end_foreign_children(std::size_t most, std::chrono::steady_clock::duration round_wait) {
  std::size_t ended = 0;
  while (ended < most) {
    std::vector<Killed> killed = kill_foreign_children();
    if (killed.empty()) return ended;
    // What the killed children started is handed here as each one dies,
    // before it can be reaped, and found by the next round.
    std::size_t reaped = reap(killed, std::chrono::steady_clock::now() + round_wait);
    if (reaped == 0) return ended;
    ended += reaped;
  }
  return ended;
}

}  // namespace tarvick::process
