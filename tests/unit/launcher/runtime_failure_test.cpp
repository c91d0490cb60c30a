// What the launcher says when a short runtime it started in a container
// failed: the runtime's own words first, and the way out of a container that
// refuses the native sandbox's namespaces only for that refusal.

#include <gtest/gtest.h>

#include <string>

#include "launcher/runtime_failure.hpp"

namespace tarvick::launcher {
namespace {

// The message of this error closes every expected text below, after whatever the runtime said
// itself.
const Error kExited("remote launcher exited with exit status: 1");

constexpr const char* kRefused =
    "bwrap: No permissions to create new namespace, likely because the kernel does not allow non-privileged user "
    "namespaces. See <https://deb.li/bubblewrap> or <file:///usr/share/doc/bubblewrap/README.Debian.gz>.";
// It starts with a semicolon and ends with a newline because it is joined straight onto the
// refusal line, ahead of any remaining diagnostics.
constexpr const char* kWayOut = "; start serve with --no-sandbox: the container is then the boundary\n";
constexpr const char* kMismatch =
    "failed to verify the private sandbox runner: private artifact does not match this installation";

// The kind is held by pointer to one of the shared kind objects and dereferenced for the call.
struct Case {
  const char* name;
  std::string diagnostics;
  bool preflight;
  const target_kind::TargetKind* kind;
  std::string expected;
};

// The advice needs three things together: a namespace refusal, the preflight, and the Docker kind.
// The rows for the probe and the microVM each change one of these while keeping the same refusal
// text, and then expect the diagnostics unchanged.
TEST(RuntimeFailure, TheWayOutOfTheContainerOnlyForItsNamespaceRefusal) {
  // In the first row the refusal is the second line of the diagnostics. It moves to the front with
  // the explanation around it, "warning: early" follows, and the exit error comes last.
  // Diagnostics of only a space and a newline count as nothing said, so the exit error stands
  // alone without a blank line before it.
  const Case cases[] = {
      {"namespace refused in the preflight", std::string("warning: early\n") + kRefused + "\n", true,
       &target_kind::kDocker,
       std::string("the native sandbox cannot start inside the Docker container: ") + kRefused + kWayOut +
           "warning: early\nremote launcher exited with exit status: 1"},
      {"no namespace support", "bwrap: Creating new namespace failed: Invalid argument", true, &target_kind::kDocker,
       std::string("the native sandbox cannot start inside the Docker container: bwrap: Creating new namespace "
                   "failed: Invalid argument") +
           kWayOut + "remote launcher exited with exit status: 1"},
      // A runner that fails its installation check is no container's doing.
      {"installation mismatch", std::string(kMismatch) + "\n", true, &target_kind::kDocker,
       std::string(kMismatch) + "\nremote launcher exited with exit status: 1"},
      {"policy refused", "tarvick-sandbox: unsupported sandbox configuration: filesystem kind \"open\"", true,
       &target_kind::kDocker,
       "tarvick-sandbox: unsupported sandbox configuration: filesystem kind \"open\"\nremote launcher exited with "
       "exit status: 1"},
      {"the probe, not the preflight", kRefused, false, &target_kind::kDocker,
       std::string(kRefused) + "\nremote launcher exited with exit status: 1"},
      {"a microVM", kRefused, true, &target_kind::kDockerSandbox,
       std::string(kRefused) + "\nremote launcher exited with exit status: 1"},
      {"nothing said", " \n", true, &target_kind::kDocker, "remote launcher exited with exit status: 1"},
  };
  for (const Case& c : cases) {
    // The trace adds the row's name to a failure, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explain_runtime_failure(kExited, c.diagnostics, c.preflight, *c.kind).message(), c.expected);
  }
}

}  // namespace
}  // namespace tarvick::launcher
