// The SSH target session: the bootstrap frame, the description, and the
// retirement confirmation that breaks the session for good.

#include <gtest/gtest.h>

#include <string>

#include "common/build_version.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "failure_latch_poisoner.hpp"
#include "settings/target/validate.hpp"
#include "ssh/target/session.hpp"

namespace {

using namespace tarvick;
using tarvick::ssh::target::SshSession;

// The host is the only thing that varies. The workspace and writable roots must match the text in
// kHead, which the bootstrap cases compare against.
SshSession session_on(std::string host) {
  SshSession session;
  session.target.transport = settings::target::SshTransport{std::move(host)};
  session.target.workspace = "/srv/work";
  session.target.command = std::vector<std::string>{"/opt/tarvick"};
  session.writable_roots = {"/srv/cache", "/tmp/x"};
  return session;
}

/// The JSON of a frame after its 4-byte length, checked against the length.
std::string payload_of(const std::string& frame) {
  EXPECT_GE(frame.size(), 4u);
  std::uint32_t length = 0;
  // The length is big-endian: the bytes 00 00 01 2C give 300. The cast to unsigned char stops a
  // byte of 80 or more from being sign-extended and filling the upper bits.
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(frame[i]);
  EXPECT_EQ(length, frame.size() - 4);
  return frame.substr(4);
}

json::Object policy() {
  json::Object object;
  object.push_back({json::String::owned("network"), json::Value(true)});
  return object;
}

// The r_libs value has 11 bytes, which appear as the 11 numbers under Unix in the expected frame.
launch_protocol::ManagedR managed_r() { return {"/srv/lib", {"/srv/lib:/x"}, {"cli"}}; }
// The Python version constraints stay unset, so the expected frame has only packages under
// requirements.
python_records::ManagedPython managed_python() {
  python_records::ManagedPython python;
  python.python = "/srv/py/bin/python";
  python.requirements.packages = {"numpy"};
  return python;
}

// The part of the frame shared by all cases. It takes the build from kBuildVersion, so the
// expected text follows a version change by itself.
const std::string kHead =
    std::string(R"({"version":4,"build":")") + std::string(kBuildVersion) +
    R"(","workspace":"/srv/work","policy":{"network":true},"writable_roots":["/srv/cache","/tmp/x"],)";

TEST(SshBootstrap, EnvironmentFollowsTheDiscoveryAndTheProviderIsAlwaysNative) {
  struct Case {
    const char* name;
    bool discovered;
    bool with_environments;
    bool no_sandbox;
    std::string tail;
    bool dynamic_resolution = true;
  };
  const std::string discovery = R"({"managed":true,"selections":{"r_home":"/usr/lib/R","python":null}})";
  // Without a discovery the environment is null as a whole, even if R and Python were passed in.
  // With a discovery it is an object, and whichever of the two is missing becomes null inside it.
  const Case cases[] = {
      {"no discovery ignores the given environments", false, true, false,
       R"("no_sandbox":false,"provider":"native","environment":null})"},
      {"discovery without environments", true, false, true,
       R"("no_sandbox":true,"provider":"native","environment":{"discovery":)" + discovery +
           R"(,"r":null,"python":null}})"},
      {"discovery with both environments", true, true, false,
       R"("no_sandbox":false,"provider":"native","environment":{"discovery":)" + discovery +
           R"(,"r":{"library":"/srv/lib","r_libs":{"Unix":[47,115,114,118,47,108,105,98,58,47,120]},"requirements":["cli"]},)"
           R"("python":{"python":"/srv/py/bin/python","requirements":{"packages":["numpy"]}}}})"},
      // A session that does not resolve (turned off for the server, or no
      // resolver): the worker on the host must not ask for what it misses.
      {"discovery of a session without resolution", true, false, false,
       R"("no_sandbox":false,"provider":"native","environment":{"discovery":)"
       R"({"managed":false,"selections":{"r_home":"/usr/lib/R","python":null}},"r":null,"python":null}})",
       false},
  };
  for (const Case& c : cases) {
    SshSession session = session_on("build-box");
    // Managed is true whenever a discovery is set, so the false expected in the last case can only
    // come from the dynamic_resolution argument.
    if (c.discovered) session.discovery = launch_protocol::Discovery{true, {"/usr/lib/R", std::nullopt}};
    std::optional<launch_protocol::ManagedR> r;
    std::optional<python_records::ManagedPython> python;
    if (c.with_environments) {
      r = managed_r();
      python = managed_python();
    }
    auto frame = ssh::target::encode_bootstrap(session, policy(), c.no_sandbox, r, python, c.dynamic_resolution);
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
    EXPECT_EQ(payload_of(*frame), kHead + c.tail) << c.name;
  }
}

TEST(SshBootstrap, TooLargeABootstrapIsRefusedWithTheEncodersText) {
  SshSession session = session_on("h");
  // This one root is already 1048576 bytes, the whole limit, so the JSON around it pushes the
  // bootstrap over.
  session.writable_roots = {std::string(1048576, 'a')};
  auto frame = ssh::target::encode_bootstrap(session, policy(), false, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "cannot encode SSH bootstrap: target bootstrap exceeds 1 MiB");
}

TEST(SshTarget, DescriptionHasTheTransportBeforeTheWorkspace) {
  // A json::Object keeps its members in insertion order, so comparing the written text also checks
  // that the transport comes first.
  json::Object description = ssh::target::describe_target(session_on("user@build-box"));
  EXPECT_EQ(json::to_string(json::Value(std::move(description))),
            R"({"transport":{"kind":"ssh","host":"user@build-box"},"workspace":"/srv/work"})");
}

TEST(SshRetirement, AnUnconfirmedRetirementBreaksTheSessionOnceAndForAll) {
  SshSession session = session_on("build-box");
  launch_protocol::TargetRetirement confirmed;
  confirmed.store(true);
  ASSERT_TRUE(ssh::target::confirm_retirement(session, confirmed));
  ASSERT_TRUE(ssh::target::command_line(session, "ssh-launch"))
      << "a confirmed retirement leaves the session usable";

  // Nothing is stored in it: a retirement counts as unconfirmed until true has been stored.
  launch_protocol::TargetRetirement unconfirmed;
  const std::string recorded =
      "SSH target 'build-box' retirement is unconfirmed; this session cannot start a replacement";
  // The second round must fail with the same text as the first. The caller is told that the
  // retirement is unconfirmed, while the session records the different text that later commands
  // report.
  for (int round = 0; round < 2; ++round) {
    auto refused = ssh::target::confirm_retirement(session, unconfirmed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "remote retirement is unconfirmed (SSH exit is not a cleanup barrier)");
  }
  // Another text recorded later by the preparation side is not overwritten
  // by a retirement confirmation, and a confirmed one repairs nothing.
  ASSERT_TRUE(ssh::target::confirm_retirement(session, confirmed));
  // The confirmation just above succeeded, yet both subcommands are still refused. Success from
  // confirm_retirement() speaks for that one retirement and does not mean that the session can be
  // used.
  for (const char* subcommand : {"ssh-launch", "ssh-prepare"}) {
    auto command = ssh::target::command_line(session, subcommand);
    ASSERT_FALSE(command) << subcommand;
    EXPECT_EQ(command.error().message(), recorded);
  }
  // The text sits two layers deep, in a result that may be an error and in the value inside it,
  // hence the double dereference below.
  auto kept = session.state->text();
  ASSERT_TRUE(kept);
  EXPECT_EQ(**kept, recorded);
}

TEST(SshRetirement, AnEarlierRecordedFailureIsKept) {
  SshSession session = session_on("build-box");
  ASSERT_TRUE(session.state->record("earlier"));
  launch_protocol::TargetRetirement unconfirmed;
  // The retirement is still reported as failed; only the recorded text stays as it was, because
  // the first failure is the one that counts.
  ASSERT_FALSE(ssh::target::confirm_retirement(session, unconfirmed));
  auto kept = session.state->text();
  EXPECT_EQ(**kept, "earlier");
}

TEST(SshCommandLine, RefusesAfterAnUnconfirmedRetirement) {
  SshSession session = session_on("user@host");
  // Records the failure directly, without a retirement, to show that command_line() depends on the
  // session state alone and returns the recorded text word for word.
  ASSERT_TRUE(session.state->record(ssh::target::unconfirmed_retirement_message("user@host")).has_value());
  auto command = ssh::target::command_line(session, "ssh-launch");
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().message(),
            "SSH target 'user@host' retirement is unconfirmed; this session cannot start a replacement");
}

TEST(SshCommandLine, PoisonedLockIsReported) {
  SshSession session = session_on("user@host");
  // With a poisoned lock nobody can tell whether a failure was recorded. The command must
  // therefore be refused with an error of its own, not built as if the session were intact.
  FailureLatchPoisoner::poison(*session.state);
  auto command = ssh::target::command_line(session, "ssh-launch");
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().message(), "SSH session lock poisoned");
}

}  // namespace
