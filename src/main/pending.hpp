#pragma once
/// Entry points of subsystems that later issues build, with the signatures
/// the entry point calls them with. Until a subsystem
/// exists its entry point fails with "{what} is not available in this build
/// yet"; none of them ever succeeds in its place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "settings/target/records.hpp"

namespace tarvick::main {

/// The failure of an entry point whose subsystem is not built yet.
std::unexpected<Error> not_yet_available(std::string_view what);

/// The server start values.
struct ServerStart {
  json::Object sandbox_settings;
  std::optional<std::string> worker;
  std::optional<std::string> relay;
  /// The validated target and a copy of the `--writable-root` paths.
  std::optional<std::pair<settings::Target, std::vector<std::string>>> target;
  bool no_sandbox = false;
};

namespace pending {

/// `sandbox::launch::prepare_sandbox_launch`.
Result<json::Object> prepare_sandbox_launch(std::optional<std::string> source_label, json::Object sandbox_settings,
                                            std::vector<std::string> writable_roots);

/// `sandbox::exec_private_runner`: returns only on failure.
Error exec_private_runner(const std::vector<std::string>& command, std::optional<std::uint32_t> exit_with_parent,
                          const std::optional<std::string>& config_env, const std::optional<std::string>& settings_env,
                          json::Object sandbox_settings);

/// `target_launch::launch::run_remote_launcher`.
Result<void> run_remote_launcher(std::string_view label, bool probe, std::optional<std::string_view> compute_kind);

/// `docker::owner::run`, `docker::probe_image_runtime`,
/// `docker_sandbox::owner::run`, `ssh::preparation::host::run`.
Result<void> docker_owner_run();
Result<void> probe_image_runtime();
Result<void> docker_sandbox_owner_run();
Result<void> ssh_preparation_host_run();

}  // namespace pending
}  // namespace tarvick::main
