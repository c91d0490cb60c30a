// What a failed start of the SSH preparation session says: ssh's own words
// and what to do first, and the unconfirmed retirement only where something
// may have started on the host.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "ssh/preparation/client/start_failure.hpp"

namespace tarvick::ssh::preparation::client {
namespace {

constexpr std::string_view kFailure =
    "SSH preparation retirement is unconfirmed: truncated SSH frame length: failed to fill whole buffer";

int exited(int code) { return W_EXITCODE(code, 0); }

struct StartFailureCase {
  const char* name;
  StartEnd end;
  std::string text;
};

class StartFailure : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailure, SaysWhatFailedAndWhatToDo) {
  EXPECT_EQ(explain_start_failure(GetParam().end, kFailure), GetParam().text);
}

const std::string kUnreachableAdvice =
    "; check that `ssh box` logs in with a key and without a prompt, and that the host's key is in known_hosts";
const std::string kMayStillRun = "what it started on 'box' may still run there: nothing confirmed that it ended\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(
        StartFailureCase{"refused_connection",
                         {"box", true, false, exited(255), "ssh: connect to host box port 22: Connection refused"},
                         "cannot reach SSH target 'box' (ssh: connect to host box port 22: Connection refused)" +
                             kUnreachableAdvice},
        StartFailureCase{"ssh_failed_silently",
                         {"box", false, false, exited(255), ""},
                         "cannot reach SSH target 'box' (ssh exited with status 255)" + kUnreachableAdvice},
        StartFailureCase{"neither_tarvick_nor_uvx",
                         {"box", true, false, exited(127), "tarvick: 1: exec: uvx: not found"},
                         "SSH target 'box' has no `tarvick` on its search path and no `uvx` to fetch it (tarvick: 1: "
                         "exec: uvx: not found); set `target.command` to the tarvick program on the host, or install "
                         "`tarvick` or `uv` on the host"},
        StartFailureCase{"configured_command_missing",
                         {"box", false, false, exited(127), "sh: 1: /opt/tarvick/bin/tarvick: not found"},
                         "SSH target 'box' could not start `target.command` (sh: 1: /opt/tarvick/bin/tarvick: not "
                         "found); set `target.command` to the tarvick program on the host"},
        StartFailureCase{"configured_command_not_executable",
                         {"box", false, false, exited(126), "sh: 1: /opt/tarvick: Permission denied"},
                         "SSH target 'box' could not start `target.command` (sh: 1: /opt/tarvick: Permission denied); "
                         "set `target.command` to the tarvick program on the host"},
        // Once the host answered, its side had begun, whatever the status.
        StartFailureCase{"dropped_after_the_host_answered",
                         {"box", true, true, exited(255), "Connection to box closed by remote host."},
                         "the SSH preparation session on 'box' ended before it was ready (Connection to box closed by "
                         "remote host.)\n" +
                             kMayStillRun + std::string(kFailure)},
        StartFailureCase{"remote_program_failed",
                         {"box", true, false, exited(1), "error: tarvick@0.0.4 was not found in the package registry"},
                         "the SSH preparation session on 'box' ended before it was ready (error: tarvick@0.0.4 was "
                         "not found in the package registry)\n" +
                             kMayStillRun + std::string(kFailure)},
        StartFailureCase{"killed_after_the_deadline",
                         {"box", false, false, SIGKILL, ""},
                         "the SSH preparation session on 'box' ended before it was ready (ssh was killed by signal "
                         "9)\n" +
                             kMayStillRun + std::string(kFailure)},
        StartFailureCase{"status_unknown",
                         {"box", false, false, std::nullopt, ""},
                         "the SSH preparation session on 'box' ended before it was ready (ssh did not exit)\n" +
                             kMayStillRun + std::string(kFailure)}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tarvick::ssh::preparation::client
