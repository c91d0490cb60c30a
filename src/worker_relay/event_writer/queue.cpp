/*
 * Serialises relay events into newline-terminated lines and passes them, in order and under one
 * mutex, from producers to the writer thread. admit() either writes a short worker line itself or
 * queues it; the writer loops over next_for_writer() and written(), asks check_stall() while
 * output is blocked, and ends with close_for_writer(). Reader and supervisor entries share one
 * deque but have separate line and byte counts, and a popped entry stays counted until written()
 * is called.
 */
#include "worker_relay/event_writer/queue.hpp"

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/utf8.hpp"

namespace tarvick::worker_relay::event_writer {

namespace {

constexpr const char* kLockPoisoned = "relay event queue lock poisoned";

/// The longest line a producer writes itself (see write_directly_to).
constexpr std::size_t kDirectLineLimit = 4096;

// `lines` leaves out the new line while the byte test includes it: with the ordinary supervisor
// limit of 11, a line is taken when 10 are counted and refused when 11 are, which leaves five of
// the full 16 for closing events.
bool fits(const QueueLimits& limit, std::size_t lines, std::size_t bytes, std::size_t line) {
  return line <= limit.line_bytes && lines < limit.lines && bytes + line <= limit.total_bytes;
}

}  // namespace

protocol::RelayEvent fatal_event(std::string message) {
  if (message.size() <= kFatalTextLimit) return protocol::Fatal{std::move(message)};
  // Head and tail: where a failure starts and what it ended with both matter.
  const std::size_t keep = kFatalTextLimit / 2 - 64;
  // For 5000 ASCII bytes, `keep` is 4096 / 2 - 64 = 1984, so head is 1984, tail is 3016 and 1032
  // bytes are left out; the 128 bytes held back make space for the note. Rounding head down and
  // tail up keeps UTF-8 characters whole.
  std::size_t head = utf8::floor_char_boundary(message, keep);
  std::size_t tail = utf8::ceil_char_boundary(message, message.size() - keep);
  std::string cut = message.substr(0, head);
  cut += fmt::format(" [... {} bytes omitted ...] ", tail - head);
  cut.append(message, tail);
  return protocol::Fatal{std::move(cut)};
}

std::size_t output_bytes(const protocol::RelayEvent& event) {
  if (const protocol::Stdout* out = event.get_if<protocol::Stdout>()) return out->data.size();
  if (const protocol::Stderr* err = event.get_if<protocol::Stderr>()) return err->data.size();
  std::string_view encoded;
  if (const protocol::StdoutBytes* out = event.get_if<protocol::StdoutBytes>()) encoded = out->data;
  if (const protocol::StderrBytes* err = event.get_if<protocol::StderrBytes>()) encoded = err->data;
  std::size_t padding = 0;
  while (padding < 2 && padding < encoded.size() && encoded[encoded.size() - 1 - padding] == '=') ++padding;
  // Four base64 characters carry three bytes, less one per `=`: `QUI=` gives 4 / 4 * 3 - 1 = 2.
  // Events without output leave `encoded` empty and give 0, which count_lost_locked() counts as a
  // message.
  return encoded.size() / 4 * 3 - padding;
}

void RelayEventQueue::fail_locked(std::string message) {
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  failure_ = std::move(message);
  notify_locked();
}

void RelayEventQueue::count_lost_locked(std::size_t output) {
  if (output > 0) {
    lost_.bytes += output;
  } else {
    ++lost_.messages;
  }
}

void RelayEventQueue::cut_output_locked(Clock::time_point now) {
  cut_ = true;
  last_progress_ = now;
  std::deque<Entry> kept;
  for (Entry& entry : entries_) {
    // A begun line stays, since its head is already out and the host would otherwise get a torn
    // line.
    if (entry.mode == EnqueueMode::Reader && !entry.begun) {
      count_lost_locked(entry.output);
      reader_bytes_ -= entry.line.size();
      --reader_lines_;
    } else {
      kept.push_back(std::move(entry));
    }
  }
  entries_.swap(kept);
  // Producers blocked in admit() wake, see `cut_` and return Dropped.
  notify_locked();
}

void RelayEventQueue::write_directly_to(int fd) {
  auto guard = mutex_.lock();
  direct_fd_ = fd;
}

std::size_t RelayEventQueue::write_directly_locked(std::string_view line) {
  // Long lines are the bulk of a flood of output: those are left to the
  // writer thread, so that reading the worker and writing the host overlap.
  if (direct_fd_ < 0 || retired_ || writer_busy_ || !entries_.empty() || line.size() > kDirectLineLimit) return 0;
  // No room, or a failure: the writer thread meets it and reports it.
  std::size_t done = write_available(direct_fd_, line);
  if (done > 0) last_progress_ = Clock::now();
  return done;
}

Admission RelayEventQueue::admit(const protocol::RelayEvent& event, EnqueueMode mode) {
  std::string line = protocol::write_message(event);
  line.push_back('\n');
  const std::size_t output = mode == EnqueueMode::Reader ? output_bytes(event) : 0;
  bool begun = false;
  auto guard = mutex_.lock();
  if (guard.poisoned()) throw InvariantViolation(kLockPoisoned);

  if (mode == EnqueueMode::Reader) {
    for (;;) {
      if (state_ != State::Open) return Admission::Closed;
      if (cut_) {
        count_lost_locked(output);
        return Admission::Dropped;
      }
      // With no reader line counted, a line of whatever size is accepted; an oversized one would
      // otherwise wait forever for room.
      if (reader_lines_ == 0 || fits(kReaderLimits, reader_lines_, reader_bytes_, line.size())) break;
      ++waiting_;
      changed_.wait(guard.lock());
      --waiting_;
      if (guard.poisoned()) throw InvariantViolation(kLockPoisoned);
    }
    std::size_t sent = write_directly_locked(line);
    if (sent == line.size()) return Admission::Queued;
    // Only the unsent tail is queued, so the byte count covers what is left, while `output` still
    // holds the event's whole size.
    if (sent > 0) {
      line.erase(0, sent);
      begun = true;
    }
    reader_bytes_ += line.size();
    ++reader_lines_;
  } else {
    if (state_ != State::Open) return Admission::Closed;
    const QueueLimits& limit = mode == EnqueueMode::Closing ? kSupervisorLimits : kSupervisorOrdinaryLimits;
    if (!fits(limit, supervisor_lines_, supervisor_bytes_, line.size())) {
      // Remembered so that written() can report room once a supervisor entry has left.
      room_wanted_ = true;
      return Admission::NoRoom;
    }
    supervisor_bytes_ += line.size();
    ++supervisor_lines_;
  }
  entries_.push_back(Entry{std::move(line), mode, output, begun});
  notify_locked();
  return Admission::Queued;
}

void RelayEventQueue::finish() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) throw InvariantViolation(kLockPoisoned);
  // An earlier failure is kept. Queued entries still go out, because next_for_writer() looks at
  // them before it looks at Finished.
  if (state_ == State::Open) state_ = State::Finished;
  notify_locked();
}

void RelayEventQueue::retire(Clock::time_point now) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) throw InvariantViolation(kLockPoisoned);
  if (retired_) throw InvariantViolation("relay stdout should retire only once");
  retired_ = true;
  // The stall clock starts here, so idle time before retirement does not count against the host.
  last_progress_ = now;
  notify_locked();
}

bool RelayEventQueue::retired() {
  auto guard = mutex_.lock();
  return retired_;
}

LostOutput RelayEventQueue::wait_output_settled() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) throw InvariantViolation(kLockPoisoned);
  while (reader_lines_ > 0 && state_ != State::Failed) {
    ++waiting_;
    changed_.wait(guard.lock());
    --waiting_;
  }
  return lost_;
}

LostOutput RelayEventQueue::lost() {
  auto guard = mutex_.lock();
  return lost_;
}

std::optional<RelayEventQueue::Entry> RelayEventQueue::next_for_writer() {
  auto guard = mutex_.lock();
  for (;;) {
    if (state_ == State::Failed) return std::nullopt;
    if (!entries_.empty()) {
      Entry entry = std::move(entries_.front());
      entries_.pop_front();
      // Until written() clears this, producers may not write directly, or their bytes could land
      // inside this line.
      writer_busy_ = true;
      return entry;
    }
    if (state_ == State::Finished) return std::nullopt;
    ++waiting_;
    changed_.wait(guard.lock());
    --waiting_;
  }
}

void RelayEventQueue::progressed(Clock::time_point now) {
  auto guard = mutex_.lock();
  last_progress_ = now;
}

RelayEventQueue::Stall RelayEventQueue::check_stall(Clock::time_point now) {
  auto guard = mutex_.lock();
  if (!retired_) return {};
  // The cut restarts the clock: with the default limits and a host silent since retirement at 0 s,
  // output is cut at 1 s and the stream is given up at 11 s, not 10 s.
  if (!cut_ && now - last_progress_ >= stall_.cut_output) cut_output_locked(now);
  if (cut_ && now - last_progress_ >= stall_.give_up) return Stall{true, true, std::nullopt};
  return Stall{false, true, last_progress_ + (cut_ ? stall_.give_up : stall_.cut_output)};
}

bool RelayEventQueue::written(const Entry& entry, const std::optional<std::string>& error) {
  auto guard = mutex_.lock();
  writer_busy_ = false;
  bool room = false;
  if (entry.mode == EnqueueMode::Reader) {
    reader_bytes_ -= entry.line.size();
    --reader_lines_;
  } else {
    supervisor_bytes_ -= entry.line.size();
    --supervisor_lines_;
    room = std::exchange(room_wanted_, false);
  }
  if (error) fail_locked("relay stdout write failed: " + *error);
  notify_locked();
  return room && !error;
}

std::optional<std::string> RelayEventQueue::close_for_writer() {
  auto guard = mutex_.lock();
  direct_fd_ = -1;  // the writer closes it next
  entries_.clear();
  reader_bytes_ = reader_lines_ = supervisor_bytes_ = supervisor_lines_ = 0;
  notify_locked();
  if (state_ == State::Failed) return failure_;
  return std::nullopt;
}

}  // namespace tarvick::worker_relay::event_writer
