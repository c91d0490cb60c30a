#pragma once
/// What the server needs of the session's worker client, and how it is
/// made. The server builds one client at start-up, hands it every dispatched
/// `send` call, and shuts it down on every way out of `serve`.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/languages.hpp"
#include "server/send_arguments.hpp"
#include "server/tool_result.hpp"
#include "settings/target/records.hpp"
#include "transcript/recorder.hpp"
#include "output/delivery.hpp"

namespace tarvick::server {

/// Hands a reply's delivery to the transport, which settles it by the write
/// of this request's answer: cancelled once written, delivered back to its
/// target when the write failed or never happened.
using DeliveryRegistrar = std::function<void(output::ResponseDelivery)>;

/// Runs the wake-up it is given once the client cancels the call (at once
/// when it already has), on the thread that reads the client's messages,
/// before the next message is read.
using CancelWatch = std::function<void(std::function<void()>)>;

/// One dispatched `send` call as the worker client receives it.
struct SendCall {
  SendArguments arguments;
  EnabledLanguages languages;
  /// The session recorder; absent when nothing records this server.
  std::shared_ptr<transcript::TranscriptRecorder> recorder;
  /// This call's recording handle (without an id when recording is off).
  transcript::Call recorded_call;
  /// Empty when no transport tracks the write (the reply then counts as
  /// written as soon as it is returned).
  DeliveryRegistrar register_delivery;
  /// Empty when nothing can cancel the call.
  CancelWatch on_cancel;
};

class WorkerClient {
 public:
  virtual ~WorkerClient() = default;

  /// The runtime of a container or remote target as a JSON object; nothing
  /// for this host.
  virtual std::optional<json::Object> describe_runtime() const = 0;

  /// Hands the client the session recorder, which it tells of the
  /// containers or microVMs its workers run in.
  virtual void set_transcript_recorder(std::shared_ptr<transcript::TranscriptRecorder> /*recorder*/) {}

  /// Whether requirements can be prepared in this session.
  virtual bool dynamic_resolution() const = 0;

  /// An interpreter on this host, outside everything the session's cells
  /// can write, that the session record's document runs its Python cells
  /// in when the session recorded none; none on a target.
  virtual std::optional<std::string> found_python_interpreter() const { return std::nullopt; }

  /// Whether Python's user site-packages on this host lie outside
  /// everything the session's cells can write; false on a target.
  virtual bool python_user_site_outside() const { return false; }

  /// The send flow of one call; runs on the blocking pool and may block
  /// until the reply is ready. Refusals come back as error results; it
  /// never fails the request itself.
  virtual ToolResult send(SendCall call) = 0;

  /// Marks the session as shutting down and retires the worker's processes
  /// by `deadline`; blocking. Called exactly once, however `serve` ends.
  virtual Result<void> shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

/// The server's start values: the inputs of the worker client's
/// construction and of the `send` tool's description.
struct ServerStart {
  /// A custom worker command, and a custom relay command for it.
  std::optional<std::string> worker;
  std::optional<std::string> relay;
  bool no_sandbox = false;
  json::Object sandbox_settings;
  /// The validated execution target with the `--writable-root` paths.
  std::optional<std::pair<settings::target::Target, std::vector<std::string>>> target;
  /// What stands for the MCP channel's standard input (set by `serve`): a
  /// start-up that discovers the runtime gives up when it closes meanwhile
  /// with nothing left to read.
  int mcp_input = 0;
};

/// Makes the client: with a target its start-up probes or prepares it; with
/// a custom worker it only remembers the commands; otherwise it discovers R
/// and `uv` on this host. Its error ends `serve` before any MCP message.
using WorkerClientFactory = std::function<Result<std::shared_ptr<WorkerClient>>(const ServerStart&)>;

}  // namespace tarvick::server
