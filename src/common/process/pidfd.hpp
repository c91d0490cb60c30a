#pragma once
/// A descriptor that becomes readable when a process exits, and names that
/// process until it is reaped whatever becomes of its number. glibc 2.36's
/// <sys/pidfd.h> declares pidfd_open without C linkage, so C++ cannot link
/// against it; this calls the system directly.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarvick::process {

/// A close-on-exec pidfd of `pid`, or -1 with errno set.
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

/// Sends `signal` (0: none, only the check) to the process behind `pidfd`:
/// 0, or -1 with errno set (ESRCH once the process has been reaped).
inline int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace tarvick::process
