/*
 * Takes a shared lock, first without waiting, then in a blocking `flock` that a real-time timer
 * interrupts. The SIGALRM handler, the signal mask and the timer belong to the whole process and
 * are borrowed for the wait only, so the caller must have no ITIMER_REAL of its own running.
 */
#include "sandbox/git_protection/lock_wait.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

constexpr long kRepeatMicroseconds = 10'000;

// Does nothing on purpose: its presence makes `flock` return EINTR, where SIGALRM's default action
// would end the process.
extern "C" void interrupt_wait(int /*signal*/) {}

timeval as_timeval(std::chrono::steady_clock::duration left) {
  auto micro = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  // A zero first expiry would disarm the timer: 500 ns left rounds down to 0 and becomes 1
  // microsecond.
  if (micro < 1) micro = 1;
  return {static_cast<time_t>(micro / 1'000'000), static_cast<suseconds_t>(micro % 1'000'000)};
}

}  // namespace

Result<LockWait> lock_shared_until(int fd, std::chrono::steady_clock::time_point deadline) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return LockWait::Held;
  if (errno != EWOULDBLOCK) return fail(fmt::format("cannot lock: {}", os_error_text(errno)));
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return LockWait::TimedOut;

  // Without SA_RESTART, so that the signal ends the wait.
  struct sigaction wake {};
  wake.sa_handler = interrupt_wait;
  sigemptyset(&wake.sa_mask);
  struct sigaction previous {};
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigset_t mask_before;
  if (::sigaction(SIGALRM, &wake, &previous) != 0) return fail(fmt::format("cannot lock: {}", os_error_text(errno)));
  ::sigprocmask(SIG_UNBLOCK, &alarm, &mask_before);
  itimerval timer{{0, kRepeatMicroseconds}, as_timeval(left)};
  int result = ::setitimer(ITIMER_REAL, &timer, nullptr);
  int error = result == 0 ? 0 : errno;
  while (result == 0) {
    result = ::flock(fd, LOCK_SH);
    error = result == 0 ? 0 : errno;
    // An interruption before the deadline came from some other signal, so the wait resumes.
    if (result == 0 || error != EINTR || std::chrono::steady_clock::now() >= deadline) break;
    result = 0;
  }
  // The timer stops before the old handler returns, so no later tick reaches it.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  if (error == 0) return LockWait::Held;
  if (error == EINTR) return LockWait::TimedOut;
  return fail(fmt::format("cannot lock: {}", os_error_text(error)));
}

}  // namespace tarvick::sandbox::git_protection
