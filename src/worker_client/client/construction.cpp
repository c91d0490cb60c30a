// Building the worker client at start-up.

#include "worker_client/client/construction.hpp"

#include <fmt/format.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/process/own_executable.hpp"
#include "ssh/preparation/client/remote_preparation.hpp"
#include "ssh/preparation/client/session.hpp"
#include "target_kind/kinds.hpp"
#include "target_session/probe.hpp"

namespace tarvick::worker_client::client {

namespace env = requirements;

Result<std::string> own_executable() {
  auto path = process::own_executable();
  if (!path) return fail(fmt::format("failed to locate the R worker executable: {}", path.error().message()));
  return path->string();
}

PythonSelection python_selection_from(const char* reticulate_python) {
  if (reticulate_python == nullptr || *reticulate_python == '\0' || std::strcmp(reticulate_python, "managed") == 0) {
    return PythonSelection{PythonSelection::Default{}};
  }
  return PythonSelection{PythonSelection::Interpreter{reticulate_python}};
}

SessionEnvironment local_session_environment(resolver::managed_r::Discovery discovery,
                                             resolver::managed_r::UvEnvironment uv, const char* reticulate_python) {
  SessionEnvironment environment;
  if (reticulate_python != nullptr) environment.python_selection = reticulate_python;
  environment.uv = std::move(uv);
  if (discovery.resolver || discovery.reticulate_bootstrap) {
    environment.resolver = env::ResolverStage::BuiltInBootstrap;
    environment.bootstrap = resolver::managed_r::BootstrapResolver{discovery.rscript, std::move(discovery.resolver)};
    // Until the first start prepares it, the worker's Python is left alone.
    environment.python = env::PythonUnavailable{};
  } else {
    env::set_without_resolution(environment);
  }
  return environment;
}

SessionEnvironment ssh_session_environment(const std::optional<launch_protocol::Discovery>& discovery,
                                           std::shared_ptr<resolver::execution::SshPreparation> preparation) {
  SessionEnvironment environment;
  if (discovery) environment.python_selection = discovery->selections.python;
  if (discovery && discovery->managed && preparation) {
    environment.resolver = env::ResolverStage::BuiltInBootstrap;
    // The host runs every resolver with its own `uv`: the session's `uv`
    // settings stay empty, nothing of this host's is ever used.
    environment.ssh = std::move(preparation);
    // Until the first start prepares it, the worker's Python is left alone.
    environment.python = env::PythonUnavailable{};
  } else {
    env::set_without_resolution(environment);
  }
  return environment;
}

SessionEnvironment custom_worker_environment() {
  SessionEnvironment environment;
  environment.resolver = env::ResolverStage::Undiscovered;
  environment.custom_worker = true;
  return environment;
}

bool dynamic_resolution_wanted(const char* setting) { return setting == nullptr || std::strcmp(setting, "1") == 0; }

Result<std::shared_ptr<ClientRecord>> discover_local_client(bool no_sandbox, json::Object sandbox_settings,
                                                            const ControlSink& sink,
                                                            std::shared_ptr<EnvironmentServices> services,
                                                            bool python_cells) {
  Result<std::string> executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  resolver::managed_r::UvEnvironment uv = resolver::managed_r::reticulate_uv_environment();
  resolver::process::ResolutionContext context{nullptr, sink};
  // Turned off, no resolver is looked for: the session runs in the ambient
  // environment, `requirements` is not offered and nothing is downloaded.
  const bool dynamic = dynamic_resolution_wanted(std::getenv("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION"));
  Result<resolver::managed_r::Discovery> discovery = resolver::managed_r::discover_worker_r_home(uv, context, dynamic);
  if (!discovery) return std::unexpected(discovery.error());
  ClientSettings settings;
  settings.worker_program = *executable;
  settings.worker_arguments = {"worker"};
  settings.no_sandbox = no_sandbox;
  settings.sandbox_settings = std::move(sandbox_settings);
  settings.environment =
      local_session_environment(std::move(*discovery), std::move(uv), std::getenv("RETICULATE_PYTHON"));
  settings.environment->python_cells = python_cells;
  settings.resolution_turned_off = !dynamic;
  settings.executable = *executable;
  settings.environment_services = std::move(services);
  return new_shared_state(std::move(settings));
}

Result<std::shared_ptr<ClientRecord>> custom_worker_client(std::string worker, std::optional<std::string> relay,
                                                           bool no_sandbox, json::Object sandbox_settings,
                                                           std::shared_ptr<EnvironmentServices> services) {
  Result<std::string> executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  ClientSettings settings;
  settings.worker_program = std::move(worker);
  settings.relay_program = std::move(relay);
  settings.no_sandbox = no_sandbox;
  settings.sandbox_settings = std::move(sandbox_settings);
  settings.environment = custom_worker_environment();
  settings.executable = *executable;
  settings.environment_services = std::move(services);
  return new_shared_state(std::move(settings));
}

namespace {

/// The host's R home and Python as the target's worker environment names
/// them (`R_HOME`, `RETICULATE_PYTHON`); a value that is not a string is no
/// selection.
ssh::preparation::Selections selections_from_environment(const json::Object& sandbox_settings) {
  ssh::preparation::Selections selections;
  for (const json::Member& member : sandbox_settings) {
    if (member.key.view() != "environment" || !member.value.is(json::Kind::Object)) continue;
    for (const json::Member& variable : member.value.as_object()) {
      if (!variable.value.is(json::Kind::String)) continue;
      if (variable.key.view() == "R_HOME") selections.r_home = std::string(variable.value.as_string());
      if (variable.key.view() == "RETICULATE_PYTHON") selections.python = std::string(variable.value.as_string());
    }
  }
  return selections;
}

/// An SSH target: the preparation session opened under the start-up's
/// control, its client and discovery kept in the session.
Result<target_session::TargetSession> ssh_target(const settings::target::Target& target,
                                                 const std::vector<std::string>& writable_roots,
                                                 const json::Object& sandbox_settings, const ControlSink& sink) {
  auto session = std::make_shared<ssh::target::SshSession>();
  session->target = target;
  session->writable_roots = writable_roots;
  Result<ssh::preparation::client::OpenedSession> opened =
      ssh::preparation::client::start_session(*session, selections_from_environment(sandbox_settings), sink);
  if (!opened) return std::unexpected(opened.error());
  session->preparation = std::move(opened->client);
  session->discovery = std::move(opened->discovery);
  return target_session::TargetSession{target_session::SshTargetSession{std::move(session)}};
}

/// A Docker or Docker Sandbox target, prepared and proven by its runtime
/// probe.
Result<target_session::TargetSession> container_target(const settings::target::Target& target,
                                                       const std::vector<std::string>& writable_roots,
                                                       const json::Object& sandbox_settings, bool no_sandbox,
                                                       const ControlSink& sink) {
  Result<target_session::ContainerSession> container =
      target_session::probe_runtime(target, writable_roots, sandbox_settings, no_sandbox, sink);
  if (!container) return std::unexpected(container.error());
  return target_session::TargetSession{std::move(*container)};
}

}  // namespace

Result<std::shared_ptr<ClientRecord>> target_client(const settings::target::Target& target,
                                                    const std::vector<std::string>& writable_roots, bool no_sandbox,
                                                    json::Object sandbox_settings, const ControlSink& sink,
                                                    std::shared_ptr<EnvironmentServices> services, bool python_cells) {
  // An SSH host has a preparation session; the others are containers.
  Result<target_session::TargetSession> session =
      target_session::kind_of(target).id == target_kind::Id::Ssh
          ? ssh_target(target, writable_roots, sandbox_settings, sink)
          : container_target(target, writable_roots, sandbox_settings, no_sandbox, sink);
  if (!session) return std::unexpected(session.error());
  Result<std::string> executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  ClientSettings settings;
  settings.worker_program = *executable;
  settings.no_sandbox = no_sandbox;
  settings.sandbox_settings = std::move(sandbox_settings);
  if (const auto* ssh = std::get_if<target_session::SshTargetSession>(&*session)) {
    // The host prepares environments as this host does for a local worker:
    // its discovery decides whether it can, and its preparation session
    // runs every resolver there. Resolution turned off for the server is
    // off for the session wherever it runs.
    const ssh::target::SshSession& remote = *ssh->session;
    const bool dynamic = dynamic_resolution_wanted(std::getenv("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION"));
    settings.environment = ssh_session_environment(
        remote.discovery, dynamic && remote.preparation
                              ? std::make_shared<ssh::preparation::client::RemotePreparation>(remote.preparation)
                              : nullptr);
    settings.environment->python_cells = python_cells;
    settings.resolution_turned_off = !dynamic;
    settings.environment_services = std::move(services);
  } else {
    // A container's environment is its image's own.
    SessionEnvironment environment;
    env::set_without_resolution(environment);
    settings.environment = std::move(environment);
  }
  settings.executable = *executable;
  settings.target = std::move(*session);
  std::shared_ptr<ClientRecord> client = new_shared_state(std::move(settings));
  // Described once here, so that the server's later reads cannot fail.
  if (Result<std::optional<json::Object>> described = describe_runtime(*client); !described) {
    return std::unexpected(described.error());
  }
  return client;
}

Result<std::optional<json::Object>> describe_runtime(const ClientRecord& client) {
  if (!client.target) return std::optional<json::Object>();
  Result<json::Object> described = target_session::describe_runtime(*client.target, client.no_sandbox);
  if (!described) return std::unexpected(described.error());
  return std::optional<json::Object>(std::move(*described));
}

}  // namespace tarvick::worker_client::client
