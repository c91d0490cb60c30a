#include "common/process/child_exit.hpp"

#include <pthread.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/deadline.hpp"

namespace tarvick::process {

namespace {

// Linux keeps 15 bytes of a thread's name; the full name would be
// "worker launcher exit".
constexpr const char* kThreadName = "worker launcher";

Outcome observation_failure(pid_t pid, const std::string& cause) {
  return fail(fmt::format("failed to observe child process {} exit: {}", pid, cause));
}

bool is_stop_or_continue(int code) { return code == CLD_STOPPED || code == CLD_TRAPPED || code == CLD_CONTINUED; }

// Uses up a stop or continue notification so the next WNOWAIT wait does not
// see it again. True to wait again; an error message otherwise.
Result<bool> consume_notification(pid_t pid) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WCONTINUED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (info.si_pid == 0 || is_stop_or_continue(info.si_code)) return true;
    if (info.si_pid != pid) {
      return fail(fmt::format("waitid returned process {} while consuming a notification for child process {}",
                              info.si_pid, pid));
    }
    return fail(fmt::format("waitid consumed unexpected status code {} for child process {}", info.si_code, pid));
  }
}

void observer_thread(Channel<Outcome>::Sender sender, pid_t pid, ExitNotice notice) {
  pthread_setname_np(pthread_self(), kThreadName);
  sender.send(wait_exit_unreaped(pid));
  // The outcome is queued before the notice fires, so an owner woken by the
  // notice can collect it without waiting.
  notice.fire();
  sender.reset();
}

// One non-blocking status check of the launcher; a found status reaps it.
Result<std::optional<int>> check_launcher(LauncherProcess& launcher) {
  if (launcher.wait_status) return launcher.wait_status;
  if (launcher.pid < 1) return std::optional<int>{};
  int status = 0;
  for (;;) {
    const pid_t found = waitpid(launcher.pid, &status, WNOHANG);
    if (found < 0 && errno == EINTR) continue;
    if (found < 0) return fail(os_error_text(errno));
    if (found == 0) return std::optional<int>{};
    launcher.wait_status = status;
    return launcher.wait_status;
  }
}

Result<int> reap_launcher(LauncherProcess& launcher) {
  if (launcher.wait_status) return *launcher.wait_status;
  launcher.stdin_pipe.reset();
  int status = 0;
  for (;;) {
    if (waitpid(launcher.pid, &status, 0) >= 0) break;
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  launcher.wait_status = status;
  return status;
}

}  // namespace

ExitNotice ExitNotice::wake_descriptor(UniqueFd write_end) {
  ExitNotice notice;
  notice.action_ = std::move(write_end);
  return notice;
}

ExitNotice ExitNotice::post(std::function<void()> post_event) {
  ExitNotice notice;
  notice.action_ = std::move(post_event);
  return notice;
}

void ExitNotice::fire() {
  auto action = std::exchange(action_, std::monostate{});
  if (auto* post_event = std::get_if<std::function<void()>>(&action); post_event && *post_event) (*post_event)();
  // A wake descriptor closes as `action` goes.
}

Outcome wait_exit_unreaped(pid_t pid) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return observation_failure(pid, os_error_text(errno));
    }
    if (info.si_pid == 0) continue;
    if (info.si_pid != pid) {
      return observation_failure(
          pid, fmt::format("waitid returned process {} while waiting for child process {}", info.si_pid, pid));
    }
    if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return {};
    if (is_stop_or_continue(info.si_code)) {
      auto again = consume_notification(pid);
      if (!again) return observation_failure(pid, again.error().message());
      continue;
    }
    return observation_failure(
        pid, fmt::format("waitid returned unexpected status code {} for child process {}", info.si_code, pid));
  }
}

Result<ChildExitObserver> start_observer(pid_t pid, ExitNotice notice) {
  if (pid < 1) return fail("child process ID is invalid");
  auto [sender, receiver] = Channel<Outcome>::create();
  try {
    std::thread(observer_thread, std::move(sender), pid, std::move(notice)).detach();
  } catch (const std::system_error& error) {
    // The notice went with the failed thread's arguments, unfired.
    return fail(fmt::format("failed to start child exit observer: {}", os_error_text(error.code().value())));
  }
  return ChildExitObserver(std::move(receiver));
}

Result<bool> ChildExitObserver::wait_result(std::chrono::nanoseconds timeout) {
  if (!settled_) {
    std::optional<Outcome> received;
    const auto deadline = saturating_deadline(std::chrono::steady_clock::now(), timeout);
    using Received = Channel<Outcome>::Outcome;
    Received got;
    if (deadline == SteadyTime::max()) {
      // No representable deadline: wait as long as it takes.
      received = receiver_.receive();
      got = received ? Received::Item : Received::Disconnected;
    } else {
      got = receiver_.receive_until(deadline, received);
    }
    switch (got) {
      case Received::TimedOut:
        return false;
      case Received::Disconnected:
        settled_ = fail("child exit observer stopped without a result");
        break;
      case Received::Item:
        settled_ = std::move(*received);
        break;
    }
  }
  if (!*settled_) return std::unexpected(settled_->error());
  return true;
}

std::optional<int> start_worker_observer(LauncherProcess& launcher, std::chrono::nanoseconds timeout,
                                         std::vector<std::string>& failures) {
  const auto deadline = saturating_deadline(std::chrono::steady_clock::now(), timeout);
  // Reaped already: its pid may belong to someone else by now.
  if (launcher.wait_status) return launcher.wait_status;
  if (launcher.pid < 1) {
    failures.emplace_back("child process ID is invalid");
  } else if (auto observer = start_observer(launcher.pid, ExitNotice{}); !observer) {
    failures.push_back(observer.error().message());
  } else {
    auto exited = observer->wait_result(timeout);
    if (!exited) {
      failures.push_back(exited.error().message());
    } else if (*exited) {
      auto reaped = reap_launcher(launcher);
      if (!reaped) {
        failures.push_back(fmt::format("failed to reap the worker launcher: {}", reaped.error().message()));
        return std::nullopt;
      }
      return *reaped;
    }
  }
  // The observer could not tell (or the launcher outlived the wait): look at
  // the launcher directly until the deadline, in short steps because there is
  // nothing to block on here.
  for (;;) {
    auto status = check_launcher(launcher);
    if (!status) {
      failures.push_back(
          fmt::format("failed to inspect the worker launcher before releasing it: {}", status.error().message()));
      return std::nullopt;
    }
    if (*status) return *status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(10)));
  }
}

}  // namespace tarvick::process
