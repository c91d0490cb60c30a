#pragma once
/// The children of this process as the kernel lists them: a child belongs to
/// the thread that forked it, an orphan to the thread it was handed to, so
/// every thread's `children` file is read. System calls only (no
/// allocation, no locks), so that a process may look from any thread, at any
/// point of its retirement.

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tarvick::process {

inline int open_proc_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

/// Calls `visit` with each child listed in one thread's `children` file
/// (numbers separated by blanks).
template <class Visit>
void visit_children_of_thread(const char* tid, Visit& visit) {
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
  int fd = open_proc_retrying(path, O_RDONLY);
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
      if (value > 0) visit(static_cast<pid_t>(value));
      value = -1;
    }
  }
  if (value > 0) visit(static_cast<pid_t>(value));
  ::close(fd);
}

/// Calls `visit` with every child of every thread of this process.
template <class Visit>
void visit_children(Visit visit) {
  int dir = open_proc_retrying("/proc/self/task", O_RDONLY | O_DIRECTORY);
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
      if (name[0] >= '0' && name[0] <= '9') visit_children_of_thread(name, visit);
      offset += record;
    }
  }
  ::close(dir);
}

}  // namespace tarvick::process
