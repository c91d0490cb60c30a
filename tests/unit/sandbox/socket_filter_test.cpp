// The socket filter installed for real in a child process: which socket
// calls it refuses, with which error, and what it leaves alone.

#include <gtest/gtest.h>

#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/runner/socket_filter.hpp"

namespace tarvick::sandbox::runner {
namespace {

struct Call {
  const char* what;
  /// The call's result: a descriptor or 0 for success, -1 with errno set.
  std::function<long()> run;
  int expected_errno;
};

int install_filter() {
  std::vector<sock_filter> program = socket_filter();
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) return errno;
  return 0;
}

/// Runs `body` in a forked child under the filter and returns its wait
/// status; the child reports through `results` with one int per call.
int in_filtered_child(const std::function<void(int)>& body, int results) {
  pid_t child = ::fork();
  if (child == 0) {
    int error = install_filter();
    if (error != 0) ::_exit(100 + error);
    body(results);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

/// What a call gives in this process, which runs without the filter: an
/// IPv6 socket where the kernel has IPv6, EAFNOSUPPORT where it has not.
int unfiltered_errno(const std::function<long()>& run) {
  errno = 0;
  long result = run();
  if (result < 0) return errno;
  ::close(static_cast<int>(result));
  return 0;
}

TEST(SocketFilter, RefusesHostSocketsAndLeavesPairsAndPrivateFamilies) {
  io_uring_params params{};
  auto ipv6_socket = [] { return static_cast<long>(::socket(AF_INET6, SOCK_STREAM, 0)); };
  std::vector<Call> calls = {
      {"unix stream socket", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0); }, EACCES},
      {"unix datagram socket, close-on-exec", [] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }, EACCES},
      {"IPv4 socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }, 0},
      // A private network namespace keeps IPv6 private as it does IPv4.
      {"IPv6 socket", ipv6_socket, unfiltered_errno(ipv6_socket)},
      {"netlink socket", [] { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0); }, 0},
      {"vsock socket", [] { return ::socket(AF_VSOCK, SOCK_STREAM, 0); }, EAFNOSUPPORT},
      {"packet socket", [] { return ::socket(AF_PACKET, SOCK_RAW, 0); }, EAFNOSUPPORT},
      {"unix stream pair",
       [] {
         int fds[2];
         return static_cast<long>(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
       },
       0},
      {"unix sequenced-packet pair",
       [] {
         int fds[2];
         return static_cast<long>(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds));
       },
       0},
      {"unix datagram pair, which could address any socket file",
       [] {
         int fds[2];
         return static_cast<long>(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds));
       },
       EACCES},
      {"IPv4 pair",
       [] {
         int fds[2];
         return static_cast<long>(::socketpair(AF_INET, SOCK_STREAM, 0, fds));
       },
       EAFNOSUPPORT},
      {"io_uring", [&params] { return ::syscall(__NR_io_uring_setup, 1, &params); }, ENOSYS},
      {"a pipe",
       [] {
         int fds[2];
         return static_cast<long>(::pipe(fds));
       },
       0},
  };
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  int status = in_filtered_child(
      [&](int out) {
        for (const Call& call : calls) {
          errno = 0;
          int seen = call.run() < 0 ? errno : 0;
          if (::write(out, &seen, sizeof seen) != sizeof seen) ::_exit(99);
        }
      },
      results[1]);
  ::close(results[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  for (const Call& call : calls) {
    int seen = -1;
    ASSERT_EQ(::read(results[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen)) << call.what;
    EXPECT_EQ(seen, call.expected_errno) << call.what << ": " << (seen > 0 ? std::strerror(seen) : "success");
  }
  ::close(results[0]);
}

#if defined(__x86_64__)
TEST(SocketFilter, SystemCallsOfTheX32AbiEndTheProcess) {
  int status = in_filtered_child([](int) { ::syscall(__NR_getpid | 0x40000000); }, -1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
}
#endif

}  // namespace
}  // namespace tarvick::sandbox::runner
