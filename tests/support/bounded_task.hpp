#pragma once
// Work run on a thread of its own that a test waits for with a deadline.
// A task still running at its deadline fails the test, saying what the test
// was waiting for, and is left to run on its own (detached): a task that
// hangs must fail its test, not hang the test binary, as a future of
// `std::async` would in its destructor. The work therefore owns what it
// uses: capture by value (shared pointers, copies), never by reference.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarvick::testing_support {

template <class T>
class BoundedTask {
  static_assert(!std::is_void_v<T>, "the work returns a value (a flag will do)");

 public:
  template <class Work>
  explicit BoundedTask(Work work) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, work = std::move(work)]() mutable {
      T result = work();
      std::lock_guard lock(state->mutex);
      state->result.emplace(std::move(result));
      state->changed.notify_all();
    });
  }
  BoundedTask(BoundedTask&&) noexcept = default;
  BoundedTask& operator=(BoundedTask&&) = delete;

  /// A task the test never waited for is waited for here, with the same
  /// rule.
  ~BoundedTask() {
    if (thread_.joinable()) (void)finish(std::chrono::seconds(20), "a task the test did not wait for");
  }

  /// The task's result once it has ended within `limit` from now. Else the
  /// failure "{what} did not finish within {limit} s" is recorded, the task
  /// is left running, and nothing is returned.
  std::optional<T> finish(std::chrono::milliseconds limit, std::string_view what) {
    if (!thread_.joinable()) {
      ADD_FAILURE() << what << ": the task was already waited for";
      return std::nullopt;
    }
    bool ended;
    {
      std::unique_lock lock(state_->mutex);
      ended = state_->changed.wait_for(lock, limit, [&] { return state_->result.has_value(); });
    }
    if (!ended) {
      ADD_FAILURE() << what << " did not finish within " << std::chrono::duration<double>(limit).count() << " s";
      thread_.detach();
      return std::nullopt;
    }
    thread_.join();
    return std::move(state_->result);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> result;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

template <class Work>
BoundedTask(Work) -> BoundedTask<std::invoke_result_t<Work&>>;

}  // namespace tarvick::testing_support
