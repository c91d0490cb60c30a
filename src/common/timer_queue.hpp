#pragma once
/// The server's one timer thread. Timed work (a cell's completion grace, the
/// settle time of an input request, restart deadlines) is a callback
/// scheduled at a steady-clock instant; the thread runs each one when its
/// instant has come, in instant order. Callbacks are short and never block:
/// anything slow belongs on the blocking pool. A scheduled callback can be
/// cancelled through its handle until it has started.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvick {

class TimerQueue {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  /// Cancels one scheduled callback. A default handle cancels nothing.
  class Handle {
   public:
    Handle() = default;
    /// True when the callback was still waiting and will now never run;
    /// false once it has started, ran, or was cancelled before.
    bool cancel();

   private:
    friend class TimerQueue;
    Handle(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  /// Starts the timer thread.
  TimerQueue();
  /// Stops the thread; callbacks still waiting never run.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  /// Runs `callback` on the timer thread at `deadline` (at once when it has
  /// passed). A callback that throws is dropped; the thread goes on.
  Handle schedule(Clock::time_point deadline, std::function<void()> callback);

  /// How many callbacks wait.
  std::size_t pending() const;

 private:
  void run();

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tarvick
