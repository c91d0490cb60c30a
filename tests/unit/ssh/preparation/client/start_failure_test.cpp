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

constexpr const char* kWorkspace = "/srv/work";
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
        StartFailureCase{"neither_tarvick_nor_uvx",
                         {"box", true, false, exited(127), "tarvick: 1: exec: uvx: not found", kWorkspace},
                         "SSH target 'box' has no `tarvick` on its search path and no `uvx` to fetch it (tarvick: 1: "
                         "exec: uvx: not found); set `target.command` to the tarvick program on the host, or install "
                         "`tarvick` or `uv` on the host"},
        StartFailureCase{"configured_command_missing",
                         {"box", false, false, exited(127), "sh: 1: /opt/tarvick/bin/tarvick: not found", kWorkspace},
                         "SSH target 'box' could not start `target.command` (sh: 1: /opt/tarvick/bin/tarvick: not "
                         "found); set `target.command` to the tarvick program on the host"},
        StartFailureCase{"configured_command_not_executable",
                         {"box", false, false, exited(126), "sh: 1: /opt/tarvick: Permission denied", kWorkspace},
                         "SSH target 'box' could not start `target.command` (sh: 1: /opt/tarvick: Permission denied); "
                         "set `target.command` to the tarvick program on the host"},
        // Once the host answered, its side had begun, whatever the status.
        StartFailureCase{"dropped_after_the_host_answered",
                         {"box", true, true, exited(255), "Connection to box closed by remote host.", kWorkspace},
                         "the SSH preparation session on 'box' ended before it was ready (Connection to box closed by "
                         "remote host.)\n" +
                             kMayStillRun + std::string(kFailure)},
        // ssh's words for a connection closed before the key exchange, which
        // it also uses for one closed later: the host had answered, so its
        // side had begun.
        StartFailureCase{"connection_closed_after_the_host_answered",
                         {"box", true, true, exited(255), "Connection closed by 127.0.0.1 port 2222", kWorkspace},
                         "the SSH preparation session on 'box' ended before it was ready (Connection closed by "
                         "127.0.0.1 port 2222)\n" +
                             kMayStillRun + std::string(kFailure)},
        StartFailureCase{
            "remote_program_failed",
            {"box", true, false, exited(1), "error: tarvick@0.0.4 was not found in the package registry", kWorkspace},
            "the SSH preparation session on 'box' ended before it was ready (error: tarvick@0.0.4 was "
            "not found in the package registry)\n" +
                kMayStillRun + std::string(kFailure)},
        StartFailureCase{"killed_after_the_deadline",
                         {"box", false, false, SIGKILL, "", kWorkspace},
                         "the SSH preparation session on 'box' ended before it was ready (ssh was killed by signal "
                         "9)\n" +
                             kMayStillRun + std::string(kFailure)},
        StartFailureCase{"status_unknown",
                         {"box", false, false, std::nullopt, "", kWorkspace},
                         "the SSH preparation session on 'box' ended before it was ready (ssh did not exit)\n" +
                             kMayStillRun + std::string(kFailure)}),
    [](const auto& param) { return std::string(param.param.name); });

// ssh exited with 255 before the host said anything. Its last line says
// whether a session was ever opened: these are OpenSSH's own words for the
// failures that open none (as this machine's ssh wrote them), so nothing ran
// on the host.
struct SshLineCase {
  const char* name;
  std::string line;
};

class NoSessionWasOpened : public ::testing::TestWithParam<SshLineCase> {};

TEST_P(NoSessionWasOpened, SaysTheTargetCannotBeReached) {
  const std::string& line = GetParam().line;
  EXPECT_EQ(explain_start_failure({"box", true, false, exited(255), line, kWorkspace}, kFailure),
            "cannot reach SSH target 'box' (" + line + ")" + kUnreachableAdvice);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NoSessionWasOpened,
    ::testing::Values(SshLineCase{"refused", "ssh: connect to host box port 22: Connection refused"},
                      SshLineCase{"timed_out", "ssh: connect to host box port 22: Connection timed out"},
                      SshLineCase{"unresolvable", "ssh: Could not resolve hostname box: Name or service not known"},
                      SshLineCase{"closed_before_the_key_exchange", "Connection closed by 127.0.0.1 port 2222"},
                      SshLineCase{"reset_before_the_key_exchange", "Connection reset by 127.0.0.1 port 2222"},
                      SshLineCase{"no_banner", "Connection to 127.0.0.1 port 2222 timed out"},
                      SshLineCase{"not_an_ssh_server", "banner exchange: Connection to 127.0.0.1 port 2222: invalid format"},
                      SshLineCase{"no_common_algorithm",
                                  "Unable to negotiate with 127.0.0.1 port 2222: no matching host key type found"},
                      SshLineCase{"unknown_host_key", "Host key verification failed."},
                      SshLineCase{"key_refused", "root@127.0.0.1: Permission denied (publickey)."},
                      SshLineCase{"bad_configuration", "/home/u/.ssh/config: terminating, 1 bad configuration options"}),
    [](const auto& param) { return std::string(param.param.name); });

// An exit 255 without such a line leaves open that the host program ran: a
// remote command killed by a signal ends ssh with 255 and no word, a
// connection lost during the session has words of its own, and the remote
// program may print anything. The retirement stays in doubt.
class ASessionMayHaveBeenOpened : public ::testing::TestWithParam<SshLineCase> {};

TEST_P(ASessionMayHaveBeenOpened, KeepsTheRetirementNote) {
  const std::string& line = GetParam().line;
  const std::string said = line.empty() ? "ssh exited with status 255" : line;
  EXPECT_EQ(explain_start_failure({"box", true, false, exited(255), line, kWorkspace}, kFailure),
            "the SSH preparation session on 'box' ended before it was ready (" + said + ")\n" + kMayStillRun +
                std::string(kFailure));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ASessionMayHaveBeenOpened,
    ::testing::Values(SshLineCase{"remote_command_killed_by_a_signal", ""},
                      SshLineCase{"lost_during_the_session", "Connection to box closed by remote host."},
                      SshLineCase{"broken_pipe_during_the_session", "client_loop: send disconnect: Broken pipe"},
                      SshLineCase{"the_remote_programs_own_words", "tarvick: cannot read the Open message"},
                      SshLineCase{"a_permission_line_of_the_remote_shell", "sh: 1: /opt/tarvick: Permission denied"}),
    [](const auto& param) { return std::string(param.param.name); });

// The host refuses its workspace before it starts anything. Only its words
// for this session's workspace, before it said anything else and passed on
// with its exit status 1 (the session ended in order), prove that nothing
// ran: then the text says only why. Anything else keeps the note.
struct WorkspaceRefusalCase {
  const char* name;
  StartEnd end;
  bool nothing_ran;
};

class HostRefusedItsWorkspace : public ::testing::TestWithParam<WorkspaceRefusalCase> {};

TEST_P(HostRefusedItsWorkspace, SaysOnlyWhyWhenNothingRan) {
  const WorkspaceRefusalCase& c = GetParam();
  const std::string ended = "the SSH preparation session on 'box' ended before it was ready (" + c.end.last_line + ")";
  EXPECT_EQ(explain_start_failure(c.end, kFailure),
            c.nothing_ran ? ended : ended + "\n" + kMayStillRun + std::string(kFailure));
}

const std::string kMissing =
    "cannot access remote target.workspace '/srv/work': No such file or directory (os error 2)";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRefusedItsWorkspace,
    ::testing::Values(
        WorkspaceRefusalCase{"missing", {"box", false, false, exited(1), kMissing, kWorkspace}, true},
        WorkspaceRefusalCase{"missing_behind_uvx", {"box", true, false, exited(1), kMissing, kWorkspace}, true},
        WorkspaceRefusalCase{
            "not_a_directory",
            {"box", false, false, exited(1), "remote target.workspace '/srv/work' is not a directory", kWorkspace},
            true},
        WorkspaceRefusalCase{"not_enterable",
                             {"box", false, false, exited(1),
                              "cannot enter remote target.workspace: Permission denied (os error 13)", kWorkspace},
                             true},
        WorkspaceRefusalCase{
            "not_absolute",
            {"box", false, false, exited(1), "target.workspace must be an absolute remote directory path", kWorkspace},
            true},
        WorkspaceRefusalCase{"another_workspace",
                             {"box", false, false, exited(1),
                              "cannot access remote target.workspace '/srv/other': No such file or directory (os "
                              "error 2)",
                              kWorkspace},
                             false},
        WorkspaceRefusalCase{"after_the_host_answered", {"box", false, true, exited(1), kMissing, kWorkspace}, false},
        WorkspaceRefusalCase{"connection_lost", {"box", false, false, exited(255), kMissing, kWorkspace}, false},
        WorkspaceRefusalCase{"another_exit_status", {"box", false, false, exited(2), kMissing, kWorkspace}, false},
        WorkspaceRefusalCase{"killed_by_a_signal", {"box", false, false, SIGKILL, kMissing, kWorkspace}, false},
        WorkspaceRefusalCase{"status_unknown", {"box", false, false, std::nullopt, kMissing, kWorkspace}, false}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tarvick::ssh::preparation::client
