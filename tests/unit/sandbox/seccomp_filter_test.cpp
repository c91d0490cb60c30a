// The sandbox filter installed for real in a child process: which calls it
// refuses (socket calls while the network is restricted, key rings and new
// user namespaces always), with which error, and what it leaves alone.

#include <gtest/gtest.h>

#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sched.h>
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
#include <thread>
#include <vector>

#include "sandbox/runner/seccomp_filter.hpp"

namespace tarvick::sandbox::runner {
namespace {

struct Call {
  const char* what;
  /// The call's result: a descriptor or 0 for success, -1 with errno set.
  std::function<long()> run;
  int expected_errno;
};

int install_filter(bool restrict_sockets) {
  std::vector<sock_filter> program = sandbox_filter(restrict_sockets);
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) return errno;
  return 0;
}

/// Runs `body` in a forked child under the filter and returns its wait
/// status; the child reports through `results` with one int per call.
int in_filtered_child(const std::function<void(int)>& body, int results, bool restrict_sockets = true) {
  pid_t child = ::fork();
  if (child == 0) {
    int error = install_filter(restrict_sockets);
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

TEST(SeccompFilter, RefusesHostSocketsAndLeavesPairsAndPrivateFamilies) {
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

/// Waits for a process that a call under test started, which ends at once;
/// the call's result becomes 0 when it started one.
long reap(long started) {
  if (started == 0) ::_exit(0);
  if (started > 0) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(started), &status, 0) != started || !WIFEXITED(status)) return -1;
    return 0;
  }
  return started;
}

long raw_clone(unsigned long flags) { return reap(::syscall(__NR_clone, flags | SIGCHLD, 0, 0, 0, 0)); }

long raw_clone3() {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  return reap(::syscall(__NR_clone3, &args, sizeof args));
}

long key_call(long number, long a, long b, long c, long d, long e) { return ::syscall(number, a, b, c, d, e); }

struct ModeCall {
  const char* what;
  std::function<long()> run;
  int expected_restricted;  // the errno with the network restricted
  int expected_open;        // and with it enabled
};

std::vector<ModeCall> mode_calls() {
  // The keys go to the process's own key ring, which goes with the child,
  // should the filter let them through.
  auto text = [](const char* s) { return reinterpret_cast<long>(s); };
  return {
      {"keyctl", [] { return key_call(__NR_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1, 0, 0); }, EPERM,
       EPERM},
      {"add_key",
       [text] {
         return key_call(__NR_add_key, text("user"), text("tarvick-filter-test"), text("x"), 1,
                         KEY_SPEC_PROCESS_KEYRING);
       },
       EPERM, EPERM},
      {"request_key", [text] { return key_call(__NR_request_key, text("user"), text("tarvick-filter-test"), 0, 0, 0); },
       EPERM, EPERM},
      {"unshare of a user namespace", [] { return static_cast<long>(::unshare(CLONE_NEWUSER)); }, EPERM, EPERM},
      {"unshare of a user namespace with others",
       [] { return static_cast<long>(::unshare(CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWNET)); }, EPERM, EPERM},
      {"clone into a user namespace", [] { return raw_clone(CLONE_NEWUSER); }, EPERM, EPERM},
      {"clone3, whose flags the filter cannot see", [] { return raw_clone3(); }, ENOSYS, ENOSYS},
      {"unshare without a new namespace", [] { return static_cast<long>(::unshare(CLONE_FILES)); }, 0, 0},
      {"a plain clone", [] { return raw_clone(0); }, 0, 0},
      {"fork", [] { return reap(::fork()); }, 0, 0},
      {"a thread",
       [] {
         bool ran = false;
         std::thread([&ran] { ran = true; }).join();
         return ran ? 0L : -1L;
       },
       0, 0},
      {"unix socket", [] { return static_cast<long>(::socket(AF_UNIX, SOCK_STREAM, 0)); }, EACCES, 0},
  };
}

class SandboxFilter : public ::testing::TestWithParam<bool> {};

TEST_P(SandboxFilter, RefusesKeyRingsAndUserNamespacesWhateverTheNetwork) {
  bool restrict_sockets = GetParam();
  std::vector<ModeCall> calls = mode_calls();
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  int status = in_filtered_child(
      [&](int out) {
        for (const ModeCall& call : calls) {
          errno = 0;
          long result = call.run();
          int seen = result < 0 ? errno : 0;
          if (::write(out, &seen, sizeof seen) != sizeof seen) ::_exit(99);
        }
      },
      results[1], restrict_sockets);
  ::close(results[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  for (const ModeCall& call : calls) {
    int seen = -1;
    ASSERT_EQ(::read(results[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen)) << call.what;
    int expected = restrict_sockets ? call.expected_restricted : call.expected_open;
    EXPECT_EQ(seen, expected) << call.what << ": " << (seen > 0 ? std::strerror(seen) : "success");
  }
  ::close(results[0]);
}

INSTANTIATE_TEST_SUITE_P(Network, SandboxFilter, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("Restricted") : std::string("Enabled");
                         });

#if defined(__x86_64__)
TEST(SeccompFilter, SystemCallsOfTheX32AbiEndTheProcess) {
  int status = in_filtered_child([](int) { ::syscall(__NR_getpid | 0x40000000); }, -1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
}
#endif

}  // namespace
}  // namespace tarvick::sandbox::runner
