// Target validation, the ssh command line and the Docker and
// Docker Sandbox checks it relies on.

#include <gtest/gtest.h>

#include <unistd.h>
#include "common/build_version.hpp"

#include <climits>
#include <stdexcept>
#include <string>

#include "common/io_error.hpp"
#include "common/json/reader.hpp"
#include "common/poison.hpp"
#include "config/document.hpp"
#include "docker/target_paths.hpp"
#include "docker_sandbox/checks.hpp"
#include "scratch_directory.hpp"
#include "settings/target/docker_sandbox_compute.hpp"
#include "settings/target/read.hpp"
#include "settings/target/validate.hpp"
#include "settings/target/write.hpp"

namespace tarvick::settings::target {
namespace {

using testing_support::ScratchDirectory;

// Exactly 64 hexadecimal digits, the length a sha256 reference must have. The rows that expect a
// sandbox template to be accepted depend on this length; the template test further down also takes
// its lower half to build a digest of mixed case.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the input for the validation rows. Parse and read errors are thrown, not returned, so a
// row whose YAML is broken fails the test outright and cannot pass for a validation refusal. The
// YAML must contain a target key, because the result of find is dereferenced without a check.
Target target_from(const std::string& yaml) {
  auto tree = config::parse_document(yaml);
  if (!tree) throw std::runtime_error(tree.error().message());
  // Points into tree, so tree has to stay alive until read_target_value has finished.
  const json::Value* value = tree->find("target");
  auto target = read_target_value(*value, "target");
  if (!target) throw std::runtime_error(target.error().message());
  return *target;
}

// The strings are owned here, unlike in the struct of the same name in read_test.cpp, because
// several rows are put together at run time from kDigest or kSshDefault. The unnamed namespace
// keeps the two structs apart.
struct Case {
  const char* name;
  std::string yaml;      // a project file with a target
  std::string expected;  // the validated target as JSON ("{cwd}" stands for the current directory), or the error
  bool error = false;
};

class Validate : public ::testing::TestWithParam<Case> {};

// Validation both checks and completes a target. It returns only success or an error and puts
// default commands and absolute paths into the target passed to it, so the test serializes that
// same object afterwards.
TEST_P(Validate, Validates) {
  const Case& c = GetParam();
  // Set up before getcwd is called, so that the directory put into the expected text is the one in
  // force when validate_target resolves relative paths.
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  char buffer[PATH_MAX];
  std::string cwd = ::getcwd(buffer, sizeof buffer);
  Target target = target_from(c.yaml);
  // The qualifier target:: finds the namespace although a local variable has the same name,
  // because lookup of a name before :: ignores variables.
  auto valid = target::validate_target(target);
  if (c.error) {
    ASSERT_FALSE(valid.has_value()) << c.name;
    EXPECT_EQ(valid.error().message(), c.expected);
    return;
  }
  ASSERT_TRUE(valid.has_value()) << valid.error().message();
  std::string expected = c.expected;
  // Replaces the placeholders one at a time, searching from the start again after each
  // replacement; 5 is the length of "{cwd}". A row can hold several, as
  // relative_paths_made_absolute does with three. The loop ends when find returns npos, which
  // relies on the directory name not containing the placeholder itself.
  for (std::size_t at; (at = expected.find("{cwd}")) != std::string::npos;) expected.replace(at, 5, cwd);
  EXPECT_EQ(*target_to_json(target), expected);
}

// Expected when either field is set on a target with local transport and host compute. An empty
// workspace counts as unset, as the local_host row shows.
const std::string kLocalHost =
    "local host targets use the launch directory and built-in command; target.workspace and target.command require "
    "SSH or Docker";
// Covers a missing, a relative and a NUL-containing workspace; the rows that use it are all Docker
// targets.
const std::string kWorkspace = "target.workspace must be an absolute remote directory path";
// Covers an empty list, an empty first word and a NUL in a later word. An empty word after the
// first is accepted, as in [tarvick, ''].
const std::string kCommand = "target.command must be a nonempty argv with a nonempty executable and no NUL bytes";
// The uvx fallback runs exactly this build: a version bump changes the pin.
const std::string kSshDefault =
    R"(["sh","-c","if command -v tarvick >/dev/null 2>&1; then exec tarvick \"$@\"; else exec uvx tarvick@)" +
    std::string(tarvick::kBuildVersion) + R"( \"$@\"; fi","tarvick"])";

// Several rows break two rules at once and so fix the order of the checks.
// docker_without_workspace also lacks an image, yet the workspace is reported; ssh_docker lacks
// one too, yet the transport pairing is reported. Relative paths are only prefixed with the
// current directory, not normalized: "." becomes "{cwd}/." and "d/../Dockerfile" keeps its "..".
// For the NUL rows, \\0 in C++ reaches YAML as \0, which a double-quoted scalar turns into a NUL
// character.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    ::testing::Values(
        Case{"local_host", "target: {workspace: ''}\n",
             R"({"transport":{"kind":"local"},"compute":{"kind":"host"},"workspace":"","command":null})"},
        Case{"local_host_workspace", "target: {workspace: /w}\n", kLocalHost, true},
        Case{"local_host_command", "target: {command: [x]}\n", kLocalHost, true},
        Case{"docker_without_workspace", "target: {compute: {kind: docker}}\n", kWorkspace, true},
        Case{"relative_workspace", "target: {workspace: relative/dir, compute: {kind: docker, image: i}}\n", kWorkspace,
             true},
        Case{"nul_workspace", "target: {workspace: \"/w\\0x\", compute: {kind: docker, image: i}}\n", kWorkspace, true},
        Case{"ssh_empty_host", "target: {workspace: /w, transport: {kind: ssh, host: ''}}\n",
             "target.transport.host must be a nonempty SSH destination", true},
        Case{"ssh_docker_sandbox",
             std::string("target: {workspace: /w, transport: {kind: ssh, host: h}, compute: {kind: docker_sandbox, "
                         "template: t}}\n"),
             "docker_sandbox requires local transport; SSH Sandbox targets are not supported", true},
        Case{"ssh_docker", "target: {workspace: /w, transport: {kind: ssh, host: h}, compute: {kind: docker}}\n",
             "SSH plus Docker is not supported; Docker requires local transport", true},
        Case{"ssh_default_command", "target: {workspace: /w, transport: {kind: ssh, host: h}}\n",
             R"({"transport":{"kind":"ssh","host":"h"},"compute":{"kind":"host"},"workspace":"/w","command":)" +
                 kSshDefault + "}"},
        Case{
            "docker_default_command", "target: {workspace: /w, compute: {kind: docker, image: i}}\n",
            R"({"transport":{"kind":"local"},"compute":{"kind":"docker","image":"i","build":null,"pull":null,"mounts":[],"user":null},"workspace":"/w","command":["tarvick"]})"},
        Case{"empty_first_word", "target: {workspace: /w, transport: {kind: ssh, host: h}, command: ['', x]}\n",
             kCommand, true},
        Case{"empty_command", "target: {workspace: /w, transport: {kind: ssh, host: h}, command: []}\n", kCommand,
             true},
        Case{"nul_in_word", "target: {workspace: /w, transport: {kind: ssh, host: h}, command: [a, \"b\\0\"]}\n",
             kCommand, true},
        Case{
            "empty_later_word", "target: {workspace: /w, transport: {kind: ssh, host: h}, command: [tarvick, '']}\n",
            R"({"transport":{"kind":"ssh","host":"h"},"compute":{"kind":"host"},"workspace":"/w","command":["tarvick",""]})"},
        Case{"image_and_build",
             "target: {workspace: /w, compute: {kind: docker, image: i, build: {context: c, dockerfile: d}}}\n",
             "target.compute.image and build are mutually exclusive", true},
        Case{"empty_image", "target: {workspace: /w, compute: {kind: docker, image: ''}}\n",
             "target.compute.image must be nonempty and contain no NUL bytes", true},
        Case{"neither_image_nor_build", "target: {workspace: /w, compute: {kind: docker, pull: always}}\n",
             "target.compute requires image or build", true},
        Case{"build_with_pull",
             "target: {workspace: /w, compute: {kind: docker, pull: never, build: {context: c, dockerfile: d}}}\n",
             "target.compute.pull requires image, not build", true},
        Case{
            "image_with_pull", "target: {workspace: /w, compute: {kind: docker, image: i, pull: always}}\n",
            R"({"transport":{"kind":"local"},"compute":{"kind":"docker","image":"i","build":null,"pull":"always","mounts":[],"user":null},"workspace":"/w","command":["tarvick"]})"},
        Case{"empty_user", "target: {workspace: /w, compute: {kind: docker, image: i, user: ''}}\n",
             "target.compute.user must be nonempty and contain no NUL bytes", true},
        Case{
            "relative_paths_made_absolute",
            "target: {workspace: /w, compute: {kind: docker, build: {context: ., dockerfile: d/../Dockerfile}, "
            "mounts: [{source: data/in, target: /in}, {source: /abs, target: /x}]}}\n",
            R"({"transport":{"kind":"local"},"compute":{"kind":"docker","image":null,"build":{"context":"{cwd}/.","dockerfile":"{cwd}/d/../Dockerfile"},"pull":null,"mounts":[{"source":"{cwd}/data/in","target":"/in","access":"read_only"},{"source":"/abs","target":"/x","access":"read_only"}],"user":null},"workspace":"/w","command":["tarvick"]})"},
        Case{"relative_mount_target",
             "target: {workspace: /w, compute: {kind: docker, image: i, mounts: [{source: a, target: in}]}}\n",
             "target.compute.mounts.target must be an absolute container path", true},
        Case{"empty_mount_source",
             "target: {workspace: /w, compute: {kind: docker, image: i, mounts: [{source: '', target: /in}]}}\n",
             "target paths must be nonempty and contain no NUL bytes", true},
        Case{"sandbox_template", "target: {workspace: /w, compute: {kind: docker_sandbox, template: 'repo:tag'}}\n",
             "Docker Sandbox target.compute.template requires a digest-qualified registry reference "
             "(registry/repository@sha256:<64 hex digits>); sbx local template listings do not supply an immutable "
             "full identity",
             true},
        // sbx exec puts no "--" before the command, so no word of it may look like an option of its own.
        Case{"sandbox_command_option",
             std::string("target: {workspace: /w, command: [tarvick, --workdir=/etc], compute: {kind: docker_sandbox, "
                         "template: 'reg/repo@sha256:") + kDigest + "'}}\n",
             "Docker Sandbox target.command words must not begin with '-': sbx exec would read them as its own "
             "options",
             true},
        Case{"sandbox_command_program_option",
             std::string("target: {workspace: /w, command: [-i], compute: {kind: docker_sandbox, "
                         "template: 'reg/repo@sha256:") + kDigest + "'}}\n",
             "Docker Sandbox target.command words must not begin with '-': sbx exec would read them as its own "
             "options",
             true},
        Case{"sandbox_command_words",
             std::string("target: {workspace: /w, command: [/opt/t/bin/tarvick, a-b], compute: {kind: "
                         "docker_sandbox, template: 'reg/repo@sha256:") + kDigest + "'}}\n",
             std::string(R"({"transport":{"kind":"local"},"compute":{"kind":"docker_sandbox","template":"reg/repo@sha256:)") +
                 kDigest + R"(","mounts":[]},"workspace":"/w","command":["/opt/t/bin/tarvick","a-b"]})"},
        // A Docker container's command follows "--", so option-like words stay allowed there.
        Case{"docker_command_option",
             "target: {workspace: /w, command: [sh, -c, x], compute: {kind: docker, image: i}}\n",
             R"({"transport":{"kind":"local"},"compute":{"kind":"docker","image":"i","build":null,"pull":null,"mounts":[],"user":null},"workspace":"/w","command":["sh","-c","x"]})"}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- the ssh command line

Target ssh_target(std::vector<std::string> command) {
  // Compute is not touched, so it keeps the default, host; SSH combined with Docker or Docker
  // Sandbox would be refused by validation.
  Target target;
  target.transport = SshTransport{"user@host"};
  target.workspace = "/w";
  // The command is present even when the list is empty. Tests that need it unset must call reset()
  // afterwards, since validation fills in a default for an unset command but refuses an empty one.
  target.command = std::move(command);
  return target;
}

// Checks the complete argument list. The target is not validated first, so the words seen here are
// the ones handed in, followed by the subcommand.
TEST(SshCommand, QuotesEveryWordOfTheRemoteLine) {
  target::Command command = target::ssh_command(ssh_target({"tarvick", "it's"}), "ssh-prepare");
  EXPECT_EQ(command.program, "ssh");
  // The order matters: "--" ends ssh's own options, so the destination after it cannot be read as
  // one. BatchMode prevents prompts that nobody could answer, and strict host key checking refuses
  // unknown hosts. The remote command is one argument, because ssh passes a single line to the
  // remote shell, which splits it again; hence the quotes around each word. An apostrophe closes
  // the quotes, is escaped and reopens them, so it's becomes 'it'\''s'.
  std::vector<std::string> expected = {"-T",
                                       "-a",
                                       "-o",
                                       "BatchMode=yes",
                                       "-o",
                                       "StrictHostKeyChecking=yes",
                                       "-o",
                                       "ConnectTimeout=10",
                                       "-o",
                                       "ControlMaster=no",
                                       "-o",
                                       "ControlPersist=no",
                                       "-o",
                                       "ClearAllForwardings=yes",
                                       "-o",
                                       "PermitLocalCommand=no",
                                       "--",
                                       "user@host",
                                       "'tarvick' 'it'\\''s' 'ssh-prepare'"};
  EXPECT_EQ(command.arguments, expected);
}

// Follows the default command from validation to the remote line, where the script passes through
// an additional level of shell quoting.
TEST(SshCommand, DefaultCommandIsPinnedToThisBuild) {
  Target target = ssh_target({});
  // ssh_target({}) leaves an empty list, which validation would refuse; unsetting it asks for the
  // default.
  target.command.reset();
  // Must come before ssh_command: validation is what stores the default command in the target, and
  // command_of throws when there is none.
  ASSERT_TRUE(target::validate_target(target).has_value());
  target::Command command = target::ssh_command(target, "ssh-launch");
  // The last argument is the remote line. The single quotes keep the remote login shell from
  // expanding "$@", so that is left to the inner sh. There the word 'tarvick' after the script
  // becomes $0, and 'ssh-launch' becomes the first argument, which "$@" passes on to the program.
  // The version is spelled out here, so the text holds only while kBuildVersion is 0.0.4.
  EXPECT_EQ(command.arguments.back(),
            "'sh' '-c' 'if command -v tarvick >/dev/null 2>&1; then exec tarvick \"$@\"; else exec uvx "
            "tarvick@0.0.4 \"$@\"; fi' 'tarvick' 'ssh-launch'");
}

// Both calls break a precondition that validated SSH targets meet, and they report it by throwing
// InvariantViolation instead of returning an error value.
TEST(SshCommand, BrokenInvariantsEndTheThread) {
  Target target = ssh_target({});
  target.command.reset();
  try {
    (void)target::command_of(target);
    // Reached only when command_of returns normally; without this line, a missing exception would
    // let the test pass.
    ADD_FAILURE() << "no invariant violation";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "target command captured");
  }
  // A default target has local transport. It is given a command so that the transport is the only
  // thing wrong with it, and the message expected below is about the SSH host.
  Target local;
  local.command = std::vector<std::string>{"tarvick"};
  try {
    (void)target::ssh_command(local, "ssh-launch");
    ADD_FAILURE() << "no invariant violation";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: only SSH sessions select an SSH host");
  }
}

// ---- Docker paths

TEST(DockerPaths, Normalize) {
  // The path is a std::string because one row contains a NUL, which a plain C string would cut
  // short.
  struct PathCase {
    std::string path;
    std::string expected;
  };
  // Joining is purely textual: "./x/../y" becomes "/srv/./x/../y", and an absolute path keeps its
  // doubled and trailing slashes. Docker Sandbox sources, tested further down, are resolved
  // instead.
  const PathCase cases[] = {
      {"data/in", "/srv/data/in"},
      {"./x/../y", "/srv/./x/../y"},
      {"/abs//p/", "/abs//p/"},
      {"", "target paths must be nonempty and contain no NUL bytes"},
      {std::string("a\0b", 3), "target paths must be nonempty and contain no NUL bytes"},
      {"a\xff", "target paths must be UTF-8"},
  };
  for (const PathCase& c : cases) {
    // normalize_target_path rewrites its argument, so it works on a copy; the row is const and is
    // still needed for the failure message.
    std::string path = c.path;
    auto r = docker::normalize_target_path("/srv", path);
    // On success the rewritten path is compared, on failure the error text, which lets one column
    // describe both outcomes.
    EXPECT_EQ(r ? path : r.error().message(), c.expected) << c.path;
  }
  // Fixes the text for an operating system error: the system's message followed by the number,
  // which is 2 for ENOENT on Linux.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// ---- Docker Sandbox checks

TEST(DockerSandboxTemplate, NeedsADigestQualifiedReference) {
  // A flag is enough as the expected result, because the refused references all share one message.
  struct TemplateCase {
    std::string reference;
    bool ok;
  };
  // The same 64 digits as kDigest in upper case. Dropping the first with substr(1) gives 63 and
  // appending one gives 65, the two lengths just outside the accepted one.
  std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // Where a row adds a foreign character to 63 digits, the total is 64 again, so the refusal must
  // come from the character and not from the length. The row with a NUL in the name passes the
  // length 17 explicitly, since constructing from a plain literal would stop after "reg/re" and
  // the test would then see a different reference.
  const TemplateCase cases[] = {
      {"registry.example/repo@sha256:" + upper, true},
      {std::string("reg/repo@sha256:") + kDigest, true},
      {"reg/repo@sha256:" + upper.substr(1), false},
      {"reg/repo@sha256:" + upper + "0", false},
      {"reg/repo:tag", false},
      {"repo@sha256:" + upper, false},
      {"reg/re po@sha256:" + upper, false},
      {"reg/re\u3000po@sha256:" + upper, false},
      {"@sha256:" + upper, false},
      {"reg/repo@sha256:" + upper.substr(1) + "g", false},
      // Either case of the hexadecimal digits, mixed too.
      {"reg/repo@sha256:" + upper.substr(0, 32) + std::string(kDigest).substr(32), true},
      // A tag beside the digest is the name part's business; a tag instead of it is refused.
      {"reg/repo:1.0@sha256:" + upper, true},
      {"reg/repo:1.0", false},
      {"reg/repo@sha256:", false},
      {"reg/repo@sha512:" + upper, false},
      {"reg/repo@sha256:" + upper + "@sha256:" + upper, false},
      // Any White_Space character in the name: a tab, a no-break space (U+00A0), U+2028.
      {"reg/re\tpo@sha256:" + upper, false},
      {"reg/re\u00a0po@sha256:" + upper, false},
      {"reg/re\u2028po@sha256:" + upper, false},
      {"reg/repo @sha256:" + upper, false},
      // Blanks around the digest make it other than 64 digits.
      {"reg/repo@sha256:" + upper + " ", false},
      {"reg/repo@sha256: " + upper.substr(1), false},
      // A NUL anywhere: in the name (not a white-space character) or after the digest.
      {std::string("reg/re\0po@sha256:", 17) + upper, false},
      {"reg/repo@sha256:" + upper.substr(1) + std::string(1, '\0'), false},
  };
  const std::string refusal =
      "Docker Sandbox target.compute.template requires a digest-qualified registry reference "
      "(registry/repository@sha256:<64 hex digits>); sbx local template listings do not supply an immutable full "
      "identity";
  for (const TemplateCase& c : cases) {
    // An empty mount list leaves the template as the only possible reason for a refusal.
    DockerSandbox compute{c.reference, {}};
    auto r = validate_docker_sandbox_compute(compute);
    // Success is represented by an empty string on both sides, so an unexpected refusal shows its
    // text in the failure output.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.ok ? std::string() : refusal) << c.reference;
  }
}

// Source and target must name the same path. The source is made absolute and resolved lexically,
// then the target is compared with the result, and the resolved source is stored back in the
// mount.
TEST(DockerSandboxMounts, ShareTheSameAbsolutePath) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  char buffer[PATH_MAX];
  std::string cwd = ::getcwd(buffer, sizeof buffer);
  // Expected when the source itself is acceptable but the target is a different path.
  const std::string remap =
      "Docker Sandbox shares use the same absolute path on host and guest; mounts[].target must equal the resolved "
      "source (remapping is unsupported)";
  // Also the answer to an empty source, which is refused here and not resolved to the current
  // directory.
  const std::string colon =
      "Docker Sandbox shared sources must be nonempty and contain neither NUL nor ':' (reserved for :ro)";
  struct MountCase {
    std::string source;
    std::string target;
    std::string expected;  // the resolved source, or the error
  };
  // The two sides are treated differently. A source loses "." and ".." parts, and going above the
  // root stays at "/", so "/srv/../../.." resolves to "/". A target only has doubled and trailing
  // separators ignored: "/srv//data//" matches "/srv/data", but "/srv/a/../b" does not match the
  // resolved "/srv/b". The source's characters are checked before the comparison, which is why
  // "a\xff" with the target "/x" gets the UTF-8 message and not the one about remapping.
  const MountCase cases[] = {
      {"data", cwd + "/data", cwd + "/data"},
      {"/srv/a/../b", "/srv/b", "/srv/b"},
      {"/srv//data/.", "/srv/data/", "/srv/data"},
      {"/srv/data", "/srv/other", remap},
      {"/srv/data:ro", "/srv/data:ro", colon},
      {"", "/x", colon},
      {"a\xff", "/x", "Docker Sandbox shared paths must be UTF-8"},
      // Relative sources with "..", resolved lexically against the current directory.
      {"sub/../data", cwd + "/data", cwd + "/data"},
      {"./data/", cwd + "/data", cwd + "/data"},
      {"/srv/../../..", "/", "/"},
      {"/srv/a/b/../../c", "/srv/c", "/srv/c"},
      // ".." is not resolved in the target: it must name the resolved source as it is.
      {"/srv/a/../b", "/srv/a/../b", remap},
      // A trailing separator in the source or the target does not matter.
      {"/srv/data/", "/srv/data", "/srv/data"},
      {"/srv/data", "/srv//data//", "/srv/data"},
      // ":ro" belongs to the sbx mount syntax, so any colon is refused; so is a NUL.
      {"data:ro", cwd + "/data", colon},
      {"/srv/a:b", "/srv/a:b", colon},
      {std::string("/srv/a\0b", 8), "/srv/a", colon},
  };
  for (const MountCase& c : cases) {
    // The template is valid so that the mount alone decides the result. The object is not const,
    // because validation writes the resolved source into it.
    DockerSandbox compute{std::string("reg/repo@sha256:") + kDigest, {Mount{c.source, c.target}}};
    auto r = validate_docker_sandbox_compute(compute);
    EXPECT_EQ(r ? compute.mounts[0].source : r.error().message(), c.expected) << c.source;
  }
}

// Checks which sandbox settings can be combined with Docker Sandbox compute. The environment and
// its inheritance flag are accepted once their types and contents are valid; keys such as network
// and filesystem are refused by name.
TEST(DockerSandboxProvider, AllowsOnlyAWorkloadEnvironment) {
  // Shared ending of the refusals that name an unsupported option; the rows put the option's name
  // in front of it.
  const std::string unsupported_tail =
      "; use Docker Sandbox policy and target.compute.mounts shared-path configuration";
  // One message for a bad name and for a bad value, so the rows cannot tell which of the two was
  // at fault. An empty value is allowed, an empty name is not.
  const std::string names =
      "Docker Sandbox environment names must be nonempty and contain neither '=' nor NUL; values must contain no NUL";
  // The two flags are separate from the settings text because extends and --writable-root reach
  // check_provider_options as arguments of their own, not as keys of the sandbox object.
  struct ProviderCase {
    const char* settings;
    bool extends;
    bool roots;
    std::string expected;  // empty for success
  };
  const ProviderCase cases[] = {
      {R"({"environment":{"A":"1"},"inherit_environment":false})", false, false, ""},
      {R"({"environment":{"A":""}})", false, false, ""},
      {R"({"network":1})", false, false,
       "Docker Sandbox compute provider does not support sandbox.network" + unsupported_tail},
      {R"({"network":1})", true, true, "Docker Sandbox compute provider does not support extends" + unsupported_tail},
      {R"({"network":1})", false, true,
       "Docker Sandbox compute provider does not support --writable-root" + unsupported_tail},
      {R"({"environment":[]})", false, false,
       "invalid Docker Sandbox workload environment: invalid type: sequence, expected a map"},
      {R"({"environment":{"A":1}})", false, false,
       "invalid Docker Sandbox workload environment: invalid type: integer `1`, expected a string"},
      {R"({"inherit_environment":"yes"})", false, false,
       "invalid Docker Sandbox workload environment: invalid type: string \"yes\", expected a boolean"},
      {R"({"environment":{"A=B":"1"}})", false, false, names},
      {R"({"environment":{"":"1"}})", false, false, names},
      {R"({"environment":{"A":"x\u0000"}})", false, false, names},
      {R"({"environment":{"A\u0000":"x"}})", false, false, names},
      // The first key that is not allowed, in the object's order.
      {R"({"environment":{},"network":1,"filesystem":{}})", false, false,
       "Docker Sandbox compute provider does not support sandbox.network" + unsupported_tail},
      {R"({"filesystem":{},"network":1})", false, false,
       "Docker Sandbox compute provider does not support sandbox.filesystem" + unsupported_tail},
      // extends before writable roots, writable roots before any key.
      {R"({})", true, true, "Docker Sandbox compute provider does not support extends" + unsupported_tail},
      {R"({"provider":"compute"})", false, true,
       "Docker Sandbox compute provider does not support --writable-root" + unsupported_tail},
      // A variable checked after every unknown key: the key is reported first.
      {R"({"environment":{"=":"1"},"network":1})", false, false,
       "Docker Sandbox compute provider does not support sandbox.network" + unsupported_tail},
      {R"({})", false, false, ""},
  };
  for (const ProviderCase& c : cases) {
    auto value = json::parse(c.settings);
    ASSERT_TRUE(value.has_value());
    // The settings are passed as an object, so each row has to be a JSON object at the top level.
    auto r = docker_sandbox::check_provider_options(value->as_object(), c.extends, c.roots);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected) << c.settings;
  }
}

}  // namespace
}  // namespace tarvick::settings::target

// Looks at the script itself, before any quoting for JSON or for the remote shell, so "$@" appears
// with plain quotes here. The test stands outside the namespace and therefore spells out the full
// names.
TEST(SshDefaultScript, FallsBackToUvxPinnedToThisBuildInUvxSyntax) {
  const std::string script = tarvick::settings::target::ssh_default_script();
  // `uvx NAME@VERSION` runs that exact release; the pin is this build's.
  const std::string pin = "exec uvx tarvick@" + std::string(tarvick::kBuildVersion) + " \"$@\"";
  // Searches for the fallback command only, so the rest of the script can change without failing
  // this test; its complete text is fixed by the ssh_default_command row and by
  // DefaultCommandIsPinnedToThisBuild.
  EXPECT_NE(script.find(pin), std::string::npos) << script;
}
