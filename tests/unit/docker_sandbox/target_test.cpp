// The Docker Sandbox target as the server captures it: the `sbx` version
// check against stand-in programs named `sbx` first on PATH, the captured
// record's JSON form, and the target's description.

#include "docker_sandbox/target.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "docker_environment.hpp"
#include "scratch_directory.hpp"

namespace tarvick::docker_sandbox {
namespace {

using testing_support::ScopedEnvironment;
using testing_support::ScratchDirectory;

// Pinned by digest, so the reference is also the identity: the description test expects the same
// text under template and template_identity.
constexpr const char* kTemplate =
    "docker.io/docker/sandbox-templates@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Ends the errors of a check whose command could not run, failed or was cancelled. A wrong version
// or output that is not UTF-8 is reported without it.
constexpr const char* kInstallHint =
    "; install standalone sbx v0.42.1 and complete Docker login and policy setup before starting Tarvick; see "
    "docs/DOCKER_SANDBOX.md";

// Each call builds an equal value, so tests compare results against a fresh call. The transport is
// left at its default, which the JSON below shows as local.
settings::target::Target sandbox_target() {
  settings::target::DockerSandbox compute;
  compute.template_reference = kTemplate;
  compute.mounts = {settings::target::Mount{"/srv/stage", "/srv/stage", settings::target::MountAccess::ReadOnly},
                    settings::target::Mount{"/srv/work", "/srv/work", settings::target::MountAccess::ReadWrite}};
  settings::target::Target target;
  target.compute = compute;
  target.workspace = "/srv/work";
  target.command = std::vector<std::string>{"/srv/stage/bin/tarvick"};
  return target;
}

process::CancellationPipe sandbox_handle() {
  auto pipe = process::new_cancellation_pipe("Docker Sandbox");
  EXPECT_TRUE(pipe);
  return std::move(*pipe);
}

/// A directory holding an `sbx` with `body` as its shell script (none when
/// `body` is null), put alone before the system's directories on PATH.
class StandInSbx {
 public:
  explicit StandInSbx(const char* body) : env_({"PATH"}) {
    if (body != nullptr) {
      std::filesystem::path program = root() / "sbx";
      // The temporary stream is destroyed at the end of this statement, which closes the file. The
      // script is thus complete on disk before it is made executable and run.
      std::ofstream(program) << "#!/bin/sh\n" << body;
      ::chmod(program.c_str(), 0755);
    }
    // Replaces PATH instead of extending it, so an sbx installed in some other directory of the
    // caller's PATH cannot answer in the "missing" case.
    env_.set("PATH", scratch_.path() + ":/usr/bin:/bin");
  }

 private:
  std::filesystem::path root() const { return scratch_.path(); }
  ScratchDirectory scratch_;
  ScopedEnvironment env_;
};

// The version is matched on the raw output, which must begin with the supported release followed
// by a blank. Trimming comes after that and affects what is stored or reported.
TEST(SbxVersion, AcceptsOnlyTheSupportedRelease) {
  struct Case {
    const char* name;
    const char* script;    // null: no sbx on PATH
    std::string expected;  // the captured version, or the error
    // Tells how to read expected: as the version when true, as the full error message when false.
    bool ok;
  };
  // The stand-in answers only the argument vector the check must use.
  const Case cases[] = {
      {"build_note", "[ \"$*\" = version ] || exit 9\nprintf 'sbx version: v0.42.1 (build 1f2e3d)\\n'\n",
       "sbx version: v0.42.1 (build 1f2e3d)", true},
      {"prefix_then_blanks", "printf 'sbx version: v0.42.1 \\n\\n'\n", "sbx version: v0.42.1", true},
      {"later_release", "printf 'sbx version: v0.42.10 (build 9)\\n'\n",
       "Docker Sandbox requires supported sbx v0.42.1; received sbx version: v0.42.10 (build 9)", false},
      {"earlier_release", "printf 'sbx version: v0.41.0 (build 9)\\n'\n",
       "Docker Sandbox requires supported sbx v0.42.1; received sbx version: v0.41.0 (build 9)", false},
      {"no_trailing_blank", "printf 'sbx version: v0.42.1'\n",
       "Docker Sandbox requires supported sbx v0.42.1; received sbx version: v0.42.1", false},
      {"no_trailing_blank_newline", "printf 'sbx version: v0.42.1\\n'\n",
       "Docker Sandbox requires supported sbx v0.42.1; received sbx version: v0.42.1", false},
      {"leading_blank", "printf ' sbx version: v0.42.1 x\\n'\n",
       "Docker Sandbox requires supported sbx v0.42.1; received sbx version: v0.42.1 x", false},
      {"empty", "exit 0\n", "Docker Sandbox requires supported sbx v0.42.1; received ", false},
      {"not_utf8", "printf 'sbx version: v0.42.1 \\377\\n'\n", "stream did not contain valid UTF-8", false},
      // Standard error is not captured: the failure names what standard output held.
      {"failing", "echo 'not logged in' >&2\nprintf 'boom'\nexit 3\n",
       std::string("Docker Sandbox command failed with exit status: 3: boom") + kInstallHint, false},
      {"failing_silent", "exit 3\n", std::string("Docker Sandbox command failed with exit status: 3") + kInstallHint,
       false},
      {"missing", nullptr,
       std::string("cannot execute Docker Sandbox command: No such file or directory (os error 2)") + kInstallHint,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and PATH for each row, so a script from an earlier row cannot answer for the
    // missing one.
    StandInSbx sbx(c.script);
    auto captured = check_sbx_version(sandbox_target(), sandbox_handle());
    if (c.ok) {
      ASSERT_TRUE(captured) << captured.error().message();
      EXPECT_EQ(captured->version, c.expected);
      // The check adds the version and passes the target through unchanged.
      EXPECT_EQ(captured->target, sandbox_target());
    } else {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error().message(), c.expected);
    }
  }
}

TEST(SbxVersion, CancelledHandleRunsNothing) {
  // A directory of its own, apart from the one on PATH, where the script would leave a file if it
  // ever started.
  ScratchDirectory marker;
  // The script prints a version that would be accepted, so ignoring the cancellation would make
  // the check succeed and the test fail.
  std::string script =
      "touch '" + (std::filesystem::path(marker.path()) / "ran").string() + "'\nprintf 'sbx version: v0.42.1 x\\n'\n";
  StandInSbx sbx(script.c_str());
  auto handle = sandbox_handle();
  process::cancel(handle);
  auto captured = check_sbx_version(sandbox_target(), handle);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(), std::string("Docker Sandbox setup cancelled") + kInstallHint);
  // The error alone could also come from a command that was started and then stopped. The absent
  // file shows that it was never run.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(marker.path()) / "ran"));
}

// The JSON text of sandbox_target(), so the two must change together. Key order matters to the
// writing test, which compares text, and not to the reading test.
const std::string kTargetJson =
    std::string(R"({"transport":{"kind":"local"},"compute":{"kind":"docker_sandbox","template":")") + kTemplate +
    R"(","mounts":[{"source":"/srv/stage","target":"/srv/stage","access":"read_only"},)"
    R"({"source":"/srv/work","target":"/srv/work","access":"read_write"}]},"workspace":"/srv/work",)"
    R"("command":["/srv/stage/bin/tarvick"]})";

TEST(SandboxCaptured, WrittenAsTargetThenVersion) {
  Captured captured{sandbox_target(), "sbx version: v0.42.1 build-1"};
  // Text is compared, not parsed values, so this fixes the key order and the absence of spaces.
  EXPECT_EQ(json::record_to_string(captured),
            R"({"target":)" + kTargetJson + R"(,"version":"sbx version: v0.42.1 build-1"})");
}

TEST(SandboxCaptured, ReadingRules) {
  const std::string version = R"("sbx version: v0.42.1 build-1")";
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // Fields may come in either order, or by position in an array as target then version. A repeated
  // field is an error even when both values are the same, as in the row with two targets. When
  // both fields are absent the first declared one, target, is reported.
  const Case cases[] = {
      {R"({"target":)" + kTargetJson + R"(,"version":)" + version + "}", ""},
      {R"({"version":)" + version + R"(,"target":)" + kTargetJson + "}", ""},
      {"[" + kTargetJson + "," + version + "]", ""},
      // Keys the record does not declare are skipped, wherever they stand.
      {R"({"cli":{"x":1},"target":)" + kTargetJson + R"(,"version":)" + version + R"(,"extra":[1]})", ""},
      {R"({"version":)" + version + "}", "missing field `target`"},
      {R"({"target":)" + kTargetJson + "}", "missing field `version`"},
      {"{}", "missing field `target`"},
      {R"({"target":)" + kTargetJson + R"(,"version":)" + version + R"(,"version":"x"})", "duplicate field `version`"},
      {R"({"target":)" + kTargetJson + R"(,"target":)" + kTargetJson + R"(,"version":)" + version + "}",
       "duplicate field `target`"},
      {R"({"target":)" + kTargetJson + R"(,"version":1})", "invalid type: integer `1`, expected a string"},
      {R"("captured")", "invalid type: string \"captured\", expected struct Captured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = json::read_record_text<Captured>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      // The accepted forms must all read to this one value, so neither key order nor skipped keys
      // leave a trace.
      EXPECT_EQ(*read, (Captured{sandbox_target(), "sbx version: v0.42.1 build-1"}));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(SandboxDescription, KeysInTheirOrder) {
  auto described = describe_target(Captured{sandbox_target(), "sbx version: v0.42.1 build-1"});
  ASSERT_TRUE(described) << described.error().message();
  // The description is arranged differently from the captured record: workspace stands before
  // compute, the version moves into compute as cli_version, and the command is left out.
  EXPECT_EQ(
      json::to_string(*described),
      std::string(R"({"transport":{"kind":"local"},"workspace":"/srv/work","compute":{"kind":"docker_sandbox",)") +
          R"("template":")" + kTemplate + R"(","template_identity":")" + kTemplate +
          R"(","mounts":[{"source":"/srv/stage","target":"/srv/stage","access":"read_only"},)"
          R"({"source":"/srv/work","target":"/srv/work","access":"read_write"}],)"
          R"("cli_version":"sbx version: v0.42.1 build-1"}})");
}

TEST(SandboxDescription, MountThatCannotBeWritten) {
  settings::target::Target target = sandbox_target();
  // The byte 0xff cannot occur in UTF-8, so the path has no exact JSON form. The description must
  // fail as a whole and not replace the byte or drop the mount.
  std::get<settings::target::DockerSandbox>(target.compute).mounts[0].source = "/srv/\xff";
  auto described = describe_target(Captured{target, "v"});
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tarvick::docker_sandbox
