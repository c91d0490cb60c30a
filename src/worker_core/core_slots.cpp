/*
 * Keeps the two sideband ends, the first failure not yet taken and a first-in, first-out queue of
 * set-aside server messages in namespace-level variables. install_sideband has to come first:
 * until then the read functions return errors and writer() gives null. Reader, failure and queue
 * each have a lock of their own, and no function here holds two at once. A poisoned failure lock
 * goes to vorrel::fatal, since record_failure has no way to return an error, while a poisoned
 * reader or queue lock comes back as one.
 */
#include "worker_core/core_slots.hpp"

#include <poll.h>

#include <cerrno>
#include <deque>
#include <memory>

#include "common/io_error.hpp"
#include "vorrel/fatal.hpp"

namespace tarvick::worker_core {

std::atomic<bool> shutdown_requested{false};
std::atomic<bool> sql_cell{false};

namespace {

struct ReaderSlot {
  explicit ReaderSlot(sideband::SidebandReader r) : reader(std::move(r)) {}
  PoisonableMutex mutex;
  sideband::SidebandReader reader;
};

// Filled once at start-up and never emptied: the callbacks that read them
// may run at any point after that.
std::unique_ptr<ReaderSlot> reader_slot;
std::optional<sideband::SidebandWriter> writer_slot;

PoisonableMutex failure_mutex;
std::optional<std::string> failure;
// Mirrors whether `failure` holds a message: console output asks on every
// write, which must stay cheaper than taking the lock.
std::atomic<bool> failure_held{false};

PoisonableMutex pending_mutex;
std::deque<protocol::ServerMessage> pending;

}  // namespace

Result<void> install_sideband(sideband::SidebandReader reader, sideband::SidebandWriter writer) {
  if (reader_slot || writer_slot) return fail("R worker sideband was already initialized");
  reader_slot = std::make_unique<ReaderSlot>(std::move(reader));
  writer_slot.emplace(std::move(writer));
  return {};
}

// Both facts matter to a caller that polls: bytes already in the reader's buffer do not make the
// descriptor readable, so polling alone could wait for a message that has already arrived.
Result<ReaderState> reader_state() {
  if (!reader_slot) return fail("R worker sideband reader is not initialized");
  auto guard = reader_slot->mutex.lock();
  if (guard.poisoned()) return fail("R worker sideband reader lock poisoned");
  return ReaderState{!reader_slot->reader.buffer_empty(), reader_slot->reader.fd()};
}

Result<protocol::ServerMessage> read_server_message() {
  if (!reader_slot) return fail("R worker sideband reader is not initialized");
  auto guard = reader_slot->mutex.lock();
  if (guard.poisoned()) return fail("R worker sideband reader lock poisoned");
  auto message = sideband::read_message(reader_slot->reader);
  // Only returned, not recorded: the resolver waits pass this error to fail_with themselves.
  if (!message) return fail("worker sideband read failed: " + message.error().message());
  return std::move(*message);
}

const sideband::SidebandWriter* writer() { return writer_slot ? &*writer_slot : nullptr; }

void record_failure(std::string message) {
  auto guard = failure_mutex.lock();
  if (guard.poisoned()) vorrel::fatal("R worker failure lock should not be poisoned");
  if (!failure) failure = std::move(message);
  // Stored under the lock even when the message was dropped, so the flag and the slot agree
  // whenever the lock is free.
  failure_held.store(true);
}

std::optional<std::string> take_failure() {
  auto guard = failure_mutex.lock();
  if (guard.poisoned()) vorrel::fatal("R worker failure lock should not be poisoned");
  failure_held.store(false);
  // Moving out of an optional would leave it engaged; the exchange empties it, so the next
  // record_failure is kept.
  return std::exchange(failure, std::nullopt);
}

// Relaxed order is enough for a hint: the message itself is read under the lock in take_failure.
bool has_failure() { return failure_held.load(std::memory_order_relaxed); }

Error fail_with(std::string message) {
  record_failure(message);
  return Error(std::move(message));
}

Result<void> defer_message(protocol::ServerMessage message) {
  auto guard = pending_mutex.lock();
  if (guard.poisoned()) return fail("pending server message lock poisoned");
  pending.push_back(std::move(message));
  return {};
}

Result<std::optional<protocol::ServerMessage>> take_pending_message() {
  auto guard = pending_mutex.lock();
  if (guard.poisoned()) return fail("pending server message lock poisoned");
  // An empty queue is a success holding no value, distinct from the lock error above.
  if (pending.empty()) return std::optional<protocol::ServerMessage>();
  protocol::ServerMessage message = std::move(pending.front());
  pending.pop_front();
  return std::optional<protocol::ServerMessage>(std::move(message));
}

Result<void> check_stdin_hangup() {
  pollfd entry{0, POLLIN, 0};
  for (;;) {
    int n = ::poll(&entry, 1, 0);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return fail("worker stdin readiness check failed: " + os_error_text(errno));
  }
  // poll reports POLLHUP without being asked for it in `events`; with nothing to report, `revents`
  // is zero and the flag stays as it was.
  if ((entry.revents & POLLHUP) != 0) shutdown_requested.store(true);
  return {};
}

}  // namespace tarvick::worker_core
