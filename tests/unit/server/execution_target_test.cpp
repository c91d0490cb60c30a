// The paragraph that ends the `send` description, one row per situation.

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.hpp"
#include "server/execution_target.hpp"

namespace tarvick::server {
namespace {

// Checks the whole text that describe_execution_target returns for a set of sandbox settings, the
// no-sandbox flag and an optional runtime description. The expected paragraphs are assembled from
// shared templates whose placeholders, such as {N} or {S}, are filled by small helpers, so a row
// states only what is particular to its situation. The comparison is exact, down to spaces and
// punctuation.
json::Object object(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value->as_object();
}

// Has no closing full stop because it is itself put into {S} of kSandboxed, which supplies one.
// {N} takes the network phrase and has to be filled before that.
const std::string kWorkspace =
    "uses the native \":workspace\" profile: it can edit files beneath the fixed launch workspace, write in the "
    "worker's private temporary directory and to explicitly allowed paths, and {N}. The workspace's .git, .agents, "
    ".codex, and .claude paths are readable and protected from writes by default. Explicit native rules can override "
    "these defaults or restrict reads";
// {S} takes a predicate that continues "Evaluated code", so the phrases put there start with a
// verb such as "has", "can" or "uses".
const std::string kSandboxed =
    "Evaluated code {S}. Dependency resolution, when available, runs outside the sandbox and may execute installation "
    "or build code; use only trusted dependencies.";
// Replaces the kSandboxed text altogether when the provider is "compute". It has no placeholders,
// as neither the settings nor the no-sandbox flag changes it.
const std::string kMicroVm =
    "Evaluated code runs inside a Tarvick-owned Docker Sandbox microVM, enforced by Docker Sandboxes and its current "
    "inherited machine/organization policy and host integrations. Both relay and worker run in the VM. Native "
    "filesystem, network, proxy, and metadata defaults do not apply. Writable shares can expose .git, .agents, and "
    "controller records. Provider rules can change during the session. --no-sandbox retains the microVM and cannot "
    "bypass Docker policy.";
// Shared by container and microVM targets: {I} is "image" or "template", {C} is "container" or
// "VM".
const std::string kImage =
    "Each generation uses the captured immutable {I} identity. Use preinstalled R, Python, and SQL packages; dynamic "
    "package preparation is disabled even if ir or uv is installed. Records, output spools, and returned images are "
    "written by the controller beneath .agents/tarvick/sessions/; declared shares can expose them to the worker. "
    "Restart discards files stored only in the {C} and preserves shared files. Quarto exports default to "
    "non-executing and require a deliberately recreated target environment.";
// Starts with a space because it is appended straight after kImage. Only the Docker container rows
// carry it; the microVM rows end with kImage.
const std::string kBridge =
    " Docker uses ordinary bridge networking. Without a proxy, external-sandbox delegates filesystem and network "
    "enforcement to Docker: native filesystem entries and network: restricted add no restrictions in that mode.";
// Stands where kImage would for the SSH rows, since files and dependencies there belong to the
// remote account.
const std::string kRemote =
    "Dependency capability is discovered there. When available, managed defaults and requested R, Python, and DuckDB "
    "dependencies are prepared outside the worker sandbox with the remote account's trusted setup permissions; bare "
    "runtimes require preinstalled packages. Records and returned images are saved locally beneath "
    ".agents/tarvick/sessions/. Files created by code remain remote. The source-only Quarto export does not "
    "reproduce the remote filesystem.";

// Works on its own copy of the text, so the templates stay reusable, and replaces the first
// occurrence only. With "and {N}." and the value "x", the key is found at 4 and its three
// characters are replaced, giving "and x.". A missing key is reported by name.
std::string fill(std::string text, const std::string& key, const std::string& value) {
  std::size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << key;
  return text.replace(at, key.size(), value);
}

std::string sandboxed(const std::string& sentence) { return fill(kSandboxed, "{S}", sentence); }
// The two keys are filled one after the other, which works because neither value contains a
// placeholder.
std::string image(const std::string& identity, const std::string& place) {
  return fill(fill(kImage, "{I}", identity), "{C}", place);
}
// Gives the predicate for a restricted filesystem without a profile. The files argument names
// whose files are read: "host files", "container files" or "VM files", depending on where the code
// runs.
std::string restricted(const std::string& files, const std::string& network) {
  return "can read " + files + ", " + network +
         ", and can write in the worker's private temporary directory and to paths explicitly allowed by the launcher";
}

struct TargetCase {
  // Used unchanged as the test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string settings;
  // Ends the sandboxed wording on this host, in a container and over SSH, each with its own
  // replacement sentence, but has no effect on a microVM with the "compute" provider.
  bool no_sandbox;
  std::string runtime;  // empty: this host
  std::string expected;
};

class ExecutionTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ExecutionTarget, Paragraph) {
  const TargetCase& c = GetParam();
  // Left without a value when the row's runtime is empty; an empty string is not JSON and could
  // not be parsed.
  std::optional<json::Object> runtime;
  if (!c.runtime.empty()) runtime = object(c.runtime);
  EXPECT_EQ(describe_execution_target(object(c.settings), c.no_sandbox, runtime), c.expected);
}

// This and the next four texts serve twice, as the runtime that is parsed and as the JSON quoted
// after "Execution target: ". They must therefore stay compact, with their keys in the order in
// which they are printed back.
const std::string kDocker = R"({"workspace":"/w","compute":{"kind":"docker","image":"i"},"provider":"native"})";
const std::string kMicroVmTarget = R"({"workspace":"/w","compute":{"kind":"docker_sandbox"},"provider":"compute"})";
// Differs from kMicroVmTarget only in the provider, which is enough to bring back the native
// sandbox wording, with "VM files".
const std::string kVmNative = R"({"workspace":"/w","compute":{"kind":"docker_sandbox"},"provider":"native"})";
const std::string kSsh = R"({"transport":{"kind":"ssh","host":"h"},"workspace":"/w","provider":"native"})";
// A compute kind of "host" together with an SSH transport still counts as remote: its row expects
// the remote account's permissions and kRemote.
const std::string kSshHostKind = R"({"transport":{"kind":"ssh","host":"h"},"compute":{"kind":"host"}})";

// A kind may be a string or an object with one member, so {"enabled":null} reads as enabled, while
// an object with two members counts as unknown and gets the "governed by" phrase. Without a
// network setting, ":read-only" still yields "cannot directly access the network", but empty
// settings yield the unknown phrase. A proxy overrides the restricted phrase; a null one does not.
// Rows with a runtime expect the sandbox text, a blank line, the quoted target and then its
// details.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutionTarget,
    ::testing::Values(
        TargetCase{"workspace_profile_restricted_network", R"({"extends":":workspace","network":{"kind":"restricted"}})",
                   false, "", sandboxed(fill(kWorkspace, "{N}", "cannot directly access the network"))},
        TargetCase{"no_sandbox_on_this_host_ignores_settings", R"({"filesystem":{"kind":"unrestricted"}})", true, "",
                   "Evaluated code runs without a sandbox, with the server's permissions, including filesystem and "
                   "network access. Dependency resolution, when available, may execute installation or build code; "
                   "use only trusted dependencies."},
        TargetCase{"proxy_changes_only_the_network_phrase",
                   R"({"extends":":workspace","network":{"kind":"restricted"},"proxy":{"url":"p"}})", false, "",
                   sandboxed(fill(kWorkspace, "{N}",
                                  "can access the network subject to the launcher's proxy settings"))},
        TargetCase{"null_proxy_is_no_proxy", R"({"filesystem":{"kind":"unrestricted"},"network":{"kind":"enabled"},"proxy":null})",
                   false, "", sandboxed("has unrestricted filesystem access and can directly access the network")},
        TargetCase{"unknown_network_kind", R"({"filesystem":{"kind":"unrestricted"},"network":{"kind":"filtered"}})",
                   false, "",
                   sandboxed("has unrestricted filesystem access and has network access governed by the launcher's "
                             "sandbox settings")},
        TargetCase{"read_only_profile", R"({"extends":":read-only","network":{"kind":{"enabled":null}}})", false, "",
                   sandboxed("uses the native \":read-only\" profile: it can read host files subject to configured "
                             "read restrictions, write in the worker's private temporary directory and to explicitly "
                             "allowed paths, and can directly access the network")},
        TargetCase{"restricted_without_profile", R"({"filesystem":{"kind":"restricted"},"network":{"kind":"restricted"}})",
                   false, "", sandboxed(restricted("host files", "cannot directly access the network"))},
        TargetCase{"no_kinds_at_all", R"({})", false, "",
                   sandboxed("has filesystem access governed by the launcher's sandbox settings and has network "
                             "access governed by the launcher's sandbox settings")},
        TargetCase{"kind_object_with_two_members", R"({"filesystem":{"kind":{"a":null,"b":null}}})", false, "",
                   sandboxed("has filesystem access governed by the launcher's sandbox settings and has network "
                             "access governed by the launcher's sandbox settings")},
        TargetCase{"docker_target_sandboxed", R"({"filesystem":{"kind":"restricted"},"network":{"kind":"enabled"}})",
                   false, kDocker,
                   sandboxed(restricted("container files", "can directly access the network")) +
                       "\n\nExecution target: " + kDocker + ". " + image("image", "container") + kBridge},
        TargetCase{"docker_target_without_sandbox", R"({})", true, kDocker,
                   "Evaluated code runs inside an owned Docker container without an inner native sandbox. Docker "
                   "bind access, namespaces, bridge networking, and container retirement still apply.\n\nExecution "
                   "target: " + kDocker + ". " + image("image", "container") + kBridge},
        TargetCase{"microvm_with_compute_provider", R"({"filesystem":{"kind":"restricted"}})", false, kMicroVmTarget,
                   kMicroVm + "\n\nExecution target: " + kMicroVmTarget + ". " + image("template", "VM")},
        TargetCase{"microvm_ignores_no_sandbox", R"({})", true, kMicroVmTarget,
                   kMicroVm + "\n\nExecution target: " + kMicroVmTarget + ". " + image("template", "VM")},
        TargetCase{"microvm_native_provider", R"({"filesystem":{"kind":"restricted"},"network":{"kind":"restricted"}})",
                   false, kVmNative,
                   sandboxed(restricted("VM files", "cannot directly access the network")) + "\n\nExecution target: " +
                       kVmNative + ". " + image("template", "VM")},
        TargetCase{"ssh_target", R"({"extends":":read-only"})", false, kSsh,
                   sandboxed("uses the native \":read-only\" profile: it can read host files subject to configured "
                             "read restrictions, write in the worker's private temporary directory and to explicitly "
                             "allowed paths, and cannot directly access the network") +
                       "\n\nExecution target: " + kSsh + ". " + kRemote},
        TargetCase{"ssh_target_without_sandbox", R"({})", true, kSshHostKind,
                   "Evaluated code runs without a sandbox, with the remote account's permissions, including "
                   "filesystem and network access. Dependency resolution, when available, may execute installation "
                   "or build code; use only trusted dependencies.\n\nExecution target: " + kSshHostKind + ". " +
                       kRemote}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tarvick::server
