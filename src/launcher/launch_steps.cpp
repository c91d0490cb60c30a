#include "launcher/launch_steps.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/process/orphans.hpp"
#include "common/process/own_executable.hpp"
#include "docker_sandbox/checks.hpp"
#include "launch_protocol/records.hpp"
#include "launch_protocol/remote_workspace.hpp"
#include "launch_protocol/worker_environment.hpp"
#include "launcher/diagnostics_capture.hpp"
#include "launcher/launch_environment.hpp"
#include "launcher/runtime_spawn.hpp"
#include "sandbox/git_protection/server_memory.hpp"
#include "sandbox/installation.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/runner_exec.hpp"
#include "sandbox/settings.hpp"

namespace tarvick::launcher {

using sandbox::kSettingsVariable;

/// The steps before the report; `confirmed` follows every runtime started.
Result<void> launch(const target_kind::TargetKind& kind, bool probe, SteadyTime deadline, bool& confirmed,
                    launch_protocol::UnfinishedFrame& unfinished) {
  const std::string_view label = kind.label;
  // A runtime that dies without ending its tree (killed, say) leaves orphans:
  // they are handed to the launcher rather than to the target's init.
  if (int error = tarvick::process::become_subreaper(); error != 0) {
    return fail(fmt::format("cannot become the subreaper of the {} runtime: {}", label, os_error_text(error)));
  }
  auto payload = launch_protocol::read_record_frame(STDIN_FILENO, deadline, label);
  if (!payload) return std::unexpected(payload.error());

  auto bootstrap = launch_protocol::read_bootstrap(*payload);
  if (!bootstrap) return fail(fmt::format("invalid {} bootstrap: {}", label, bootstrap.error()));
  payload->clear();
  if (auto compatible = launch_protocol::check_compatible(label, bootstrap->version, bootstrap->build); !compatible)
    return compatible;
  // The server's repository ledger follows the bootstrap: read whole before
  // anything of the input reaches the runtime.
  std::optional<std::string> ledger;
  if (bootstrap->repository_ledger) {
    auto text = launch_protocol::read_repository_ledger(STDIN_FILENO, *bootstrap->repository_ledger, deadline, label);
    if (!text) return std::unexpected(text.error());
    ledger = std::move(*text);
  }

  bool direct = bootstrap->no_sandbox;
  if (bootstrap->provider == settings::target::Provider::Compute) {
    if (kind.id != target_kind::Id::DockerSandbox) {
      return fail("compute enforcement requires Docker Sandbox execution");
    }
    if (auto allowed =
            docker_sandbox::check_provider_options(bootstrap->policy, false, !bootstrap->writable_roots.empty());
        !allowed) {
      return allowed;
    }
    direct = true;
  }

  if (auto entered = launch_protocol::enter_remote_workspace(bootstrap->workspace); !entered) return entered;

  auto executable = process::own_executable();
  if (!executable) return std::unexpected(executable.error());
  const std::string exe = executable->string();

  process::Command command(exe);
  json::Object settings;
  if (direct) {
    auto workload = launch_protocol::launch::read_workload_environment(bootstrap->policy);
    if (!workload) return fail(fmt::format("invalid direct worker environment: {}", workload.error()));
    apply_workload_environment(std::move(*workload), command);
    settings = std::move(bootstrap->policy);
  } else {
    auto built = sandbox::launch::build_sandbox_settings(std::move(bootstrap->policy),
                                                         std::move(bootstrap->writable_roots), bootstrap->workspace);
    if (!built) return std::unexpected(built.error());
    settings = std::move(*built);
  }

  if (kind.id != target_kind::Id::Ssh) {
    set_container_environment(command, settings, kind.compute_kind);
  } else if (bootstrap->environment) {
    if (auto set = set_managed_environment(*bootstrap->environment, command); !set) return set;
  } else {
    command.env("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", "0");
    command.env("RETICULATE_USE_MANAGED_VENV", "no");
    command.env_remove("TARVICK_MANAGED_PYTHON");
    command.env_remove("TARVICK_PREINSTALLED");
  }
  command.env_remove(std::string(kSettingsVariable));
  if (auto exported = launch_protocol::export_worker_environment(settings, command.env_changes); !exported)
    return exported;

  // Sandboxed, the runtime and its preflight run inside this executable's
  // `sandbox` subcommand, with the settings in its environment.
  std::string settings_text;
  // Each runtime's command line starts with this executable, which `command`
  // runs already when it starts directly.
  auto runtime_command = [&](const std::vector<std::string>& runtime) {
    if (!direct) return sandbox::launch::wrap_command(exe, ::getpid(), settings_text, runtime, command.env_changes);
    process::Command started = command;
    started.args.insert(started.args.end(), runtime.begin() + 1, runtime.end());
    return started;
  };
  if (!direct) {
    // Kept: a runner started here is handed the same settings.
    settings_text = json::to_string(json::Value(json::Object(settings)));
    // The settings travel in one environment string; the kernel refuses a
    // longer one only at exec (E2BIG), after the start looked fine.
    const std::size_t entry = kSettingsVariable.size() + 1 + settings_text.size() + 1;
    if (entry > kMaxEnvironmentString) {
      return fail(fmt::format(
          "invalid {} bootstrap: the sandbox settings take {} bytes, more than the {} bytes one environment "
          "variable can hold",
          label, entry, kMaxEnvironmentString));
    }
    // A proof to the runner: no search and no lock wait, which the
    // runtime's start does once.
    if (auto checked = run_short_runtime(runtime_command({std::string(sandbox::launch::kPreflightProgram)}), true, true,
                                         kind, deadline, confirmed, unfinished);
        !checked) {
      return checked;
    }
  }

  const std::string greeting = json::record_to_string(launch_protocol::Hello{});
  auto output = launch_protocol::duplicate_descriptor(STDOUT_FILENO);
  if (!output) return std::unexpected(output.error());
  auto output_stream = launch_protocol::nonblocking_stream(std::move(*output), UniqueFd(), deadline);
  if (!output_stream) return std::unexpected(output_stream.error());
  if (auto written = launch_protocol::transfer::write_typed_frame(*output_stream, launch_protocol::FrameType::Greeting,
                                                                  greeting, unfinished);
      !written) {
    return fail(written.error().message());
  }
  output_stream->close();

  if (probe) {
    return run_short_runtime(runtime_command({exe, "image-runtime-probe"}), !direct, false, kind, deadline, confirmed,
                             unfinished);
  }
  const std::vector<std::string> relay = {exe, "worker-relay", exe, "worker"};
  if (direct || !ledger) {
    return spawn_runtime(runtime_command(relay), true, !direct, std::nullopt, confirmed, unfinished, label);
  }
  // The server's memory reaches the runner as it does on the server's own
  // machine: the verified runner started here in place of the subcommand
  // (which would not pass a ledger on), reading and writing back a memory
  // file only it inherits, and never the project's record in this
  // workspace. What it wrote back goes to the server ahead of the output.
  auto runner = sandbox::installation::verify_private_runner();
  if (!runner) return std::unexpected(runner.error());
  auto file = sandbox::git_protection::ledger_file(*ledger);
  if (!file) return std::unexpected(file.error());
  auto started = sandbox::launch::verified_runner_command(runtime_command(relay), relay, settings, *runner, ::getpid(),
                                                          file->get(), false);
  if (!started) return std::unexpected(started.error());
  return spawn_runtime(std::move(*started), true, true, std::nullopt, confirmed, unfinished, label, std::move(*file));
}

}  // namespace tarvick::launcher
