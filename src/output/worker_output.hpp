#pragma once
/// The output tape of one worker session: everything the worker prints and
/// publishes and every notice the server adds, in order, cut into numbered
/// intervals that replies take. All of it sits behind one lock, which carries
/// no failure state: a holder that fails leaves the state as it was.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "transcript/artifact.hpp"
#include "transcript/cell_log.hpp"
#include "output/notices.hpp"
#include "output/response.hpp"
#include "output/terminal.hpp"

namespace tarvick::output {

enum class Stream { Stdout, Stderr };

/// What the output lock guards.
struct TapeState {
  /// Output of the current interval; never has a delivery target.
  Response open;
  /// A reply handed back unwritten, waiting for the next poll.
  std::optional<Response> recovery_slot;
  /// An incomplete UTF-8 sequence at the end of the last chunk, per stream.
  std::string pending_stdout;
  std::string pending_stderr;
  terminal::TerminalLine line;
  /// Sealed intervals not yet taken, oldest first.
  std::deque<std::pair<std::uint64_t, Response>> sealed;
  /// The raw log of the running cell, if any.
  std::optional<transcript::CellLog> cell_log;
  std::uint64_t next_interval_id = 0;
  /// Raw bytes of worker text received since the open interval began.
  std::uint64_t raw_observed = 0;
  /// The stream whose text fed the terminal line last.
  std::optional<Stream> current_stream;
};

class WorkerOutput {
 public:
  /// The locked state; the lock is held while this lives.
  class Locked {
   public:
    explicit Locked(WorkerOutput& output) : lock_(output.mutex_), state_(output.state_) {}
    TapeState& state() { return state_; }
    TapeState* operator->() { return &state_; }

   private:
    std::lock_guard<std::mutex> lock_;
    TapeState& state_;
  };

  Locked lock() { return Locked(*this); }

 private:
  std::mutex mutex_;
  TapeState state_;
};

/// Stores an image as a session artifact: its decoded bytes and MIME type in,
/// the artifact record out (none when the recorder stored nothing).
using RecordArtifact =
    std::function<Result<std::optional<transcript::RetainedArtifact>>(std::string_view bytes, std::string_view mime_type)>;

/// A new, empty tape.
std::shared_ptr<WorkerOutput> new_worker_output();

/// A decoded text chunk of a stream: counted, written to the cell log, and
/// fed through the terminal line. A change of stream ends the current line.
void append_worker_text(WorkerOutput& output, Stream stream, std::string_view text);
/// A raw byte chunk of a stream. A sequence cut off at its end waits for the
/// stream's next chunk; a chunk of the other stream first forces it out.
void append_worker_bytes(WorkerOutput& output, Stream stream, std::string_view bytes);
/// The stream ended: its pending bytes are decoded and its line ended.
void finish_worker_stream(WorkerOutput& output, Stream stream);

/// An image the worker published as Base64. Invalid data fails with "worker
/// returned invalid base64 image data: {}" and changes nothing. Over the
/// image budget it is only counted; within it, it is stored with `record`
/// (under the output lock) and shown. A failure to store it is returned.
Result<void> append_worker_image(WorkerOutput& output, const RecordArtifact& record, std::string_view data,
                                 std::string_view mime_type);
/// An image whose Base64 data the caller checked and that is stored (if at
/// all) later; `artifact` is what the caller already has.
void append_unrecorded_image(WorkerOutput& output, std::string data, std::string mime_type,
                             std::optional<transcript::RetainedArtifact> artifact);

/// Appends "[{text}]\n" as server-generated text on a line of its own.
void append_generated_line(WorkerOutput& output, std::string_view text);
/// Appends "[{text}]\n" as a control notice.
void append_notice(WorkerOutput& output, std::string_view text);
void append_display_notice(WorkerOutput& output, const Error& error);
/// Appends the worker's exit notices and marks the interval as an error.
void append_worker_exit(WorkerOutput& output, const WorkerExitReport& report);

/// Seals the open interval (ending the terminal line, leaving undecoded
/// stream bytes pending) and returns its id.
std::uint64_t seal_interval(WorkerOutput& output);
/// Seals and takes everything up to now, the recovery slot first.
Response take_output(WorkerOutput& output);
/// The same after decoding both streams' pending bytes.
Response flush_and_take_output(WorkerOutput& output);
/// Takes the recovery slot and the sealed intervals up to `id`, without
/// sealing; later intervals stay.
Response take_output_through(WorkerOutput& output, std::uint64_t id);

/// The text added when a cell runs without a log.
std::string cell_log_unavailable_notice(std::string_view error);

/// Opens a cell's output: seals what came before (decoding pending bytes),
/// takes it when `take_previous` is set, and installs the cell's log (if it
/// has one). A log still installed is a broken invariant.
Response open_cell_output(WorkerOutput& output, std::optional<transcript::CellLog> log, bool take_previous);
/// Ends a cell's output: seals the interval (decoding pending bytes), closes
/// and removes the cell's log and stores its counts in the cell's tracker.
std::uint64_t seal_cell_output(WorkerOutput& output);

/// Takes all output onto `response` on a new line, adds the exit notices and
/// makes the recovery slot its target.
Response settle_with_exit_notice(const std::shared_ptr<WorkerOutput>& output, Response response,
                                 const WorkerExitReport& report);

}  // namespace tarvick::output
