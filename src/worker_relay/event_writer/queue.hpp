#pragma once
/// The bounded queue between the relay's event producers and the one thread
/// that writes standard output. Events are serialised once, when queued.
/// Worker output (reader mode) waits for room, so a slow host slows the
/// worker down; the supervisor's own events never wait: one that finds no
/// room is refused, and part of the supervisor's room is kept for the events
/// that close a run, so those always fit.
///
/// Once standard output is retired the host's reading is watched: a host that
/// takes nothing for `StallLimits::cut_output` makes the queue drop the worker
/// output still waiting (counted, so the run can say how much was lost) and
/// let the closing events through; the line being written is always finished
/// first, and only a host that stays silent for `StallLimits::give_up` after
/// that fails the stream.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/poison.hpp"
#include "worker_relay/control.hpp"
#include "protocol/messages.hpp"

namespace tarvick::worker_relay::event_writer {

/// Reader: worker output and messages (waits for room). Supervisor: the
/// supervisor's answers during a run (never waits; refused without room).
/// Closing: the events that end a run, which may use the room kept for them.
enum class EnqueueMode { Reader, Supervisor, Closing };

/// What became of an event offered to the queue.
enum class Admission {
  Queued,
  Dropped,  ///< worker output after the host stalled: counted as lost
  NoRoom,   ///< a supervisor event that does not fit now; the stream goes on
  Closed,   ///< the stream is finished or failed
};

struct QueueLimits {
  std::size_t line_bytes;   ///< one line at most (reader mode: unless none is queued)
  std::size_t lines;        ///< lines queued before a new one, at most this minus one
  std::size_t total_bytes;  ///< bytes queued including the new line
};
inline constexpr QueueLimits kReaderLimits{8u << 20, 512, 8u << 20};
/// The supervisor's whole room, which closing events may use...
inline constexpr QueueLimits kSupervisorLimits{65536, 16, 65536};
/// ...and the part of it that its other events may use: the rest stays free
/// for the at most five closing events, whose `fatal` text is capped.
inline constexpr QueueLimits kSupervisorOrdinaryLimits{32768, 11, 32768};

/// How long a retired standard output may go without taking a byte.
struct StallLimits {
  Clock::duration cut_output = std::chrono::seconds(1);
  Clock::duration give_up = std::chrono::seconds(10);
};

/// Worker output dropped because the host stopped reading.
struct LostOutput {
  std::uint64_t bytes = 0;     ///< bytes of the worker's standard output and error
  std::uint64_t messages = 0;  ///< worker messages
  bool any() const { return bytes > 0 || messages > 0; }
};

/// The longest `fatal` text sent: longer ones keep their head and tail.
inline constexpr std::size_t kFatalTextLimit = 4096;
/// A `fatal` event whose text is cut to `kFatalTextLimit` bytes around a note
/// of how much was left out.
protocol::RelayEvent fatal_event(std::string message);

/// The bytes of worker output an event carries (decoded for `*_bytes`).
std::size_t output_bytes(const protocol::RelayEvent& event);

class RelayEventQueue {
 public:
  explicit RelayEventQueue(StallLimits stall = {}) : stall_(stall) {}

  /// Queues one event; false when it was refused (the stream is finished or
  /// failed, or a supervisor event found no room). Reader mode waits for room.
  bool enqueue(const protocol::RelayEvent& event, EnqueueMode mode) {
    Admission a = admit(event, mode);
    return a == Admission::Queued || a == Admission::Dropped;
  }
  Admission admit(const protocol::RelayEvent& event, EnqueueMode mode);
  /// No more events: the writer writes what is queued and ends.
  void finish();
  /// Standard output is retired: from `now` on, the host's reading is
  /// watched (see the file comment). A second call is a broken invariant.
  void retire(Clock::time_point now);
  bool retired();
  /// Waits until no worker output is queued or being written (or the stream
  /// failed) and gives what was dropped.
  LostOutput wait_output_settled();
  LostOutput lost();

  /// While standard output is not retired and nothing is queued or being
  /// written, the producer writes a short line (4 KiB at most) to `fd`
  /// (non-blocking) itself: an event then costs no wake-up of the writer
  /// thread. What does not go
  /// out at once is queued as usual. Called by the writer's start.
  void write_directly_to(int fd);

  struct Entry {
    std::string line;
    EnqueueMode mode;
    std::size_t output = 0;  ///< output_bytes() of the event
    bool begun = false;      ///< its head went out already: never dropped
  };
  /// The writer's side: the next line to write, or nothing when the writer
  /// must end.
  std::optional<Entry> next_for_writer();
  /// The writer's side: bytes went out.
  void progressed(Clock::time_point now);
  /// The writer's side, while standard output takes nothing: when to look
  /// again (nothing: no limit applies), or `give_up`.
  struct Stall {
    bool give_up = false;
    bool retired = false;
    std::optional<Clock::time_point> until;
  };
  Stall check_stall(Clock::time_point now);
  /// The writer's side: the entry is written (or failed with `error`). True
  /// when a supervisor event that found no room may try again.
  bool written(const Entry& entry, const std::optional<std::string>& error);
  /// The writer's side: drops what is left and gives the stream's failure.
  std::optional<std::string> close_for_writer();

 private:
  enum class State { Open, Finished, Failed };
  void fail_locked(std::string message);
  void cut_output_locked(Clock::time_point now);
  void count_lost_locked(std::size_t output);
  /// Writes what it can of `line` straight to standard output when that is
  /// allowed (see write_directly_to); how many bytes went out.
  std::size_t write_directly_locked(std::string_view line);

  const StallLimits stall_;
  PoisonableMutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;
  State state_ = State::Open;
  std::string failure_;
  std::size_t reader_bytes_ = 0, reader_lines_ = 0;
  std::size_t supervisor_bytes_ = 0, supervisor_lines_ = 0;
  bool retired_ = false;
  bool cut_ = false;
  bool room_wanted_ = false;
  Clock::time_point last_progress_{};
  LostOutput lost_;
  int direct_fd_ = -1;
  bool writer_busy_ = false;
  // Who waits on `changed_`, so that a change wakes only when someone waits.
  std::size_t waiting_ = 0;
  void notify_locked() {
    if (waiting_ > 0) changed_.notify_all();
  }
};

}  // namespace tarvick::worker_relay::event_writer
