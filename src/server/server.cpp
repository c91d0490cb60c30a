/*
 * Assembles the state shared by requests in two steps around the making of the worker client.
 * begin_server makes the checks that need no client, complete_server then fills in what has to be
 * asked of one, and build_server runs the two with the factory between them. An error from
 * begin_server or the factory is passed on as it is, and the partly built server is dropped with
 * it.
 */
#include "server/server.hpp"

#include <cstdlib>

#include "server/execution_target.hpp"
#include "server/languages.hpp"
#include "server/send_tool.hpp"

namespace tarvick::server {

Result<ServerUnderConstruction> begin_server(const ServerStart& start, RecordingStart recording) {
  // Read first, as the project directory the server was started in; a
  // failure is reported by the recorder when it first needs the directory.
  transcript::WorkingDirectory working_directory =
      recording.working_directory ? std::move(*recording.working_directory) : transcript::read_working_directory();
  // An unset variable becomes nullopt and a set but empty one an empty view, so enabled_languages
  // can tell the two apart.
  const char* raw = std::getenv("TARVICK_LANGUAGES");
  auto languages = enabled_languages(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  if (!languages) return std::unexpected(std::move(languages.error()));
  // With a target set this check is skipped; without one, a relay alone is refused, while a worker
  // alone or both together pass.
  if (!start.target && !start.worker && start.relay) return fail("a custom relay requires a custom worker");
  auto server = std::make_shared<Server>();
  server->admissions = server_transport::ResponseAdmissions::create();
  server->languages = *languages;
  return ServerUnderConstruction{std::move(server), std::move(working_directory), std::move(recording.options)};
}

std::shared_ptr<Server> complete_server(ServerUnderConstruction pending, const ServerStart& start,
                                        std::shared_ptr<WorkerClient> client) {
  std::shared_ptr<Server> server = std::move(pending.server);
  server->worker_client = std::move(client);
  std::optional<json::Object> runtime = server->worker_client->describe_runtime();
  std::optional<json::Value> target;
  // Copied rather than moved, because the paragraph below is written from the same runtime.
  if (runtime) target = json::Value(*runtime);
  // Both answers must be in the options before these are moved into the recorder.
  pending.recorder_options.found_python = server->worker_client->found_python_interpreter();
  pending.recorder_options.python_user_site_outside = server->worker_client->python_user_site_outside();
  server->recorder = transcript::TranscriptRecorder::create(std::move(pending.working_directory),
                                                            server->worker_client->dynamic_resolution(),
                                                            std::move(target), std::move(pending.recorder_options));
  server->worker_client->set_transcript_recorder(server->recorder);
  std::string paragraph = describe_execution_target(start.sandbox_settings, start.no_sandbox, runtime);
  // Listed by the router; the request handler runs its calls itself, since
  // admission, recording and the reply's delivery wrap the tool.
  server->router.add(send_tool(server->languages, server->worker_client->dynamic_resolution(), paragraph), {});
  return server;
}

Result<std::shared_ptr<Server>> build_server(ServerStart start, const WorkerClientFactory& factory,
                                             RecordingStart recording) {
  auto pending = begin_server(start, std::move(recording));
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Reached only once the checks have passed, so a refused configuration never probes a target or
  // discovers a runtime.
  auto client = factory(start);
  if (!client) return std::unexpected(std::move(client.error()));
  return complete_server(std::move(*pending), start, std::move(*client));
}

}  // namespace tarvick::server
