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

constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string sandbox_target(const std::string& extra = "") {
  return std::string("target:\n  workspace: /w\n  compute:\n    kind: docker_sandbox\n    template: reg/repo@sha256:") +
         kDigest + "\n" + extra;
}

struct Case {
  const char* name;
  std::optional<std::string> file;
  std::vector<std::string> overrides;
  const char* error = nullptr;         // expected failure
  const char* sandbox = "{}";          // expected sandbox settings, as JSON
  const char* label = nullptr;         // expected source label
  bool target = false;                 // a target is loaded
  bool compute_provider = false;
};

class Loader : public ::testing::TestWithParam<Case> {};

TEST_P(Loader, Loads) {
  const Case& c = GetParam();
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  if (c.file) scratch.write_config(*c.file);
  auto loaded = load_project_configuration(c.overrides);
  if (c.error != nullptr) {
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(json::to_string(json::Value(loaded->sandbox_settings)), c.sandbox);
  EXPECT_EQ(loaded->source_label, c.label ? std::optional<std::string>(c.label) : std::nullopt);
  EXPECT_EQ(loaded->target.has_value(), c.target);
  EXPECT_EQ(loaded->compute_provider, c.compute_provider);
}

constexpr const char* kFile = ".agents/tarvick/config.yaml";
constexpr const char* kCli = "configuration with CLI overrides";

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
        Case{"extends_appended", "extends: base\nsandbox:\n  a: 1\n  b: 2\n", {}, nullptr,
             R"({"a":1,"b":2,"extends":"base"})", kFile},
        Case{"provider_removed_by_swap", "sandbox:\n  provider: native\n  a: 1\n  b: 2\n  c: 3\n", {}, nullptr,
             R"({"c":3,"a":1,"b":2})", kFile},
        Case{"empty_target_is_none", "target: {}\n", {}, nullptr, "{}", kFile},
        Case{"override_label", "target: {}\n", {"sandbox.a=1"}, nullptr, R"({"a":1})", kCli},
        Case{"project_refusal", std::nullopt, {"sandbox=null"},
             "configuration with CLI overrides: sandbox: invalid type: null, expected a map"},
        Case{"target_refusal", std::nullopt, {"target.workspace=/w", "target.workspace=rel", "target.compute.kind=docker"},
             "configuration with CLI overrides: target.workspace must be an absolute remote directory path"},
        Case{"docker_target", "target:\n  workspace: /w\n  compute: {kind: docker, image: i}\n", {}, nullptr, "{}",
             kFile, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(LoaderFile, ReadErrorsAreNotLabelledAgain) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  scratch.write_config("\xff");
  auto loaded = load_project_configuration({"a=1"});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "cannot read '.agents/tarvick/config.yaml': stream did not contain valid UTF-8");
}

TEST(LoaderFile, DockerTargetIsValidatedAndCompleted) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  scratch.write_config("target:\n  workspace: /w\n  compute:\n    kind: docker\n    image: i\n    mounts:\n"
                       "      - {source: data/in, target: /in}\n");
  auto loaded = load_project_configuration({});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->target.has_value());
  auto text = settings::target::target_to_json(*loaded->target);
  ASSERT_TRUE(text.has_value());
  char buffer[4096];
  std::string cwd = ::getcwd(buffer, sizeof buffer);
  EXPECT_EQ(*text, "{\"transport\":{\"kind\":\"local\"},\"compute\":{\"kind\":\"docker\",\"image\":\"i\",\"build\":null,"
                   "\"pull\":null,\"mounts\":[{\"source\":\"" + cwd + "/data/in\",\"target\":\"/in\",\"access\":"
                   "\"read_only\"}],\"user\":null},\"workspace\":\"/w\",\"command\":[\"tarvick\"]}");
}

}  // namespace
}  // namespace tarvick::config
