#pragma once
/// The server state shared by every request for the life of the process,
/// and its construction before anything is read from standard input.

#include <memory>

#include "common/error.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tool_router.hpp"
#include "server/worker_client.hpp"
#include "server_transport/admissions.hpp"
#include "transcript/recorder.hpp"

namespace tarvick::server {

struct Server {
  /// Shared with the transport, which admits `send` calls through it.
  std::shared_ptr<server_transport::ResponseAdmissions> admissions;
  std::shared_ptr<WorkerClient> worker_client;
  /// Lists exactly one tool, `send`, whose calls the request handler runs.
  mcp::ToolRouter router;
  EnabledLanguages languages;
  /// What the session knows of its client.
  mcp::Peer peer;
  /// Records every dispatched `send` under `.agents/tarvick/sessions/`.
  std::shared_ptr<transcript::TranscriptRecorder> recorder;
};

/// Where the session record goes: the working directory (read at
/// construction when absent) and what the recorder reaches the world
/// through; tests point both elsewhere.
struct RecordingStart {
  std::optional<transcript::WorkingDirectory> working_directory;
  transcript::RecorderOptions options;
};

/// A server whose worker client is still being built: what it needs before
/// anything is read, kept until the client exists.
struct ServerUnderConstruction {
  std::shared_ptr<Server> server;
  transcript::WorkingDirectory working_directory;
  transcript::RecorderOptions recorder_options;
};

/// The checks that come before the worker client: enabled languages from
/// `TARVICK_LANGUAGES` and a custom relay only with a custom worker; then
/// the admissions and the working directory.
Result<ServerUnderConstruction> begin_server(const ServerStart& start, RecordingStart recording);

/// Adds the worker client and what depends on it: the runtime's
/// description, the session recorder (which creates nothing on disk yet),
/// the execution-target paragraph, then the `send` tool.
std::shared_ptr<Server> complete_server(ServerUnderConstruction pending, const ServerStart& start,
                                        std::shared_ptr<WorkerClient> client);

/// Both steps with the worker client from `factory` between them.
Result<std::shared_ptr<Server>> build_server(ServerStart start, const WorkerClientFactory& factory,
                                             RecordingStart recording = {});

}  // namespace tarvick::server
