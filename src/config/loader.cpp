/*
 * Builds the record the rest of the program uses from the merged configuration tree. The tree is
 * first read into a project record, whose sandbox mapping is then edited in place: `provider` is
 * taken out, the remaining keys are checked against the rules of the chosen provider, and the
 * project's own `extends` is added last. The order matters, since the checks must see only what
 * the user wrote. Errors found after the tree is read carry the label of their source.
 */
#include "config/loader.hpp"

#include <fmt/format.h>

#include "config/document.hpp"
#include "docker_sandbox/checks.hpp"
#include "settings/target/read.hpp"
#include "settings/target/sandbox_policy.hpp"
#include "settings/target/validate.hpp"

namespace tarvick::config {

std::string prefix_error_with_source(std::string_view label, std::string_view message) {
  return fmt::format("{}: {}", label, message);
}

Result<LoadedProject> load_project_configuration(const std::vector<std::string>& overrides) {
  auto tree = read_configuration(std::string(kConfigurationPath), overrides);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!*tree) return LoadedProject{};
  // With overrides present a bad value may come from either the file or the command line, so the
  // label names both instead of the file alone.
  std::string label(overrides.empty() ? kConfigurationPath : kOverridesLabel);
  auto refuse = [&](std::string_view message) {
    return fail(prefix_error_with_source(label, message));
  };

  const json::Value& root = **tree;
  bool has_extends = root.find("extends") != nullptr;
  auto project = settings::target::read_project(root);
  if (!project) return refuse(project.error().message());
  bool sandbox_target =
      project->target && std::holds_alternative<settings::target::DockerSandbox>(project->target->compute);

  json::Object& sandbox = project->sandbox;
  // Without a `provider` key the target decides: a Docker Sandbox target implies the compute
  // provider, anything else the native one.
  bool compute_provider = sandbox_target;
  for (std::size_t i = 0; i < sandbox.size(); ++i) {
    if (sandbox[i].key.view() != "provider") continue;
    // The value is moved out before its slot is overwritten or dropped below.
    json::Value value = std::move(sandbox[i].value);
    // Removed by moving the last entry into its place.
    if (i + 1 != sandbox.size()) sandbox[i] = std::move(sandbox.back());
    sandbox.pop_back();
    auto provider = settings::target::read_provider(value);
    if (!provider) return refuse(fmt::format("sandbox.provider: {}", provider.error().message()));
    if (*provider == settings::target::Provider::Native) {
      if (sandbox_target) {
        return refuse(
            "docker_sandbox only supports sandbox.provider: compute; inner native enforcement is not supported");
      }
      compute_provider = false;
    } else {
      if (!sandbox_target) return refuse("sandbox.provider: compute requires target.compute.kind: docker_sandbox");
      compute_provider = true;
    }
    break;
  }

  // Mismatched pairs were refused above, so from here on `compute_provider` holds exactly when the
  // target is a Docker Sandbox.
  if (compute_provider) {
    if (auto r = docker_sandbox::check_provider_options(sandbox, has_extends, false); !r) return refuse(r.error().message());
  }
  // Has to run before `extends` is appended below, or the entry added there would itself be
  // refused as a managed key.
  for (std::string_view key : {"version", "lifecycle", "extends", "workspace"}) {
    for (const json::Member& member : sandbox) {
      if (member.key.view() == key) return refuse(fmt::format("sandbox.{} is managed by Tarvick", key));
    }
  }
  if (!compute_provider) {
    if (auto r = settings::target::check_native_sandbox_policy(sandbox, project->extends); !r) {
      return refuse(r.error().message());
    }
  }
  if (project->extends) {
    sandbox.push_back(json::Member{json::String::owned("extends"), json::Value::string(*project->extends)});
  }
  if (project->target) {
    if (auto r = settings::target::validate_target(*project->target); !r) return refuse(r.error().message());
  }

  LoadedProject loaded;
  loaded.sandbox_settings = std::move(sandbox);
  // Local transport combined with host compute means the same as naming no target, so `target`
  // stays empty. If only one of the two is local, the target is kept.
  if (project->target && !(std::holds_alternative<settings::target::LocalTransport>(project->target->transport) &&
                           std::holds_alternative<settings::target::HostCompute>(project->target->compute))) {
    loaded.target = std::move(project->target);
  }
  loaded.source_label = label;
  loaded.compute_provider = compute_provider;
  return loaded;
}

}  // namespace tarvick::config
