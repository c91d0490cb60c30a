#pragma once
/// Entry points of subsystems that later issues build, with the signatures
/// the entry point calls them with. Until a subsystem
/// exists its entry point fails with "{what} is not available in this build
/// yet"; none of them ever succeeds in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "settings/target/records.hpp"
#include "worker_client/client/client.hpp"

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
  /// Builds the worker client; the server calls it once it has read its own
  /// settings (the enabled languages), before it answers its client.
  std::function<Result<std::shared_ptr<worker_client::ClientRecord>>(const ServerStart&)> build_client;
};

namespace pending {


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
