#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/process/orphans.hpp"
#include "worker_relay/threads/threads.hpp"

namespace tarvick::worker_relay {

namespace {

/// A relay asked to end takes its whole tree with it: the worker's group,
/// then every process that left the group and came back here as an orphan.
/// Then it ends by the same signal, as it would have without this thread.
[[noreturn]] void end_relay(pid_t worker, int signal) {
  ::kill(-worker, SIGKILL);
  (void)process::end_children({});
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

sigset_t relay_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, signal);
  return set;
}

void handle_relay_signals(RelaySignalInputs in) {
  const std::array<pid_t, 2> running{in.worker, in.keeper};
  for (;;) {
    pollfd fds[2] = {{in.signals.get(), POLLIN, 0}, {in.cancel.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    ssize_t n = ::read(in.signals.get(), &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    int signal = static_cast<int>(info.ssi_signo);
    if (signal == SIGCHLD) {
      // Orphans that ended while the worker runs are reaped at once, so that
      // a cell that leaves many behind does not fill the process table.
      (void)process::reap_exited_children(running);
    } else {
      end_relay(in.worker, signal);
    }
  }
  // The worker is gone (or could not be reaped, and is then spared): what it
  // left behind outside its group goes now, before the relay's own end.
  if (in.shared->worker_reaped) {
    const std::array<pid_t, 1> keeper{in.keeper};
    (void)process::end_children(keeper);
  } else {
    (void)process::end_children(running);
  }
}

}  // namespace tarvick::worker_relay
