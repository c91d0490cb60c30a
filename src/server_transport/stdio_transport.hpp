#pragma once
/// The server's MCP transport: one JSON-RPC message per line on standard
/// input and output. The service loop's thread reads; writes run on the
/// blocking pool. Every `send` tool call is admitted
/// before it is handed on, and the write of its answer settles its reply; the
/// end of input closes admissions, signals its instant once, and makes a
/// write that cannot finish at once give up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/blocking_pool.hpp"
#include "common/channel.hpp"
#include "common/fd.hpp"
#include "mcp/transport.hpp"
#include "server_transport/admissions.hpp"

namespace tarvick::server_transport {

/// Carries the monotonic instant at which standard input ended.
using StdinClosed = Channel<std::chrono::steady_clock::time_point>;

class StdioTransport final : public mcp::Transport {
 public:
  /// Reads `input` and writes `output` (neither is closed here). The instant
  /// at which input ends, by end of file or a read error, goes to
  /// `stdin_closed`, at most once.
  static IoResult<std::shared_ptr<StdioTransport>> open(int input, int output, BlockingPool& pool,
                                                        StdinClosed::Sender stdin_closed,
                                                        std::shared_ptr<ResponseAdmissions> admissions);
  ~StdioTransport() override;

  std::optional<mcp::Message> receive() override;
  void send(mcp::Message message, mcp::WriteDone done) override;
  void close() override;
  /// From now on input counts as ended once `deadline` has passed: a read
  /// waits no longer than that. What was read before stays readable.
  void end_input_at(std::chrono::steady_clock::time_point deadline);

  /// Lines longer than this are read in several pieces.
  static constexpr std::size_t kReadChunk = 65536;
  /// A line buffer grown past this by a long line leaves with that line,
  /// so that its memory is given back once the line is read.
  static constexpr std::size_t kKeptCapacity = 2 * kReadChunk;
  /// Writes queued beyond this make the writer of the next one wait.
  static constexpr std::size_t kQueueLimit = 64;

 private:
  struct Frame {
    std::string line;
    mcp::WriteDone done;
    /// The write of a tracked `send` answer, settled by the outcome.
    std::optional<PendingResponseWrite> pending;
    /// How much of the line went out so far.
    std::size_t sent = 0;
    /// The line's start was looked at (`start_line`).
    bool started = false;
  };

  StdioTransport(int input, int output, BlockingPool& pool, StdinClosed::Sender stdin_closed,
                 std::shared_ptr<ResponseAdmissions> admissions, UniqueFd closed_wake);

  /// The next line without its line feed, or nothing at the end of input.
  /// A line longer than mcp::kMaxLineBytes is never held whole: its bytes
  /// are dropped as they arrive, up to its line feed, and reading goes on
  /// with the next line.
  std::optional<std::string> next_line();
  /// The line ending at `end` in the buffer, taken out of it.
  std::string take_line(std::size_t end);
  /// Reads once into the buffer; false at end of input.
  bool fill();
  /// Whether input can be read (or its end seen) before `deadline`.
  bool input_readable_by(std::chrono::steady_clock::time_point deadline) const;
  void input_ended();
  /// Refuses further admissions and wakes a blocked write.
  void close_admissions();
  /// The writer job: writes queued frames in order until the transport closes.
  void write_frames();
  /// Writes one line on from `offset`, which tells how much of it went out,
  /// also when the write failed or was given up.
  IoResult<void> write_frame(const std::string& line, std::size_t& offset);
  /// Writes as much of the frame as the output takes without blocking; true
  /// with the outcome in `written` when the line is done or failed, false
  /// when the rest must wait for the output. The caller holds the write role.
  bool write_ready(Frame& frame, IoResult<void>& written);
  /// Puts the line feed that ends a line given up part-way before the frame,
  /// once. The caller holds the write role.
  void start_line(Frame& frame);
  /// Settles a frame whose write ended. The caller holds the write role.
  void settle(Frame& frame, IoResult<void> written);

  const int input_;
  const int output_;
  BlockingPool& pool_;
  StdinClosed::Sender stdin_closed_;
  std::shared_ptr<ResponseAdmissions> admissions_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  /// Inside a line over the cap, until its line feed.
  bool discarding_ = false;
  bool input_done_ = false;
  std::optional<std::chrono::steady_clock::time_point> input_deadline_;

  /// Readable once admissions are closed: a write blocked on output gives up.
  UniqueFd closed_wake_;
  std::mutex write_mutex_;
  std::condition_variable write_changed_;
  std::deque<Frame> frames_;
  /// The write role: held by the writer, or by a sender writing its own line
  /// while nothing else waits; whoever holds it may write to the output.
  bool writing_ = false;
  /// The last line written ended part-way (guarded by the write role).
  bool line_open_ = false;
  bool writer_closed_ = false;
  bool writer_running_ = false;
  BlockingJob<std::monostate> writer_;
};

}  // namespace tarvick::server_transport
