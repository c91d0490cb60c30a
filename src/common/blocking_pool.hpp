#pragma once
/// The pool that runs the server's blocking work: reading standard input,
/// writing standard output, and every blocking step of a call. A job runs on
/// an idle thread, or on a new one while fewer than the limit exist; beyond
/// the limit jobs wait in arrival order. Threads stay until the pool ends.
///
/// A job's abnormal end (an exception escaping it, such as a broken
/// invariant) is not lost: its handle reports it as a failure text.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tarvick {

namespace detail {

/// The shared end of one job: its outcome once it has run.
template <class R>
struct JobState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::expected<R, std::string>> outcome;
};

/// The text of an escaped exception.
std::string describe_current_exception();

}  // namespace detail

/// The handle of one job. Waiting gives the job's value, or the text of its
/// abnormal end ("job panicked: {}"). Dropping the handle does not stop the
/// job.
template <class R>
class BlockingJob {
 public:
  BlockingJob() = default;
  explicit BlockingJob(std::shared_ptr<detail::JobState<R>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  /// Waits until the job has run.
  std::expected<R, std::string> wait() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->outcome.has_value(); });
    return std::move(*state_->outcome);
  }

  /// Waits at most until `deadline`; nothing when the job has not run by then.
  std::optional<std::expected<R, std::string>> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done.wait_until(lock, deadline, [&] { return state_->outcome.has_value(); })) return std::nullopt;
    return std::move(*state_->outcome);
  }

 private:
  std::shared_ptr<detail::JobState<R>> state_;
};

class BlockingPool {
 public:
  /// At most `max_threads` threads run jobs at once.
  explicit BlockingPool(std::size_t max_threads = 512);
  /// Runs every job already submitted, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Starts the first thread, so that a machine that cannot start threads is
  /// reported at once, with the system error's text, rather than at the
  /// first job.
  Result<void> start();

  /// Runs `body` on a pool thread and returns its handle. A thread that
  /// cannot be started leaves the job queued for a thread that exists.
  template <class Body>
  auto spawn(Body body) -> BlockingJob<std::conditional_t<std::is_void_v<std::invoke_result_t<Body&>>,
                                                          std::monostate, std::invoke_result_t<Body&>>> {
    using Raw = std::invoke_result_t<Body&>;
    using R = std::conditional_t<std::is_void_v<Raw>, std::monostate, Raw>;
    auto state = std::make_shared<detail::JobState<R>>();
    // The job hands back the step that publishes its outcome; the thread
    // counts itself idle before it takes that step, so a caller that waits
    // for the job and submits the next one finds this thread free.
    enqueue([state, body = std::move(body)]() mutable -> std::move_only_function<void()> {
      std::expected<R, std::string> outcome = std::unexpected(std::string());
      try {
        if constexpr (std::is_void_v<Raw>) {
          body();
          outcome = R{};
        } else {
          outcome = body();
        }
      } catch (...) {
        outcome = std::unexpected("job panicked: " + detail::describe_current_exception());
      }
      return [state, outcome = std::move(outcome)]() mutable {
        {
          std::lock_guard lock(state->mutex);
          state->outcome = std::move(outcome);
        }
        state->done.notify_all();
      };
    });
    return BlockingJob<R>(std::move(state));
  }

  /// Threads started so far (for tests and benchmarks).
  std::size_t thread_count() const;

 private:
  /// A job runs and returns the step that publishes its outcome.
  using Job = std::move_only_function<std::move_only_function<void()>()>;
  void enqueue(Job job);
  void run_thread();
  /// Starts one more thread under the lock; false when it cannot start.
  bool start_thread(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tarvick
