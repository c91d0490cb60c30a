#pragma once
/// The way into a relay's standard input. The relay command writer thread
/// owns the descriptor; while it has nothing queued or in hand, the thread
/// that has a command writes it itself (the descriptor is non-blocking), so
/// a cell costs no wake-up of the writer. What does not go out whole at
/// once is queued, and every later item queues behind it until the writer
/// has caught up, so lines never mix and keep their order.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "protocol/messages.hpp"

namespace tarvick::worker_client::client {

/// An item for the relay command writer.
struct RelayWriterMessage {
  /// `shutdown` with the time left to `deadline`; `reply` learns whether it
  /// was written.
  struct Shutdown {
    std::chrono::steady_clock::time_point deadline;
    Channel<Result<void>>::Sender reply;
  };
  /// Ends the writer, closing the relay's standard input.
  struct Close {};
  /// What a sender could not write at once of a command's line.
  struct Rest {
    std::string bytes;
  };
  std::variant<protocol::RelayCommand, Shutdown, Close, Rest> item;
};

using RelayCommandChannel = Channel<RelayWriterMessage>;

/// What the senders and the writer thread share: the descriptor while
/// direct writes are open, and how many queued items the writer has not
/// finished yet.
class RelayInputState {
 public:
  /// The writer: direct writes may go to `fd` from now on (after anything
  /// that must be the first bytes, such as a target's bootstrap).
  void open(int fd);
  /// The writer: one queued item was written, or failed.
  void done();
  /// The writer, before it closes the descriptor: no direct write after.
  void close();

 private:
  friend class RelayCommandSender;
  std::mutex mutex_;
  std::size_t queued_ = 0;
  int fd_ = -1;
};

/// A sender of relay commands; copies share the writer's queue and state.
class RelayCommandSender {
 public:
  RelayCommandSender() = default;
  RelayCommandSender(RelayCommandChannel::Sender queue, std::shared_ptr<RelayInputState> state)
      : queue_(std::move(queue)), state_(std::move(state)) {}

  /// Writes a command now when the writer is idle, else queues it; false
  /// when the writer is gone. A write that fails is queued, so the writer
  /// meets the failure and reports it.
  bool send(RelayWriterMessage message) const;
  /// Lets go of the writer's queue; the writer ends when the last sender is gone.
  void reset();

 private:
  RelayCommandChannel::Sender queue_;
  std::shared_ptr<RelayInputState> state_;
};

}  // namespace tarvick::worker_client::client
