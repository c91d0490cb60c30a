#include "common/process/orphans.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

#include "common/process/child_listing.hpp"

namespace tarvick::process {

namespace {

/// The children found in one look; more are found by the next one.
constexpr std::size_t kBatch = 512;

struct ChildBatch {
  std::array<pid_t, kBatch> pids{};
  std::size_t count = 0;
};

bool spared(pid_t pid, std::span<const pid_t> spare) {
  return std::find(spare.begin(), spare.end(), pid) != spare.end();
}

}  // namespace

int become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno; }

std::size_t end_children(std::span<const pid_t> spare) {
  std::size_t ended = 0;
  for (;;) {
    ChildBatch batch;
    visit_children([&batch, spare](pid_t pid) {
      if (batch.count < kBatch && !spared(pid, spare)) batch.pids[batch.count++] = pid;
    });
    if (batch.count == 0) return ended;
    // All of them first, so that none of them has time to start more; what
    // they started before is re-parented here as each one dies, and found by
    // the next look.
    for (std::size_t i = 0; i < batch.count; ++i) ::kill(batch.pids[i], SIGKILL);
    for (std::size_t i = 0; i < batch.count; ++i) {
      pid_t rc;
      do {
        rc = ::waitpid(batch.pids[i], nullptr, __WALL);
      } while (rc < 0 && errno == EINTR);
      if (rc == batch.pids[i]) ++ended;
    }
  }
}

std::size_t reap_exited_children(std::span<const pid_t> spare) {
  std::size_t reaped = 0;
  visit_children([&reaped, spare](pid_t pid) {
    if (spared(pid, spare)) return;
    pid_t rc;
    do {
      rc = ::waitpid(pid, nullptr, WNOHANG | __WALL);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid) ++reaped;
  });
  return reaped;
}

}  // namespace tarvick::process
