#pragma once
/// An unbounded first-in-first-out channel between threads: any number of
/// senders, one receiver. A send never blocks and fails only once the
/// receiver is gone; a receive waits, and reports when every sender is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvick {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        detach();
        state_ = other.state_;
        attach();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    /// Queues the item; false (and the item dropped) when the receiver is gone.
    bool send(T item) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(item));
      }
      state_->changed.notify_one();
      return true;
    }

    /// Lets go of the channel early; the receiver sees this sender gone.
    void reset() {
      detach();
      state_.reset();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      bool last;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->changed.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  enum class Outcome { Item, Disconnected, TimedOut };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { close(); }

    /// The next item, waiting for one; nothing once every sender is gone and
    /// the queue is empty.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      return take(lock);
    }

    /// The next item, waiting at most until `deadline`.
    Outcome receive_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      bool ready = state_->changed.wait_until(lock, deadline,
                                              [&] { return !state_->items.empty() || state_->senders == 0; });
      if (!ready) return Outcome::TimedOut;
      out = take(lock);
      return out ? Outcome::Item : Outcome::Disconnected;
    }

    /// The next item if one is queued now, without waiting.
    Outcome try_receive(std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      if (state_->items.empty()) return state_->senders == 0 ? Outcome::Disconnected : Outcome::TimedOut;
      out = take(lock);
      return Outcome::Item;
    }

    /// Stops accepting items; queued ones are dropped.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }

   private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  /// A new channel: its one receiver and a first sender.
  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tarvick
