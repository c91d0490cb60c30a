#include "common/timer_queue.hpp"

#include <utility>

#include "common/deadline.hpp"

namespace tarvick {

struct TimerQueue::State {
  std::mutex mutex;
  std::condition_variable changed;
  /// Keyed by (instant, order of scheduling), so equal instants run in the
  /// order they were scheduled.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> waiting;
  std::map<std::uint64_t, Clock::time_point> instant_of;
  std::uint64_t next_id = 1;
  bool stopping = false;
};

bool TimerQueue::Handle::cancel() {
  std::shared_ptr<State> state = state_.lock();
  if (!state) return false;
  std::function<void()> dropped;
  {
    std::lock_guard lock(state->mutex);
    auto found = state->instant_of.find(id_);
    if (found == state->instant_of.end()) return false;
    auto entry = state->waiting.find({found->second, id_});
    dropped = std::move(entry->second);
    state->waiting.erase(entry);
    state->instant_of.erase(found);
  }
  // The callback (and whatever it holds) is released outside the lock.
  return true;
}

TimerQueue::TimerQueue() : state_(std::make_shared<State>()) {
  thread_ = std::thread([this] { run(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  thread_.join();
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->waiting);
    state_->instant_of.clear();
  }
}

TimerQueue::Handle TimerQueue::schedule(Clock::time_point deadline, std::function<void()> callback) {
  std::uint64_t id;
  bool earliest;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    auto placed = state_->waiting.emplace(std::pair{deadline, id}, std::move(callback)).first;
    state_->instant_of.emplace(id, deadline);
    earliest = placed == state_->waiting.begin();
  }
  if (earliest) state_->changed.notify_all();
  return Handle(state_, id);
}

std::size_t TimerQueue::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

void TimerQueue::run() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  while (!state.stopping) {
    if (state.waiting.empty()) {
      state.changed.wait(lock);
      continue;
    }
    auto first = state.waiting.begin();
    Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      // A saturated instant means never: wait for a change instead of
      // asking the clock for an instant it cannot represent.
      if (due == SteadyTime::max()) {
        state.changed.wait(lock);
      } else {
        state.changed.wait_until(lock, due);
      }
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    state.instant_of.erase(first->first.second);
    state.waiting.erase(first);
    lock.unlock();
    try {
      callback();
    } catch (...) {
      // A failing callback ends only itself; the other timers still run.
    }
    callback = nullptr;
    lock.lock();
  }
}

}  // namespace tarvick
