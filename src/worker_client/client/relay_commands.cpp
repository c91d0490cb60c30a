// Relay commands written by the thread that has them while the writer idles.

#include "worker_client/client/relay_commands.hpp"

#include "common/fd.hpp"
#include "protocol/relay_stream.hpp"

namespace tarvick::worker_client::client {

// Called again, it replaces the descriptor; the count of queued items is left as it is.
void RelayInputState::open(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
}

void RelayInputState::done() {
  std::lock_guard lock(mutex_);
  if (queued_ > 0) --queued_;
}

void RelayInputState::close() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

// The lock is held over both the write and the queueing, so another sender cannot slip its line
// between the two halves of this one.
bool RelayCommandSender::send(RelayWriterMessage message) const {
  if (!state_) return queue_.send(std::move(message));
  std::lock_guard lock(state_->mutex_);
  auto* command = std::get_if<protocol::RelayCommand>(&message.item);
  if (command != nullptr && state_->queued_ == 0 && state_->fd_ >= 0) {
    std::string line = protocol::command_line(*command);
    std::size_t sent = write_available(state_->fd_, line);
    if (sent == line.size()) return true;
    // If 25 of 40 bytes went out, the last 15 are queued as a `Rest`.
    line.erase(0, sent);
    message.item = RelayWriterMessage::Rest{std::move(line)};
  }
  if (!queue_.send(std::move(message))) return false;
  // The writer may already hold the item, but its `done` waits for this lock, so no decrement is
  // lost.
  ++state_->queued_;
  return true;
}

void RelayCommandSender::reset() {
  queue_.reset();
  state_.reset();
}

}  // namespace tarvick::worker_client::client
