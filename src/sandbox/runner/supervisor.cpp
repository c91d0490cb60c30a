/*
 * Waits on a running bwrap in a single poll loop and turns what happens around it into signals for
 * the sandbox. The loop in supervise watches bwrap's exit, the signalfd, the info pipe and the
 * owner. init_from_info turns the pipe's text into the pid that signal_namespace needs to find the
 * sandbox's other processes through /proc. Until that pid is known, a signal or a retirement can
 * only kill bwrap itself. The loop ends once bwrap has been reaped or a wait has failed.
 */
#include "sandbox/runner/supervisor.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include "common/process/pidfd.hpp"
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/json/reader.hpp"

namespace tarvick::sandbox::runner {
namespace {

// Gives the link text that identifies a process's pid namespace, such as pid:[4026531836]; equal
// texts mean the same namespace. readlink writes no terminating NUL, so the string is built from
// the returned length. A failed lookup gives an empty string.
std::string namespace_of(pid_t pid) {
  char buffer[64];
  std::string link = fmt::format("/proc/{}/ns/pid", pid);
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// Text that is still incomplete does not parse and gives -1, so a caller can append more and ask
// again. The INT_MAX limit keeps the cast from producing a negative pid.
pid_t init_from_info(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return -1;
  const json::Value* pid = parsed->find("child-pid");
  if (pid == nullptr || !pid->is(json::Kind::Unsigned) || pid->as_unsigned() > INT_MAX) return -1;
  return static_cast<pid_t>(pid->as_unsigned());
}

int signal_namespace(pid_t init, int signal) {
  std::string wanted = namespace_of(init);
  // An empty name has to stop here: processes whose link cannot be read give an empty string too,
  // and would all match.
  if (wanted.empty()) return 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int signalled = 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only an entry whose whole name is a positive number is a process; "self", for example, has
    // no digits, so end stays at its start.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == init) continue;
    if (namespace_of(static_cast<pid_t>(pid)) != wanted) continue;
    if (::kill(static_cast<pid_t>(pid), signal) == 0) ++signalled;
  }
  ::closedir(proc);
  return signalled;
}

int supervise(Supervised s) {
  UniqueFd exited(process::open_pidfd(s.bwrap));
  if (!exited) return -1;
  std::string info_text = std::move(s.info_text);
  pid_t init = -1;
  std::optional<std::chrono::steady_clock::time_point> kill_at;

  // The namespace's first process, held by a pidfd once known: after bwrap
  // itself has gone it may linger, reparented outside, and its pid could
  // then be reused.
  UniqueFd init_handle;
  auto learn_init = [&] {
    init = init_from_info(info_text);
    if (init > 0) init_handle.reset(process::open_pidfd(init));
  };
  if (!info_text.empty()) learn_init();
  // SIGKILL to the first process of a pid namespace makes the kernel kill all the others in it.
  auto kill_init = [&] {
    if (init_handle) ::syscall(SYS_pidfd_send_signal, init_handle.get(), SIGKILL, nullptr, 0);
  };
  auto kill_sandbox = [&] {
    kill_init();
    ::kill(s.bwrap, SIGKILL);
  };
  auto retire = [&] {
    // The first request fixes the deadline: a second SIGTERM, or the owner's exit, during the
    // grace period does not push it back.
    if (kill_at) return;
    // Before bwrap has described the sandbox the command has not started:
    // nothing can stop politely yet.
    if (init <= 0 || signal_namespace(init, SIGTERM) == 0) {
      kill_sandbox();
    }
    kill_at = std::chrono::steady_clock::now() + kRetireGrace;
  };

  for (;;) {
    pollfd fds[4];
    nfds_t count = 0;
    // bwrap's exit stands first, so when several descriptors are ready in one round, its status is
    // returned before a signal or retirement is acted on.
    fds[count++] = {exited.get(), POLLIN, 0};
    fds[count++] = {s.signals.get(), POLLIN, 0};
    if (s.info) fds[count++] = {s.info.get(), POLLIN, 0};
    if (s.owner) fds[count++] = {s.owner.get(), POLLIN, 0};
    int timeout = -1;
    if (kill_at) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*kill_at - std::chrono::steady_clock::now());
      // A deadline already passed must give 0, since poll takes a negative timeout as no limit.
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0 && kill_at) {
      kill_sandbox();
      // Without a deadline the timeout goes back to -1, and the loop just waits for the killed
      // bwrap to exit.
      kill_at.reset();
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == exited.get()) {
        int status = 0;
        while (::waitpid(s.bwrap, &status, 0) < 0) {
          if (errno != EINTR) return -1;
        }
        // Nothing of the sandbox outlives bwrap, whatever ended it.
        kill_init();
        return status;
      }
      if (fd == s.signals.get()) {
        signalfd_siginfo info{};
        if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        int signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGTERM && s.retire_on_sigterm) {
          retire();
        } else if (init > 0) {
          signal_namespace(init, signal);
        } else {
          kill_sandbox();
        }
      } else if (s.info && fd == s.info.get()) {
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          info_text.append(buffer, static_cast<std::size_t>(n));
          // bwrap keeps the descriptor open while the sandbox runs: the
          // description counts as soon as it is whole.
          if (init <= 0) learn_init();
        } else if (n == 0 || errno != EINTR) {
          // A pipe at end of file stays ready, so it leaves the poll set or the loop would spin.
          s.info.reset();
          if (init <= 0) learn_init();
          // A retirement asked for before the description arrived has
          // already killed bwrap.
        }
      } else if (s.owner && fd == s.owner.get()) {
        s.owner.reset();
        retire();
      }
    }
  }
}

}  // namespace tarvick::sandbox::runner
