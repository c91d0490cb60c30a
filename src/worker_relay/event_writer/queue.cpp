#include "worker_relay/event_writer/queue.hpp"

namespace tarvick::worker_relay::event_writer {

namespace {

constexpr const char* kLockPoisoned = "relay event queue lock poisoned";
constexpr const char* kRetirementExpired = "relay stdout write failed: relay stdout retirement deadline expired";

}  // namespace

void RelayEventQueue::fail_locked(std::string message) {
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  failure_ = std::move(message);
  notify_locked();
}

bool RelayEventQueue::deadline_passed_locked(Clock::time_point now) {
  if (deadline_ && now >= *deadline_) {
    fail_locked(kRetirementExpired);
    return true;
  }
  return false;
}

bool RelayEventQueue::enqueue(const RelayEvent& event, EnqueueMode mode) {
  std::string line = write_message(event);
  line.push_back('\n');
  auto guard = mutex_.lock();
  if (guard.poisoned()) throw InvariantViolation(kLockPoisoned);

  if (mode == EnqueueMode::Supervisor) {
    deadline_passed_locked(Clock::now());
    if (state_ != State::Open) return false;
    const QueueLimits& limit = kSupervisorLimits;
    if (line.size() > limit.line_bytes || supervisor_lines_ >= limit.lines ||
        supervisor_bytes_ + line.size() > limit.total_bytes) {
      fail_locked("relay supervisor event queue capacity exceeded");
      return false;
    }
    supervisor_bytes_ += line.size();
    ++supervisor_lines_;
  } else {
    const QueueLimits& limit = kReaderLimits;
    for (;;) {
      deadline_passed_locked(Clock::now());
      if (state_ != State::Open) return false;
      if (reader_lines_ == 0 || (line.size() <= limit.line_bytes && reader_lines_ < limit.lines &&
                                 reader_bytes_ + line.size() <= limit.total_bytes)) {
        break;
      }
      ++waiting_;
      if (deadline_) {
        changed_.wait_until(guard.lock(), *deadline_);
      } else {
        changed_.wait(guard.lock());
      }
      --waiting_;
      if (guard.poisoned()) throw InvariantViolation(kLockPoisoned);
    }
    reader_bytes_ += line.size();
    ++reader_lines_;
  }
  entries_.push_back(Entry{std::move(line), mode});
  notify_locked();
  return true;
}

void RelayEventQueue::finish() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) throw InvariantViolation(kLockPoisoned);
  if (state_ == State::Open) state_ = State::Finished;
  notify_locked();
}

void RelayEventQueue::set_retirement_deadline(Clock::time_point deadline) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) throw InvariantViolation(kLockPoisoned);
  if (deadline_) throw InvariantViolation("relay stdout should retire only once");
  deadline_ = deadline;
  notify_locked();
}

std::optional<Clock::time_point> RelayEventQueue::retirement_deadline() {
  auto guard = mutex_.lock();
  return deadline_;
}

std::optional<RelayEventQueue::Entry> RelayEventQueue::next_for_writer() {
  auto guard = mutex_.lock();
  for (;;) {
    if (state_ == State::Failed) return std::nullopt;
    if (!entries_.empty()) {
      Entry entry = std::move(entries_.front());
      entries_.pop_front();
      return entry;
    }
    if (state_ == State::Finished) return std::nullopt;
    ++waiting_;
    changed_.wait(guard.lock());
    --waiting_;
  }
}

void RelayEventQueue::written(const Entry& entry, const std::optional<std::string>& error) {
  auto guard = mutex_.lock();
  if (entry.mode == EnqueueMode::Reader) {
    reader_bytes_ -= entry.line.size();
    --reader_lines_;
  } else {
    supervisor_bytes_ -= entry.line.size();
    --supervisor_lines_;
  }
  if (error) fail_locked("relay stdout write failed: " + *error);
  notify_locked();
}

std::optional<std::string> RelayEventQueue::close_for_writer() {
  auto guard = mutex_.lock();
  entries_.clear();
  reader_bytes_ = reader_lines_ = supervisor_bytes_ = supervisor_lines_ = 0;
  notify_locked();
  if (state_ == State::Failed) return failure_;
  return std::nullopt;
}

}  // namespace tarvick::worker_relay::event_writer
