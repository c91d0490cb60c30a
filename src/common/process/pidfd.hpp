#pragma once
/// A descriptor that becomes readable when a process exits. glibc 2.36's
/// <sys/pidfd.h> declares pidfd_open without C linkage, so C++ cannot link
/// against it; this calls the system directly.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarvick::process {

/// A close-on-exec pidfd of `pid`, or -1 with errno set.
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace tarvick::process
