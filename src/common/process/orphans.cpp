#include "common/process/orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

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

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

/// Calls `visit` with each child listed in one thread's `children` file
/// (numbers separated by blanks) that is not spared.
template <class Visit>
void read_children_of_thread(const char* tid, std::span<const pid_t> spare, Visit& visit) {
  char path[64];
  char* end = path;
  const char prefix[] = "/proc/self/task/";
  std::memcpy(end, prefix, sizeof prefix - 1);
  end += sizeof prefix - 1;
  std::size_t length = ::strnlen(tid, 20);
  std::memcpy(end, tid, length);
  end += length;
  const char suffix[] = "/children";
  std::memcpy(end, suffix, sizeof suffix);
  int fd = open_retrying(path, O_RDONLY);
  if (fd < 0) return;
  char buffer[4096];
  long value = -1;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
        continue;
      }
      if (value > 0 && !spared(static_cast<pid_t>(value), spare)) visit(static_cast<pid_t>(value));
      value = -1;
    }
  }
  if (value > 0 && !spared(static_cast<pid_t>(value), spare)) visit(static_cast<pid_t>(value));
  ::close(fd);
}

/// Calls `visit` with the children of every thread of this process (a child
/// belongs to the thread that forked it, an orphan to the thread it was
/// handed to) that are not spared.
template <class Visit>
void visit_children(std::span<const pid_t> spare, Visit visit) {
  int dir = open_retrying("/proc/self/task", O_RDONLY | O_DIRECTORY);
  if (dir < 0) return;
  alignas(8) char buffer[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      // The C library's dirent64 has the kernel's record layout.
      decltype(dirent64::d_reclen) record = 0;
      std::memcpy(&record, buffer + offset + offsetof(dirent64, d_reclen), sizeof record);
      const char* name = buffer + offset + offsetof(dirent64, d_name);
      if (name[0] >= '0' && name[0] <= '9') read_children_of_thread(name, spare, visit);
      offset += record;
    }
  }
  ::close(dir);
}

}  // namespace

int become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno; }

std::size_t end_children(std::span<const pid_t> spare) {
  std::size_t ended = 0;
  for (;;) {
    ChildBatch batch;
    visit_children(spare, [&batch](pid_t pid) {
      if (batch.count < kBatch) batch.pids[batch.count++] = pid;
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
  visit_children(spare, [&reaped](pid_t pid) {
    pid_t rc;
    do {
      rc = ::waitpid(pid, nullptr, WNOHANG | __WALL);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid) ++reaped;
  });
  return reaped;
}

}  // namespace tarvick::process
