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

/// Enabled languages from `TARVICK_LANGUAGES`, the worker client from
/// `factory` (a custom relay needs a custom worker), the runtime's
/// description, the session recorder (which creates nothing on disk yet),
/// the execution-target paragraph, then the `send` tool.
Result<std::unique_ptr<Server>> build_server(ServerStart start, const WorkerClientFactory& factory,
                                             RecordingStart recording = {});

}  // namespace tarvick::server
