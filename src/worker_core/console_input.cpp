/*
 * Delivers standard input line by line, taking first from an in-memory queue of bytes that were
 * handed back and then from descriptor 0. `read_console_line` does the work: it polls the input
 * together with a wake-up pipe, takes nothing past a newline, and remembers an unfinished line in
 * `partial_line`. An interrupt moves those remembered bytes, and the ones just read, back to the
 * queue for the next reader. `read_line` repeats that read until a line is whole and reports the
 * request to the host. `create_interrupt_wakeup` must have run before a read has to go beyond the
 * queue.
 */
#include "worker_core/console_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "common/io_error.hpp"
#include "common/poison.hpp"
#include "r_api/r_api.hpp"
#include "vorrel/fatal.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"

namespace tarvick::worker_core {
namespace {

struct Chunk {
  // Bytes before `consumed` were delivered. A queued chunk always has some left, because empty
  // ones are not pushed and finished ones are popped.
  std::string bytes;
  std::size_t consumed = 0;
};

// Guards `queue` and `partial_line`. It is released before any poll or read of standard input, so
// a waiting reader does not block the others.
PoisonableMutex state_mutex;
std::deque<Chunk> queue;
// What earlier reads delivered of a line whose newline has not come yet; empty at the start of a
// line.
std::string partial_line;
int wakeup_read_fd = -1;

constexpr const char* kPoisoned = "R worker console stdin lock poisoned";

// While R holds interrupts, a pending one does not count and the read goes on.
bool interrupt_pending() { return r_api::R_interrupts_pending() != 0 && r_api::R_interrupts_suspended() == 0; }

/// Copies queued bytes up to and including a newline, at most `room`.
Result<std::size_t> copy_from_queue(unsigned char* buffer, std::size_t room) {
  auto guard = state_mutex.lock();
  if (guard.poisoned()) return fail(kPoisoned);
  std::size_t copied = 0;
  // A line may span chunks: with room 10 and chunks "ab" and "cd\nef", the passes take 2 and 3
  // bytes, and "ef" stays queued with `consumed` at 3.
  while (!queue.empty() && copied < room) {
    Chunk& front = queue.front();
    std::string_view rest = std::string_view(front.bytes).substr(front.consumed);
    std::size_t take = rest.find('\n');
    take = take == std::string_view::npos ? rest.size() : take + 1;
    take = std::min(take, room - copied);
    std::memcpy(buffer + copied, rest.data(), take);
    copied += take;
    front.consumed += take;
    if (front.consumed == front.bytes.size()) queue.pop_front();
    if (copied > 0 && buffer[copied - 1] == '\n') break;
  }
  if (queue.empty()) std::deque<Chunk>().swap(queue);
  return copied;
}

/// Whether a read of standard input would return now (bytes, or its end),
/// without waiting.
bool stdin_ready_now() {
  pollfd entry{0, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

/// A private pipe for looking at standard input without taking from it:
/// `tee` copies what waits in the input pipe, the line is found in the copy,
/// and exactly that line is then read. Bytes after it stay in the pipe for
/// whoever reads next (a child process, Python, R's `file("stdin")`).
int peek_read_fd = -1;
int peek_write_fd = -1;
// Once set it stays set, and later reads go one byte at a time.
bool peeking_unavailable = false;

/// What one read of standard input gave: bytes, the end of input, or
/// nothing yet (poll again).
struct InputRead {
  enum class Kind { Bytes, End, Again } kind;
  std::size_t count = 0;
};

/// Reads at most `room` bytes of standard input and never past a newline.
Result<InputRead> read_input_up_to_newline(unsigned char* into, std::size_t room) {
  if (!peeking_unavailable && peek_read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      peek_read_fd = fds[0];
      peek_write_fd = fds[1];
    } else {
      peeking_unavailable = true;
    }
  }
  if (!peeking_unavailable) {
    // With "ab\ncd" waiting, `tee` copies 5 bytes, the newline is found at index 2, and 3 bytes
    // are really read; "cd" stays in the input pipe.
    ssize_t copied = ::tee(0, peek_write_fd, room, SPLICE_F_NONBLOCK);
    if (copied > 0) {
      ssize_t seen = ::read(peek_read_fd, into, static_cast<std::size_t>(copied));
      // The copy must be drained completely, since leftovers would precede the next `tee` and no
      // longer match the input.
      if (seen != copied) return fail("R worker stdin peek failed: " + os_error_text(errno));
      const auto* newline = static_cast<const unsigned char*>(std::memchr(into, '\n', static_cast<std::size_t>(seen)));
      const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - into) + 1
                                                  : static_cast<std::size_t>(seen);
      for (;;) {
        ssize_t n = ::read(0, into, take);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("R worker stdin read failed: " + os_error_text(errno));
        return InputRead{n == 0 ? InputRead::Kind::End : InputRead::Kind::Bytes, static_cast<std::size_t>(n)};
      }
    }
    // The caller asks only while it has room, so zero means that the pipe is empty and has no
    // writer left.
    if (copied == 0) return InputRead{InputRead::Kind::End, 0};
    if (errno == EINTR || errno == EAGAIN) return InputRead{InputRead::Kind::Again, 0};
    // Standard input is not a pipe: one byte at a time, as the only way to
    // leave the rest where it is.
    peeking_unavailable = true;
  }
  ssize_t n = ::read(0, into, 1);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return InputRead{InputRead::Kind::Again, 0};
    return fail("R worker stdin read failed: " + os_error_text(errno));
  }
  return InputRead{n == 0 ? InputRead::Kind::End : InputRead::Kind::Bytes, static_cast<std::size_t>(n)};
}

}  // namespace

// Pushing `bytes` first puts the partial line ahead of them: with "abc" delivered earlier and "de"
// just read, the queue begins "abc", "de". The fixed -1 lets an interrupted read return this
// call's result directly.
Result<int> push_back(std::string_view bytes) {
  auto guard = state_mutex.lock();
  if (guard.poisoned()) return fail(kPoisoned);
  if (!bytes.empty()) queue.push_front(Chunk{std::string(bytes), 0});
  if (!partial_line.empty()) queue.push_front(Chunk{std::exchange(partial_line, std::string()), 0});
  return -1;
}

Result<void> requeue_partial_line() {
  auto guard = state_mutex.lock();
  if (guard.poisoned()) return fail(kPoisoned);
  if (!partial_line.empty()) queue.push_front(Chunk{std::exchange(partial_line, std::string()), 0});
  return {};
}

bool continues_line_with_input_waiting() {
  {
    auto guard = state_mutex.lock();
    if (guard.poisoned() || partial_line.empty()) return false;
    if (!queue.empty()) return true;
  }
  // Polled after the lock is released. A poisoned lock gave false above, leaving the error to the
  // read that follows.
  return stdin_ready_now();
}

Result<int> read_console_line(unsigned char* buffer, int length, bool only_what_waits) {
  // `length` must be at least 2: with 1 there is no room for a byte, and the result 0 would look
  // like the end of input. A 10-byte line read with `length` 5 arrives as 4, 4 and 2 bytes.
  const std::size_t max = static_cast<std::size_t>(length) - 1;
  if (interrupt_pending()) return push_back({});
  auto queued = copy_from_queue(buffer, max);
  if (!queued) return std::unexpected(queued.error());
  std::size_t copied = *queued;
  auto delivered = [&] { return std::string_view(reinterpret_cast<const char*>(buffer), copied); };
  while (!(copied > 0 && buffer[copied - 1] == '\n') && copied < max) {
    if (interrupt_pending()) return push_back(delivered());
    // With nothing copied yet it still waits, because returning 0 would mean the end of input.
    if (only_what_waits && copied > 0 && !stdin_ready_now()) break;
    if (wakeup_read_fd < 0) vorrel::fatal("interrupt wakeup initialized");
    // The wake-up pipe covers a signal that lands between the check above and the poll, which
    // EINTR alone would miss.
    pollfd entries[2] = {{0, POLLIN, 0}, {wakeup_read_fd, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("R worker stdin poll failed: " + os_error_text(errno));
    }
    if (entries[1].revents != 0) {
      char discard[64];
      [[maybe_unused]] ssize_t ignored = ::read(wakeup_read_fd, discard, sizeof discard);
    }
    if (entries[0].revents == 0) continue;
    if ((entries[0].revents & POLLNVAL) != 0) return fail("R worker stdin descriptor is invalid");
    // A hang-up is accepted because bytes may still be waiting; the read tells data from the end.
    if ((entries[0].revents & ~(POLLIN | POLLHUP)) != 0) {
      return fail("R worker stdin poll returned unexpected events " + std::to_string(entries[0].revents));
    }
    // Checked again because the interrupt may have come during the poll; the waiting input is then
    // left untouched.
    if (interrupt_pending()) return push_back(delivered());
    auto read = read_input_up_to_newline(buffer + copied, max - copied);
    if (!read) return std::unexpected(read.error());
    if (read->kind == InputRead::Kind::Again) continue;
    if (read->kind == InputRead::Kind::End) {
      shutdown_requested.store(true);
      buffer[0] = '\0';
      return 0;
    }
    copied += read->count;
  }
  buffer[copied] = '\0';
  auto guard = state_mutex.lock();
  if (guard.poisoned()) return fail(kPoisoned);
  if (copied > 0 && buffer[copied - 1] == '\n') {
    partial_line.clear();
  } else {
    // Appended, not assigned, so that a line delivered over several calls can be put back whole.
    partial_line.append(delivered());
  }
  return static_cast<int>(copied);
}

Result<LineResult> read_line(std::string_view prompt) {
  auto failed = [](const Error& error) { return std::unexpected(fail_with(error.message())); };
  if (auto sent = send_input_requested(prompt); !sent) return failed(sent.error());
  std::string line;
  for (;;) {
    unsigned char buffer[4096] = {};
    auto read = read_console_line(buffer, sizeof buffer);
    if (!read) return failed(read.error());
    // Dropping `line` loses nothing: its pieces were also kept in `partial_line`, which the
    // interrupted read has put back in the queue.
    if (*read < 0) {
      if (auto sent = send_input_cancelled(); !sent) return failed(sent.error());
      return LineResult(Cancelled{});
    }
    if (*read == 0) {
      if (auto sent = send_input_received(); !sent) return failed(sent.error());
      return LineResult(EndOfInput{});
    }
    // Each round adds at most 4095 bytes, so a 5000-byte line takes two. The count is used rather
    // than the NUL, which keeps zero bytes in the input.
    line.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(*read));
    if (line.back() == '\n') {
      line.pop_back();
      if (auto sent = send_input_received(); !sent) return failed(sent.error());
      return LineResult(Line{std::move(line)});
    }
  }
}

int interrupt_wakeup_fd() { return wakeup_read_fd; }

void drain_interrupt_wakeup() {
  if (wakeup_read_fd < 0) return;
  char discard[64];
  // The pipe is non-blocking, so the loop ends once it is empty.
  while (::read(wakeup_read_fd, discard, sizeof discard) > 0) {
  }
}

Result<int> create_interrupt_wakeup() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  // A second call closes its own new pipe and keeps the first, whose write end was already given
  // out.
  if (wakeup_read_fd >= 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail("interrupt wakeup already initialized");
  }
  wakeup_read_fd = fds[0];
  return fds[1];
}

}  // namespace tarvick::worker_core
