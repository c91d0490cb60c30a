#pragma once
/// The bounded queue between the relay's event producers and the one thread
/// that writes standard output. Events are serialised once, when queued.
/// Worker output (reader mode) waits for room, so a slow host slows the
/// worker down; the supervisor's own events never wait, and too many of them
/// fail the stream instead.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/poison.hpp"
#include "worker_relay/control.hpp"
#include "worker_relay/protocol/messages.hpp"

namespace tarvick::worker_relay::event_writer {

enum class EnqueueMode { Reader, Supervisor };

struct QueueLimits {
  std::size_t line_bytes;   ///< one line at most (reader mode: unless none is queued)
  std::size_t lines;        ///< lines queued before a new one, at most this minus one
  std::size_t total_bytes;  ///< bytes queued including the new line
};
inline constexpr QueueLimits kReaderLimits{8u << 20, 512, 8u << 20};
inline constexpr QueueLimits kSupervisorLimits{65536, 16, 65536};

/// How long the writer may go on once standard output is retired.
inline constexpr std::chrono::seconds kStdoutRetirementGrace{1};

class RelayEventQueue {
 public:
  /// Queues one event; false when the stream is finished or failed (the
  /// event is dropped). Reader mode waits for room.
  bool enqueue(const RelayEvent& event, EnqueueMode mode);
  /// No more events: the writer writes what is queued and ends.
  void finish();
  /// Starts the one-second limit on the remaining writes; a second call is a
  /// broken invariant.
  void set_retirement_deadline(Clock::time_point deadline);

  struct Entry {
    std::string line;
    EnqueueMode mode;
  };
  /// The writer's side: the next line to write, or nothing when the writer
  /// must end (then `failure` says why, if it failed).
  std::optional<Entry> next_for_writer();
  /// The writer's side: the entry is written (or failed with `error`).
  void written(const Entry& entry, const std::optional<std::string>& error);
  /// The writer's side: drops what is left and gives the stream's failure.
  std::optional<std::string> close_for_writer();
  std::optional<Clock::time_point> retirement_deadline();

 private:
  enum class State { Open, Finished, Failed };
  bool deadline_passed_locked(Clock::time_point now);
  void fail_locked(std::string message);

  PoisonableMutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;
  State state_ = State::Open;
  std::string failure_;
  std::size_t reader_bytes_ = 0, reader_lines_ = 0;
  std::size_t supervisor_bytes_ = 0, supervisor_lines_ = 0;
  std::optional<Clock::time_point> deadline_;
  // Who waits on `changed_`, so that a change wakes only when someone waits.
  std::size_t waiting_ = 0;
  void notify_locked() {
    if (waiting_ > 0) changed_.notify_all();
  }
};

}  // namespace tarvick::worker_relay::event_writer
