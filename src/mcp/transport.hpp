#pragma once
/// What the session needs of its channel: the next message, writing one
/// message, and closing.

#include <functional>
#include <optional>

#include "common/io_error.hpp"
#include "mcp/message.hpp"

namespace tarvick::mcp {

/// Called once with the outcome of a write, on whatever thread finished it.
using WriteDone = std::function<void(IoResult<void>)>;

class Transport {
 public:
  virtual ~Transport() = default;
  /// The next client message, waiting for it; nothing once input has ended.
  /// Called from one thread at a time.
  virtual std::optional<Message> receive() = 0;
  /// Queues one message for writing; messages are written whole, one line
  /// each, in the order they were queued. May wait while many writes are
  /// queued. `done` (may be empty) learns the outcome.
  virtual void send(Message message, WriteDone done) = 0;
  /// Stops admissions and writing; later writes fail with "Transport is
  /// closed". Waits until no write is in progress.
  virtual void close() = 0;
};

/// Queues a message and waits for its write.
IoResult<void> send_and_wait(Transport& transport, Message message);

}  // namespace tarvick::mcp
