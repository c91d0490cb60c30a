#include "main/start.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/json/describe.hpp"
#include "common/json/reader.hpp"
#include "common/large_blocks.hpp"
#include "common/utf8.hpp"
#include "config/loader.hpp"
#include "docker_sandbox/checks.hpp"
#include "worker_client/client/construction.hpp"
#include "worker_client/client/startup.hpp"
#include "worker_client/environment/services.hpp"
#include "worker_client/send/session_client.hpp"
#include "server/languages.hpp"
#include "server/serve.hpp"

namespace tarvick::main {
namespace {

/// " at line {} column {}" of the first byte of the value in `text`.
std::string value_place(std::string_view text) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r') {
      ++column;
    } else if (c == '\n') {
      ++line;
      column = 1;
    } else {
      break;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

/// The sandbox settings object in the environment variable `name`.
Result<json::Object> settings_from_environment(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) {
    return fail(fmt::format("cannot read sandbox settings environment '{}': environment variable not found", name));
  }
  std::string text(raw);
  if (!utf8::is_valid(text)) {
    return fail(
        fmt::format("cannot read sandbox settings environment '{}': environment variable was not valid unicode", name));
  }
  auto value = json::parse(text);
  if (!value) return fail(fmt::format("invalid sandbox settings environment '{}': {}", name, value.error()));
  if (!value->is(json::Kind::Object)) {
    return fail(fmt::format("invalid sandbox settings environment '{}': {}{}", name,
                            json::invalid_type(json::describe(*value), "a map"), value_place(text)));
  }
  // A repeated key keeps its first place and takes the later value.
  json::Object settings;
  for (json::Member& member : value->as_object()) {
    bool replaced = false;
    for (json::Member& existing : settings) {
      if (existing.key.view() == member.key.view()) {
        existing.value = std::move(member.value);
        replaced = true;
        break;
      }
    }
    if (!replaced) settings.push_back(std::move(member));
  }
  return settings;
}

}  // namespace

std::vector<std::string> override_list(const cli::ConfigOverrides& top, const cli::ConfigOverrides& own) {
  std::vector<std::string> list = top.values;
  list.insert(list.end(), own.values.begin(), own.values.end());
  return list;
}

Result<std::shared_ptr<worker_client::client::ClientRecord>> default_worker_client(const server::ServerStart& start) {
  // A session without Python cells prepares no Python. A setting the
  // server refuses ends the start-up anyway.
  const char* languages_setting = std::getenv("TARVICK_LANGUAGES");
  Result<EnabledLanguages> languages = server::enabled_languages(
      languages_setting != nullptr ? std::optional<std::string_view>(languages_setting) : std::nullopt);
  const bool python_cells = !languages || languages->python;
  if (start.target) {
    // Preparing and probing a target can take long (an image pull); an MCP
    // client that gives up meanwhile cancels it.
    return worker_client::client::startup::run_with_input_watch<std::shared_ptr<worker_client::client::ClientRecord>>(
        start.mcp_input, [&](const worker_client::client::ControlSink& sink) {
          return worker_client::client::target_client(
              start.target->first, start.target->second, start.no_sandbox, start.sandbox_settings, sink,
              std::make_shared<worker_client::environment::ManagedEnvironment>(), python_cells);
        });
  }
  if (start.worker) {
    return worker_client::client::custom_worker_client(
        *start.worker, start.relay, start.no_sandbox, start.sandbox_settings,
        std::make_shared<worker_client::environment::ManagedEnvironment>());
  }
  // Finding R can take long; an MCP client that gives up meanwhile ends the
  // start-up instead of waiting for it.
  return worker_client::client::startup::run_with_input_watch<std::shared_ptr<worker_client::client::ClientRecord>>(
      start.mcp_input, [&](const worker_client::client::ControlSink& sink) {
        return worker_client::client::discover_local_client(
            start.no_sandbox, start.sandbox_settings, sink,
            std::make_shared<worker_client::environment::ManagedEnvironment>(), python_cells);
      });
}

Result<void> run_server(server::ServerStart start, const WorkerClientBuilder& build) {
  // The server reads lines of up to 64 MiB; their memory goes back once read.
  give_large_blocks_back();
  auto runtime = server::Runtime::build();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // The client's cells run on the server's pool.
  BlockingPool& pool = (*runtime)->pool;
  auto factory = [&build, &pool](const server::ServerStart& values)
      -> Result<std::shared_ptr<server::WorkerClient>> {
    auto built = build(values);
    if (!built) return std::unexpected(std::move(built.error()));
    return worker_client::send::serve_worker_client(std::move(*built), pool);
  };
  return server::serve(**runtime, std::move(start), factory);
}

std::optional<std::string> unenforced_restriction_warning(const settings::target::Target& target,
                                                          const json::Object& sandbox_settings, bool no_sandbox) {
  if (!no_sandbox || !std::holds_alternative<settings::target::Docker>(target.compute)) return std::nullopt;
  for (const json::Member& member : sandbox_settings) {
    if (member.key.view() != "network") continue;
    if (!member.value.is(json::Kind::String) || member.value.as_string() != "restricted") return std::nullopt;
    return "tarvick: sandbox.network: restricted is not enforced: a Docker target started with --no-sandbox joins "
           "Docker's bridge network, which reaches other hosts and the host's own services\n";
  }
  return std::nullopt;
}

namespace {

/// `--no-sandbox` without any configuration in `directory`: cells run on
/// this host, unsandboxed.
std::string unconfigured_host_warning(std::string_view directory) {
  return fmt::format(
      "tarvick: no .agents/tarvick/config.yaml in {}, so no target is configured: with --no-sandbox, cells run on "
      "this host without a sandbox\n",
      directory);
}

/// The server's start values from the configuration and the command line,
/// with the sandbox settings proven by the preflight where one runs.
Result<server::ServerStart> server_start(const cli::ConfigOverrides& top, cli::Serve serve,
                                         const StartSubsystems& subsystems) {
  auto loaded = config::load_project_configuration(override_list(top, serve.overrides));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->compute_provider) {
    auto checked =
        docker_sandbox::check_provider_options(loaded->sandbox_settings, false, !serve.writable_root.empty());
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  server::ServerStart start;
  start.worker = serve.worker;
  start.relay = serve.relay;
  start.no_sandbox = serve.no_sandbox;
  if (loaded->target) {
    start.target.emplace(std::move(*loaded->target), serve.writable_root);
    if (serve.worker || serve.relay) return fail("Execution targets require the built-in worker and relay");
    if (auto warning =
            unenforced_restriction_warning(start.target->first, loaded->sandbox_settings, serve.no_sandbox)) {
      // A warning that cannot be written changes nothing the session does.
      (void)write_fully(STDERR_FILENO, *warning);
    }
    start.sandbox_settings = std::move(loaded->sandbox_settings);
  } else if (serve.no_sandbox) {
    if (!loaded->source_label) {
      // A client started one directory away from its project would run a
      // container user's cells on this host, unsandboxed, without a word.
      std::error_code error;
      const std::filesystem::path directory = std::filesystem::current_path(error);
      (void)write_fully(STDERR_FILENO, unconfigured_host_warning(error ? "the current directory" : directory.string()));
    }
    start.sandbox_settings = json::Object{};
  } else {
    auto settings = subsystems.prepare_sandbox_launch(std::move(loaded->source_label),
                                                    std::move(loaded->sandbox_settings),
                                                    std::move(serve.writable_root));
    if (!settings) return std::unexpected(std::move(settings.error()));
    start.sandbox_settings = std::move(*settings);
  }
  return start;
}

/// A start-up that failed before the server could run: an MCP client that
/// sees only the end of the connection cannot tell its user why, so the
/// server still answers `initialize` and rejects the first request with the
/// failure, as it does for a target that cannot start. The failure stays the
/// process's (and so goes to standard error); one of the server's own comes
/// after it.
Error reported_to_client(Error failure, const StartSubsystems& subsystems) {
  const WorkerClientBuilder failing =
      [&failure](const server::ServerStart&) -> Result<std::shared_ptr<worker_client::client::ClientRecord>> {
    return std::unexpected(failure);
  };
  Result<void> served = subsystems.serve(server::ServerStart{}, failing);
  if (!served && served.error().message() != failure.message()) failure.additionally(served.error().message());
  return failure;
}

}  // namespace

Result<void> run_serve(const cli::ConfigOverrides& top, cli::Serve serve, const StartSubsystems& subsystems) {
  Result<server::ServerStart> start = server_start(top, std::move(serve), subsystems);
  if (!start) return std::unexpected(reported_to_client(std::move(start.error()), subsystems));
  // The single-threaded runtime belongs to the server, which builds it and
  // runs on this thread.
  return subsystems.serve(std::move(*start), subsystems.build_worker_client);
}

Error check_standalone_sandbox(const std::vector<std::string>& command, std::optional<std::uint32_t> exit_with_parent,
                               const std::optional<std::string>& config_env,
                               const std::optional<std::string>& settings_env,
                               std::vector<std::string> writable_roots, const std::vector<std::string>& overrides,
                               const StartSubsystems& subsystems) {
  if (!overrides.empty() && (config_env || settings_env)) {
    return Error("configuration overrides cannot be combined with --config-env or --settings-env");
  }
  json::Object settings;
  if (config_env) {
    // An empty mapping: the runner reads its configuration itself.
  } else if (settings_env) {
    auto read = settings_from_environment(*settings_env);
    if (!read) return std::move(read.error());
    settings = std::move(*read);
  } else {
    auto loaded = config::load_project_configuration(overrides);
    if (!loaded) return std::move(loaded.error());
    if (loaded->compute_provider) {
      return Error(
          "standalone sandbox is local and cannot use the resolved compute provider; use tarvick serve for Docker "
          "Sandbox execution");
    }
    auto prepared = subsystems.prepare_sandbox_launch(std::move(loaded->source_label),
                                                    std::move(loaded->sandbox_settings), std::move(writable_roots));
    if (!prepared) return std::move(prepared.error());
    settings = std::move(*prepared);
  }
  return subsystems.exec_private_runner(command, exit_with_parent, config_env, settings_env, std::move(settings));
}

}  // namespace tarvick::main
