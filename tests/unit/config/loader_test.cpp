// Project configuration loading and the sandbox provider rules.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "config/loader.hpp"
#include "scratch_directory.hpp"
#include "settings/target/write.hpp"

namespace tarvick::config {
namespace {

using testing_support::ScratchDirectory;

// Sixty-four hex digits, the length of a SHA-256 digest in hex, so that the template in
// sandbox_target is well formed and a row fails for the rule it is about.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a file with a docker_sandbox target, the starting point for the rows about that kind.
// `extra` follows the target's last line, so it must be whole lines starting at column 0, such as
// "extends:\n"; indented text would be read as part of the target's own mapping.
std::string sandbox_target(const std::string& extra = "") {
  return std::string("target:\n  workspace: /w\n  compute:\n    kind: docker_sandbox\n    template: reg/repo@sha256:") +
         kDigest + "\n" + extra;
}

// One load and what must come of it: the file and the overrides go in, the rest is expected. The
// defaults describe a load that yields no settings, no label and no target, which lets the row
// `nothing` give only its name and two empty inputs.
struct Case {
  const char* name;
  // With nullopt no file is written. A file that is present counts as a source even when it adds
  // nothing: `target: {}` yields neither a target nor sandbox settings, but the result still
  // carries the file's label.
  std::optional<std::string> file;
  // KEY=VALUE texts applied in order, a later one replacing an earlier one for the same key. In
  // `target_refusal` the workspace is first /w and then rel; the refusal of a path that is not
  // absolute shows that rel is the value being checked.
  std::vector<std::string> overrides;
  // Compared in full, label included, so rewording a refusal in the loader means changing its rows
  // here. Null means that the load must succeed and that the fields below count.
  const char* error = nullptr;         // expected failure
  // Compared as text, so key order matters too. The top-level `extends` goes to the end of the
  // sandbox settings, and `provider` is taken out with the last key moving into its place. In
  // `provider_removed_by_swap` the keys provider, network, inherit_environment, proxy therefore
  // come out as proxy, network, inherit_environment; `every_key` shows both steps, with proxy
  // first and extends last.
  const char* sandbox = "{}";          // expected sandbox settings, as JSON
  // Null stands for no label, expected where neither a file nor an override was given.
  const char* label = nullptr;         // expected source label
  // An empty mapping under `target` counts as no target, so `empty_target_is_none` leaves this
  // false although the key is in the file.
  bool target = false;                 // a target is loaded
  // Follows from the kind of target: `sandbox_target_environment_only` expects true without naming
  // sandbox.provider, while `docker_target` loads a target of kind docker and expects false.
  bool compute_provider = false;
};

// Holds no state; it ties the rows to the one test body below. Three suites are instantiated from
// it, so a change to that body affects all of them, and a further suite needs a prefix of its own.
class Loader : public ::testing::TestWithParam<Case> {};

TEST_P(Loader, Loads) {
  const Case& c = GetParam();
  // The loader is given overrides but no path, and looks for the project file from the current
  // directory. The scratch directory must therefore be in place before the load, and a new one for
  // each row keeps an earlier row's file from being found.
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  if (c.file) scratch.write_config(*c.file);
  // The YAML types decide which refusal comes back. `network: on` is a string and so an unknown
  // variant, `network: true` is a boolean and so an invalid type, and `inherit_environment: no` is
  // refused as a string. A null is not the same as leaving the key out: `environment:` without a
  // value is refused, whereas null is the one value proxy takes.
  auto loaded = load_project_configuration(c.overrides);
  if (c.error != nullptr) {
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.error);
    // A failed result holds no value, so the checks below, which reach into it, must not run.
    return;
  }
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Accepted forms are kept as written and not brought to one shape: in `every_filesystem_form`,
  // `kind: {restricted: null}` stays a map, and the entry that puts access before path keeps that
  // order.
  EXPECT_EQ(json::to_string(json::Value(loaded->sandbox_settings)), c.sandbox);
  // The null pointer is turned into an empty optional first, because a std::string cannot be built
  // from null.
  EXPECT_EQ(loaded->source_label, c.label ? std::optional<std::string>(c.label) : std::nullopt);
  EXPECT_EQ(loaded->target.has_value(), c.target);
  EXPECT_EQ(loaded->compute_provider, c.compute_provider);
}

// The label when the file is the only source. Refusals use the same relative path, so no row has
// to know where the scratch directory lies.
constexpr const char* kFile = ".agents/tarvick/config.yaml";
// The label as soon as an override is given, even beside a file, as in `override_label`. Refusals
// follow suit: the misspelt key `netwrok` is reported under the file's path or under this text,
// depending on how it came in.
constexpr const char* kCli = "configuration with CLI overrides";

// These rows also pin which rule speaks first. The managed keys are checked in a fixed order, not
// the file's: with workspace written before version, `first_managed_key` still names version. With
// a docker_sandbox target the presence of a key is enough for a refusal, so `extends:` fails even
// when null, while inherit_environment is let through. Provider and target are checked against
// each other both ways: compute needs a docker_sandbox target, and that target refuses native.
INSTANTIATE_TEST_SUITE_P(
    Cases, Loader,
    ::testing::Values(
        Case{"nothing", std::nullopt, {}},
        Case{"managed_key_by_override", std::nullopt, {"sandbox.version=1"},
             "configuration with CLI overrides: sandbox.version is managed by Tarvick"},
        Case{"compute_without_sandbox_target", "sandbox:\n  provider: compute\n", {},
             ".agents/tarvick/config.yaml: sandbox.provider: compute requires target.compute.kind: docker_sandbox"},
        Case{"bad_provider", "sandbox:\n  provider: other\n", {},
             ".agents/tarvick/config.yaml: sandbox.provider: unknown variant `other`, expected `native` or `compute`"},
        Case{"native_with_sandbox_target", sandbox_target("sandbox:\n  provider: native\n"), {},
             ".agents/tarvick/config.yaml: docker_sandbox only supports sandbox.provider: compute; inner native "
             "enforcement is not supported"},
        Case{"sandbox_target_environment_only", sandbox_target("sandbox:\n  inherit_environment: true\n"), {},
             nullptr, R"({"inherit_environment":true})", kFile, true, true},
        Case{"sandbox_target_network", sandbox_target("sandbox:\n  network: x\n"), {},
             ".agents/tarvick/config.yaml: Docker Sandbox compute provider does not support sandbox.network; use "
             "Docker Sandbox policy and target.compute.mounts shared-path configuration"},
        Case{"sandbox_target_null_extends", sandbox_target("extends:\n"), {},
             ".agents/tarvick/config.yaml: Docker Sandbox compute provider does not support extends; use Docker "
             "Sandbox policy and target.compute.mounts shared-path configuration"},
        Case{"first_managed_key", "sandbox:\n  workspace: w\n  version: 1\n", {},
             ".agents/tarvick/config.yaml: sandbox.version is managed by Tarvick"},
        Case{"managed_version", "sandbox:\n  version: 1\n", {},
             ".agents/tarvick/config.yaml: sandbox.version is managed by Tarvick"},
        Case{"managed_lifecycle", "sandbox:\n  lifecycle: x\n", {},
             ".agents/tarvick/config.yaml: sandbox.lifecycle is managed by Tarvick"},
        Case{"managed_extends", "sandbox:\n  extends: x\n", {},
             ".agents/tarvick/config.yaml: sandbox.extends is managed by Tarvick"},
        Case{"managed_workspace", "sandbox:\n  workspace: w\n", {},
             ".agents/tarvick/config.yaml: sandbox.workspace is managed by Tarvick"},
        Case{"extends_appended", "extends: ':workspace'\nsandbox:\n  network: enabled\n  inherit_environment: true\n",
             {}, nullptr, R"({"network":"enabled","inherit_environment":true,"extends":":workspace"})", kFile},
        Case{"provider_removed_by_swap",
             "sandbox:\n  provider: native\n  network: enabled\n  inherit_environment: false\n  proxy: null\n", {},
             nullptr, R"({"proxy":null,"network":"enabled","inherit_environment":false})", kFile},
        Case{"empty_target_is_none", "target: {}\n", {}, nullptr, "{}", kFile},
        Case{"override_label", "target: {}\n", {"sandbox.network=enabled"}, nullptr, R"({"network":"enabled"})",
             kCli},
        Case{"project_refusal", std::nullopt, {"sandbox=null"},
             "configuration with CLI overrides: sandbox: invalid type: null, expected a map"},
        Case{"target_refusal", std::nullopt, {"target.workspace=/w", "target.workspace=rel", "target.compute.kind=docker"},
             "configuration with CLI overrides: target.workspace must be an absolute remote directory path"},
        Case{"docker_target", "target:\n  workspace: /w\n  compute: {kind: docker, image: i}\n", {}, nullptr, "{}",
             kFile, true}),
    [](const auto& test) { return std::string(test.param.name); });

// The native sandbox's keys are checked as the configuration is loaded, each
// refusal naming the key's dotted path and what it takes, as for the target's
// keys; the private runner's own refusal would come only from the preflight.
INSTANTIATE_TEST_SUITE_P(
    NativeSandboxKeys, Loader,
    ::testing::Values(
        Case{"misspelt_key", "sandbox: {netwrok: enabled}\n", {},
             ".agents/tarvick/config.yaml: sandbox.netwrok: unknown field `netwrok`, expected one of `provider`, "
             "`network`, `inherit_environment`, `environment`, `filesystem`, `workspace_options`, `proxy`"},
        Case{"misspelt_key_by_override", std::nullopt, {"sandbox.netwrok=enabled"},
             "configuration with CLI overrides: sandbox.netwrok: unknown field `netwrok`, expected one of `provider`, "
             "`network`, `inherit_environment`, `environment`, `filesystem`, `workspace_options`, `proxy`"},
        Case{"network_value", "sandbox:\n  network: on\n", {},
             ".agents/tarvick/config.yaml: sandbox.network: unknown variant `on`, expected `restricted` or `enabled`"},
        Case{"network_type", "sandbox:\n  network: true\n", {},
             ".agents/tarvick/config.yaml: sandbox.network: invalid type: boolean `true`, expected `restricted` or "
             "`enabled`"},
        Case{"inherit_environment_type", "sandbox:\n  inherit_environment: no\n", {},
             ".agents/tarvick/config.yaml: sandbox.inherit_environment: invalid type: string \"no\", expected a "
             "boolean"},
        Case{"environment_type", "sandbox:\n  environment:\n", {},
             ".agents/tarvick/config.yaml: sandbox.environment: invalid type: null, expected a map"},
        Case{"environment_value_type", "sandbox:\n  environment: {PATH: /bin, LIMIT: 4}\n", {},
             ".agents/tarvick/config.yaml: sandbox.environment.LIMIT: invalid type: integer `4`, expected a string"},
        Case{"environment_name", "sandbox:\n  environment: {'A=B': x}\n", {},
             ".agents/tarvick/config.yaml: sandbox.environment: invalid value: string \"A=B\", expected a variable "
             "name without '=' or NUL"},
        Case{"workspace_option_key", "extends: ':workspace'\nsandbox:\n  workspace_options: {exclude_tmp: true}\n", {},
             ".agents/tarvick/config.yaml: sandbox.workspace_options.exclude_tmp: unknown field `exclude_tmp`, "
             "expected `exclude_tmpdir_env_var` or `exclude_slash_tmp`"},
        Case{"workspace_option_type", "extends: ':workspace'\nsandbox:\n  workspace_options: {exclude_slash_tmp: 0}\n",
             {},
             ".agents/tarvick/config.yaml: sandbox.workspace_options.exclude_slash_tmp: invalid type: integer `0`, "
             "expected a boolean"},
        Case{"proxy", "sandbox:\n  proxy: http://proxy:3128\n", {},
             ".agents/tarvick/config.yaml: sandbox.proxy: invalid type: string \"http://proxy:3128\", expected null "
             "(the native sandbox has no network proxy)"},
        Case{"every_key", "extends: ':workspace'\nsandbox:\n  provider: native\n  network: restricted\n"
             "  inherit_environment: false\n  environment: {PATH: /bin}\n  filesystem: {kind: restricted}\n"
             "  workspace_options: {exclude_slash_tmp: false}\n  proxy: null\n", {}, nullptr,
             R"({"proxy":null,"network":"restricted","inherit_environment":false,"environment":{"PATH":"/bin"},)"
             R"("filesystem":{"kind":"restricted"},"workspace_options":{"exclude_slash_tmp":false},)"
             R"("extends":":workspace"})", kFile}),
    [](const auto& test) { return std::string(test.param.name); });

// What the runner takes of `extends` and inside `filesystem` is refused by
// dotted path too (an element of `entries` by its index), by the file and by
// an override alike; every form the runner takes passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    NativeFilesystemAndExtends, Loader,
    ::testing::Values(
        Case{"extends_value", "extends: base\n", {},
             ".agents/tarvick/config.yaml: extends: unknown variant `base`, expected `:workspace`"},
        Case{"extends_by_override", std::nullopt, {"extends=:read-only"},
             "configuration with CLI overrides: extends: unknown variant `:read-only`, expected `:workspace`"},
        Case{"workspace_options_without_preset", "sandbox:\n  workspace_options: {exclude_slash_tmp: false}\n", {},
             ".agents/tarvick/config.yaml: sandbox.workspace_options: requires extends: \":workspace\""},
        Case{"filesystem_type", "sandbox:\n  filesystem: restricted\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem: invalid type: string \"restricted\", expected a map"},
        Case{"filesystem_key_by_override", std::nullopt, {"sandbox.filesystem.mode=restricted"},
             "configuration with CLI overrides: sandbox.filesystem.mode: unknown field `mode`, expected `kind` or "
             "`entries`"},
        Case{"filesystem_kind", "sandbox:\n  filesystem: {kind: open}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.kind: unknown variant `open`, expected `restricted`"},
        Case{"filesystem_kind_as_map", "sandbox:\n  filesystem: {kind: {open: null}}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.kind: unknown variant `open`, expected `restricted`"},
        Case{"filesystem_kind_type", "sandbox:\n  filesystem: {kind: {restricted: 1}}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.kind: invalid type: map, expected `restricted`"},
        Case{"entries_type", "sandbox:\n  filesystem: {entries: {}}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries: invalid type: map, expected a sequence"},
        Case{"entry_type", "sandbox:\n  filesystem: {entries: [x]}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0]: invalid type: string \"x\", expected a map"},
        Case{"entry_key",
             "sandbox:\n  filesystem:\n    entries:\n      - {path: {type: path, path: /a}, access: read}\n"
             "      - {path: {type: path, path: /b}, acess: read}\n",
             {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[1].acess: unknown field `acess`, expected "
             "`path` or `access`"},
        Case{"entry_access_missing", "sandbox:\n  filesystem: {entries: [{path: {type: path, path: /a}}]}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0]: missing field `access`"},
        Case{"entry_access_by_override", std::nullopt,
             {"sandbox.filesystem.entries=[{path: {type: path, path: /a}, access: rw}]"},
             "configuration with CLI overrides: sandbox.filesystem.entries[0].access: unknown variant `rw`, expected "
             "`read` or `write`"},
        Case{"entry_path_type", "sandbox:\n  filesystem: {entries: [{path: /a, access: read}]}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path: invalid type: string \"/a\", expected "
             "a map"},
        Case{"entry_path_kind_missing", "sandbox:\n  filesystem: {entries: [{path: {path: /a}, access: read}]}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path: missing field `type`"},
        Case{"entry_path_kind", "sandbox:\n  filesystem: {entries: [{path: {type: file, path: /a}, access: read}]}\n",
             {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path.type: unknown variant `file`, expected "
             "`path` or `special`"},
        Case{"entry_path_text", "sandbox:\n  filesystem: {entries: [{path: {type: path, path: 1}, access: read}]}\n",
             {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path.path: invalid type: integer `1`, "
             "expected path string"},
        Case{"entry_path_text_missing", "sandbox:\n  filesystem: {entries: [{path: {type: path}, access: read}]}\n",
             {}, ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path: missing field `path`"},
        Case{"special_value_missing", "sandbox:\n  filesystem: {entries: [{path: {type: special}, access: read}]}\n",
             {}, ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path: missing field `value`"},
        Case{"special_kind",
             "sandbox:\n  filesystem: {entries: [{path: {type: special, value: {kind: home}}, access: read}]}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path.value.kind: unknown variant `home`, "
             "expected `root` or `project_roots`"},
        Case{"special_root_field",
             "sandbox:\n  filesystem: {entries: [{path: {type: special, value: {kind: root, subpath: a}}, access: "
             "read}]}\n",
             {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path.value.subpath: unknown field "
             "`subpath`, there are no fields"},
        Case{"special_root_writable",
             "sandbox:\n  filesystem: {entries: [{path: {type: special, value: {kind: root}}, access: write}]}\n", {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].access: invalid value: string \"write\", "
             "expected `read` (the root is never writable)"},
        Case{"project_roots_subpath_missing",
             "sandbox:\n  filesystem: {entries: [{path: {type: special, value: {kind: project_roots}}, access: "
             "read}]}\n",
             {}, ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path.value: missing field `subpath`"},
        Case{"project_roots_subpath_absolute",
             "sandbox:\n  filesystem: {entries: [{path: {type: special, value: {kind: project_roots, subpath: /etc}}, "
             "access: read}]}\n",
             {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path.value.subpath: invalid value: string "
             "\"/etc\", expected a path relative to the project"},
        Case{"project_roots_field",
             "sandbox:\n  filesystem: {entries: [{path: {type: special, value: {kind: project_roots, subpath: a, "
             "depth: 1}}, access: read}]}\n",
             {},
             ".agents/tarvick/config.yaml: sandbox.filesystem.entries[0].path.value.depth: unknown field `depth`, "
             "expected `subpath`"},
        Case{"every_filesystem_form",
             "sandbox:\n  filesystem:\n    kind: {restricted: null}\n    entries:\n"
             "      - {path: {type: special, value: {kind: root}}, access: read}\n"
             "      - {path: {type: special, value: {kind: project_roots, subpath: data}}, access: write}\n"
             "      - {path: {type: path, path: out}, access: write}\n"
             "      - {access: read, path: {path: /opt, type: path}}\n",
             {}, nullptr,
             R"({"filesystem":{"kind":{"restricted":null},"entries":[)"
             R"({"path":{"type":"special","value":{"kind":"root"}},"access":"read"},)"
             R"({"path":{"type":"special","value":{"kind":"project_roots","subpath":"data"}},"access":"write"},)"
             R"({"path":{"type":"path","path":"out"},"access":"write"},)"
             R"({"access":"read","path":{"path":"/opt","type":"path"}}]}})",
             kFile}),
    [](const auto& test) { return std::string(test.param.name); });

// The byte 0xff cannot occur in UTF-8, so the read itself fails, with a message that already names
// the file. The override is passed so that a label added on top would show as "configuration with
// CLI overrides"; the exact comparison rules that out.
TEST(LoaderFile, ReadErrorsAreNotLabelledAgain) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  scratch.write_config("\xff");
  auto loaded = load_project_configuration({"a=1"});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "cannot read '.agents/tarvick/config.yaml': stream did not contain valid UTF-8");
}

// Takes a target with few keys through the load and back to JSON, so that what was filled in
// shows: the local transport, null for build, pull and user, read_only access for the mount, and
// the command tarvick. A new default or another key order changes the expected text.
TEST(LoaderFile, DockerTargetIsValidatedAndCompleted) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  // The mount source is relative and the test does not create it, so the load has to make it
  // absolute without needing it to exist.
  scratch.write_config("target:\n  workspace: /w\n  compute:\n    kind: docker\n    image: i\n    mounts:\n"
                       "      - {source: data/in, target: /in}\n");
  auto loaded = load_project_configuration({});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->target.has_value());
  auto text = settings::target::target_to_json(*loaded->target);
  ASSERT_TRUE(text.has_value());
  char buffer[4096];
  // The expected source starts with the current directory, /data/in being added to it. Asking the
  // system for that path avoids relying on how the scratch directory spells its own, which may
  // differ where a link is involved.
  std::string cwd = ::getcwd(buffer, sizeof buffer);
  EXPECT_EQ(*text, "{\"transport\":{\"kind\":\"local\"},\"compute\":{\"kind\":\"docker\",\"image\":\"i\",\"build\":null,"
                   "\"pull\":null,\"mounts\":[{\"source\":\"" + cwd + "/data/in\",\"target\":\"/in\",\"access\":"
                   "\"read_only\"}],\"user\":null},\"workspace\":\"/w\",\"command\":[\"tarvick\"]}");
}

}  // namespace
}  // namespace tarvick::config
