// Building the worker client at start-up.

#include "worker_client/client/construction.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

namespace tarvick::worker_client {

Result<std::string> own_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(fmt::format("failed to locate the R worker executable: {}", os_error_text(error.value())));
  return path.string();
}

PythonSelection python_selection_from(const char* reticulate_python) {
  if (reticulate_python == nullptr || *reticulate_python == '\0' || std::strcmp(reticulate_python, "managed") == 0) {
    return PythonSelection{PythonSelection::Default{}};
  }
  return PythonSelection{PythonSelection::Interpreter{reticulate_python}};
}

Result<std::shared_ptr<WorkerClient>> discover_local_client(bool no_sandbox, json::Object sandbox_settings,
                                                            const ControlSink& sink) {
  PythonSelection python = python_selection_from(std::getenv("RETICULATE_PYTHON"));
  Result<std::string> executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  if (Result<void> found = discover_worker_r_home(sink); !found) return std::unexpected(found.error());
  ClientSettings settings;
  settings.worker_program = *executable;
  settings.worker_arguments = {"worker"};
  settings.no_sandbox = no_sandbox;
  settings.sandbox_settings = std::move(sandbox_settings);
  settings.environment = SessionEnvironment{{}, std::nullopt, std::move(python), ResolverConfiguration::Unavailable, false};
  settings.executable = *executable;
  return new_shared_state(std::move(settings));
}

Result<std::shared_ptr<WorkerClient>> custom_worker_client(std::string worker, std::optional<std::string> relay,
                                                           bool no_sandbox, json::Object sandbox_settings) {
  Result<std::string> executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  ClientSettings settings;
  settings.worker_program = std::move(worker);
  settings.relay_program = std::move(relay);
  settings.no_sandbox = no_sandbox;
  settings.sandbox_settings = std::move(sandbox_settings);
  settings.environment = SessionEnvironment{{}, std::nullopt, std::nullopt, ResolverConfiguration::CustomWorker, true};
  settings.executable = *executable;
  return new_shared_state(std::move(settings));
}

Result<std::shared_ptr<WorkerClient>> target_client() {
  return fail("execution targets are not available in this build yet");
}

}  // namespace tarvick::worker_client
