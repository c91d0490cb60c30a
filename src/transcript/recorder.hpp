#pragma once
/// The session recorder: the on-disk record of one server run under
/// `.agents/tarvick/sessions/<run_id>/` beside the project.
///
/// Recording is a by-product and never changes a reply: no operation here
/// returns a recording failure to an MCP client. The first failure switches
/// recording off for the rest of the process and prints one line on standard
/// error, which the server also adds once to the next reply (a client rarely
/// sees the server's standard error). A failure of `transcript.md` or of
/// `transcript.qmd` switches off only that file (both, when they cannot be
/// created), and the other and the event log go on: its line too is printed
/// and added once to the next reply. A projection that another program cut
/// short, replaced, moved or deleted is started afresh, and a line says so.
///
/// Every operation does synchronous file I/O under the recorder's one lock,
/// so callers on the server's scheduler must reach it through the blocking
/// pool; only the Quarto document's changes may run elsewhere
/// (`RecorderOptions::run_document_work`), each one settled by the next
/// operation before it writes. Lock order: a cell's `CellOutputTracker` lock, then the recorder's,
/// then a call's artifact slot; never the other way.
///
/// How the server uses it:
///  - at start-up, `TranscriptRecorder::create` with the working directory
///    read by `read_working_directory`, the dynamic-resolution flag and the
///    target description; it creates nothing on disk;
///  - for each dispatched `send`, `record_tool_call` before the route runs,
///    and `record_tool_result` with the returned `Call` before the reply is
///    written;
///  - at the start of each cell, `create_cell_log` (the log is installed on
///    the tape; a failure text becomes the tape's "not created" notice);
///  - for images arriving from the worker while a call runs,
///    `record_artifact` (the tape's artifact callback); for a reply's images
///    without an artifact, `retain_result_image`, then
///    `Call::retain_result_images` with the reply's list;
///  - for a new container or microVM generation, `record_target_generation`;
///  - when the worker reports the interpreter its Python started in,
///    `record_python_started`;
///  - when the worker says a cell stopped before its end, `record_cell_stopped`
///    before the reply that tells its end is recorded;
///  - when its own recording task fails, `disable_recording`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/poison.hpp"
#include "transcript/artifact.hpp"
#include "transcript/cell_log.hpp"
#include "transcript/events.hpp"
#include "transcript/quarto_file.hpp"
#include "transcript/session_files.hpp"
#include "transcript/times.hpp"

namespace tarvick::transcript {

/// The server's working directory, or why it could not be read ("failed to
/// find the current working directory: {}"); the recorder reports the latter
/// only when it first needs the directory.
using WorkingDirectory = std::expected<std::string, std::string>;
WorkingDirectory read_working_directory();

/// What the recorder reaches the world through, and what the server found
/// there for it; tests replace any of it.
struct RecorderOptions {
  std::shared_ptr<FileSystem> files = system_file_system();
  Clock clock = system_now;
  /// Zero means this process's id.
  std::uint64_t process_id = 0;
  /// Where the one-line notices go; standard error when empty.
  std::function<void(std::string_view)> print_notice;
  /// Most bytes each cell's log retains.
  std::uint64_t cell_log_limit = kCellLogRetentionLimit;
  /// Where the Quarto document's file changes run (the server: its blocking
  /// pool, off the path of the call being recorded); empty: within the
  /// operation that makes them. Either way they happen one at a time and in
  /// order, each before the next operation writes anything, and a failure is
  /// reported by the operation that finds it (or when the recorder ends).
  quarto::RunDocumentWork run_document_work;
  /// An interpreter on this host outside everything the session's cells can
  /// write: the Quarto document's Python cells run in it when the session
  /// records none; without one they are shown, not run.
  std::optional<std::string> found_python;
  /// Whether Python's user site-packages lie outside everything the
  /// session's cells can write: when not, the document's Python starts
  /// without them.
  bool python_user_site_outside = false;
};

/// The recording handle of one tool call: its id when it was recorded, and
/// the slot for the images its reply retained as artifacts.
class Call {
 public:
  Call();
  std::optional<std::uint64_t> id() const { return id_; }

  /// Stores the reply's retained artifacts, in reply order, once. Fails with
  /// "tool call artifact lock poisoned" or "tool call {} already retained
  /// result images"; the caller then switches recording off.
  Result<void> retain_result_images(std::vector<RetainedArtifact> artifacts) const;
  /// Stores the recorded calls whose replies, handed back unwritten, the
  /// reply gives again; the result's record names them. Fails with "tool
  /// call artifact lock poisoned"; the caller then switches recording off.
  Result<void> note_repeated_calls(std::vector<std::uint64_t> call_ids) const;

 private:
  friend class TranscriptRecorder;
  struct Slot {
    PoisonableMutex mutex;
    std::optional<std::vector<RetainedArtifact>> artifacts;
    std::vector<std::uint64_t> repeated_calls;
  };
  std::optional<std::uint64_t> id_;
  std::shared_ptr<Slot> slot_;
};

class TranscriptRecorder : public std::enable_shared_from_this<TranscriptRecorder> {
 public:
  /// Never fails and creates nothing on disk. `target` describes a remote or
  /// container target; absent on the local host.
  static std::shared_ptr<TranscriptRecorder> create(WorkingDirectory working_directory, bool dynamic_resolution,
                                                    std::optional<json::Value> target, RecorderOptions options = {});
  ~TranscriptRecorder();

  /// Records a `send` call (creating the session directory on the first
  /// one). `request_meta` is the request's metadata as the MCP layer
  /// delivered it, `params` the `tools/call` parameters. The call has no id
  /// when recording is off or failed.
  Call record_tool_call(const json::Value& request_id, const json::Object& request_meta, const json::Value& params);
  /// Records the call's outcome, checking its images against the artifacts
  /// the call retained. A call without an id records nothing.
  void record_tool_result(const Call& call, const ToolOutcome& outcome);
  /// Records a new generation of a container or microVM target.
  void record_target_generation(const std::optional<std::string>& container_id,
                                const std::optional<SandboxIdentity>& sandbox);

  /// Records that the worker's Python started in the interpreter at
  /// `python` (the Quarto document renders its Python cells there, unasked
  /// only when `vouched`); nothing before the session directory exists.
  void record_python_started(std::string_view python, bool vouched);

  /// Records that the cell of call `call_id` stopped before its end, where
  /// its worker said (the Quarto document runs only what ran of it).
  void record_cell_stopped(std::uint64_t call_id, std::uint64_t end, bool failed);

  /// Decodes a reply image's Base64 data and stores it as an artifact. A
  /// decoding failure is returned ("worker returned invalid base64 image
  /// data: {}"); the caller switches recording off with it.
  Result<std::optional<RetainedArtifact>> retain_result_image(std::optional<std::uint64_t> call_id,
                                                              std::string_view base64, std::string_view mime_type);
  /// Writes an image to `artifacts/` and records it; nothing without a call
  /// id, when recording is off, or after a failure (which switches it off).
  std::optional<RetainedArtifact> record_artifact(std::optional<std::uint64_t> call_id, std::string_view bytes,
                                                  std::string_view mime_type);
  /// Creates the raw log of the call's cell in `outputs/`: the log, nothing
  /// when recording is off, or the reason it was not created. Does not
  /// switch recording off.
  Result<std::optional<CellLog>> create_cell_log(std::uint64_t call_id);
  /// Records a `cell_output` event (a cell's tracker calls this).
  void record_cell_output(const CellOutputRecord& record);

  /// Switches recording off with `reason` unless it is off already.
  void disable_recording(std::string_view reason);

  /// The reason recording is off, if it is.
  std::optional<std::string> disabled_reason();
  /// The lines printed when recording or its projections were switched off
  /// ("tarvick: transcript recording disabled: {}", "tarvick: transcript
  /// projections disabled: {}", "tarvick: transcript projection {} disabled:
  /// {}") or a projection's file was started afresh,
  /// in the order they were printed and without the last newline, each
  /// given once: the client is told in the next reply, then never again. A
  /// projection's line that waits for the reply already is neither printed
  /// nor kept again.
  std::optional<std::string> take_reply_notice();
  /// The session directory, once it exists.
  std::optional<std::string> session_directory();

 private:
  struct Session;
  struct State;
  struct Notices {
    std::optional<std::string> disabled;
    std::optional<std::string> projections;
    std::vector<std::string> projection_notices;
  };
  template <class T>
  using Step = std::function<Result<T>(State&)>;

  TranscriptRecorder(WorkingDirectory working_directory, bool dynamic_resolution, std::optional<json::Value> target,
                     RecorderOptions options);

  /// The frame of every recording operation: skip when recording is off,
  /// switch it off on a poisoned lock or a failed step, and print what
  /// needs printing once the lock is released.
  template <class T>
  std::optional<T> run(const Step<T>& step);
  Result<Session*> materialize(State& state);
  Result<void> append_event(Session& session, json::Object event);
  Result<void> append_event_at(Session& session, json::Object event, Instant at);
  /// Under the lock: the notice to print when this newly disabled recording.
  std::optional<std::string> disable_locked(State& state, std::string reason);
  /// Under the lock: what the session's projections told since it was last
  /// asked, for printing, and kept for the next reply as well.
  void take_projection_notices(State& state, Notices& notices);
  /// Under the lock: keeps `line` for the next reply, after any line kept
  /// and not given yet.
  static void keep_for_reply(State& state, const std::string& line);
  /// Under the lock: whether `line` is kept for the next reply already.
  static bool waiting_for_reply(const State& state, std::string_view line);
  void print(const Notices& notices);

  PoisonableMutex mutex_;
  std::unique_ptr<State> state_;
  RecorderOptions options_;
};

}  // namespace tarvick::transcript
