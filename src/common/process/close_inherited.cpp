/*
 * Marks descriptors above standard error close-on-exec instead of closing them, so they stay
 * usable until the program is loaded and vanish only then. The range walk covers the gaps between
 * kept descriptors with one system call each. If the kernel refuses that call, the directory walk
 * takes over and checks descriptors one at a time. Both work from stack buffers and raw calls,
 * because a forked child must not allocate.
 */
#include "common/process/close_inherited.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvick::process {

namespace {

constexpr long kCloseRange = 436;
constexpr unsigned kCloseRangeCloexec = 4;
constexpr long kGetdents64 = 217;

/// 0, or the errno; EBADF (closed meanwhile) counts as done.
int mark_cloexec(int fd) {
  int flags;
  do {
    flags = fcntl(fd, F_GETFD);
  } while (flags < 0 && errno == EINTR);
  if (flags < 0) return errno == EBADF ? 0 : errno;
  if (flags & FD_CLOEXEC) return 0;
  int rc;
  do {
    rc = fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return errno == EBADF ? 0 : errno;
  return 0;
}

bool kept(std::span<const int> keep, long fd) {
  for (int k : keep) {
    if (k == fd) return true;
  }
  return false;
}

/// close_range with the close-on-exec flag over [first, last]; 0 or errno.
int mark_range(unsigned first, unsigned last) {
  // Empty when a kept descriptor sits right at the start of a gap: keeping 3 asks for 3 to 2,
  // which the kernel would reject with EINVAL and so force the fallback.
  if (first > last) return 0;
  return syscall(kCloseRange, first, last, kCloseRangeCloexec) == 0 ? 0 : errno;
}

}  // namespace

int close_inherited_pre_exec() { return close_inherited_pre_exec_except({}); }

int close_inherited() { return close_inherited_except({}); }

int close_inherited_pre_exec_except(std::span<const int> keep) {
  // The ranges between the kept descriptors, walked in ascending order
  // without sorting (the list is short and nothing may be allocated here).
  unsigned first = 3;
  for (;;) {
    // Finds the lowest kept descriptor not yet passed. Keeping {7, 5} marks 3 to 4, then 6 to 6,
    // then 8 to the maximum; duplicates and negative entries drop out.
    unsigned next_kept = ~0u;
    bool found = false;
    for (int k : keep) {
      if (k >= 0 && static_cast<unsigned>(k) >= first && static_cast<unsigned>(k) <= next_kept) {
        next_kept = static_cast<unsigned>(k);
        found = true;
      }
    }
    int error = mark_range(first, found ? next_kept - 1 : ~0u);
    // Ranges marked before the refusal need no undoing, since the fallback skips descriptors that
    // already carry the flag.
    if (error == EPERM || error == EINVAL || error == ENOSYS) return close_inherited_except(keep);
    if (error != 0) return error;
    if (!found || next_kept == ~0u) return 0;
    first = next_kept + 1;
  }
}

int close_inherited_except(std::span<const int> keep) {
  int dir;
  do {
    dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return errno;

  alignas(8) char buffer[8192];
  for (;;) {
    long n;
    do {
      n = syscall(kGetdents64, dir, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int error = errno;
      close(dir);
      return error;
    }
    if (n == 0) break;
    for (long offset = 0; offset < n;) {
      // The C library's dirent64 has the kernel's record layout.
      decltype(dirent64::d_reclen) length;
      std::memcpy(&length, buffer + offset + offsetof(dirent64, d_reclen), sizeof length);
      const char* name = buffer + offset + offsetof(dirent64, d_name);
      const char* end = buffer + offset + length;
      if (*name >= '0' && *name <= '9') {
        long fd = 0;
        for (const char* c = name; c < end && *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        // The listing also shows the directory's own descriptor, which was opened close-on-exec
        // and so is left unchanged.
        if (fd > 2 && !kept(keep, fd)) {
          if (int error = mark_cloexec(static_cast<int>(fd)); error != 0) {
            close(dir);
            return error;
          }
        }
      }
      offset += length;
    }
  }
  close(dir);
  return 0;
}

}  // namespace tarvick::process
