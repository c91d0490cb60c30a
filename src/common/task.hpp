#pragma once
/// A thread whose end its owner checks: `join` gives the body's result, or
/// nothing when the body ended abnormally (an exception escaped it, such as a
/// broken invariant).

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvick {

template <class R = std::monostate>
class Task {
 public:
  Task() = default;

  template <class Body>
  static Task spawn(Body body) {
    Task task;
    auto outcome = std::make_shared<std::optional<R>>();
    task.outcome_ = outcome;
    task.thread_ = std::thread([outcome, body = std::move(body)]() mutable {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
          body();
          *outcome = R{};
        } else {
          *outcome = body();
        }
      } catch (...) {
        // Left empty: the owner sees an abnormal end.
      }
    });
    return task;
  }

  bool joinable() const { return thread_.joinable(); }

  /// Waits for the thread; nothing if it ended abnormally.
  std::optional<R> join() {
    if (thread_.joinable()) thread_.join();
    if (!outcome_) return std::nullopt;
    return std::move(*outcome_);
  }

  /// Lets the thread run on unwatched; its result is dropped.
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

  ~Task() {
    if (thread_.joinable()) thread_.join();
  }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
    return *this;
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::optional<R>> outcome_;
};

}  // namespace tarvick
