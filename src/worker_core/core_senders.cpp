#include "worker_core/core_senders.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/utf8.hpp"
#include "sideband/environment.hpp"
#include "sideband/sideband.hpp"
#include "vorrel/fatal.hpp"
#include "worker_core/core_slots.hpp"

namespace tarvick::worker_core {
namespace {

using protocol::WorkerMessage;

const sideband::SidebandWriter& required_writer() {
  const sideband::SidebandWriter* w = writer();
  if (w == nullptr) vorrel::fatal("R worker sideband writer should be initialized");
  return *w;
}

/// The message as one sideband line with its newline. A line the relay would
/// refuse (and end the worker for) is not made: "worker message `{kind}` of
/// {n} bytes exceeds the sideband's line limit of {cap} bytes".
Result<std::string> line_of(const WorkerMessage& message) {
  std::string line = protocol::write_message(message);
  if (line.size() > sideband::kMaxLine) {
    return fail("worker message `" + std::string(message.kind()) + "` of " + std::to_string(line.size()) +
                " bytes exceeds the sideband's line limit of " + std::to_string(sideband::kMaxLine) + " bytes");
  }
  line.push_back('\n');
  return line;
}

Result<void> write_line(const sideband::SidebandWriter& w, std::string_view line, std::string_view context) {
  auto written = sideband::write_line(w, line);
  if (!written) return fail(std::string(context) + written.error().message());
  return {};
}

Result<void> write(const sideband::SidebandWriter& w, const WorkerMessage& message, std::string_view context) {
  Result<std::string> line = line_of(message);
  if (!line) return fail(std::string(context) + line.error().message());
  return write_line(w, *line, context);
}

using Clock = std::chrono::steady_clock;

// R writes console text in small pieces (`cat` of a vector writes each
// element and each separator); one message per piece costs far more than the
// text. Pieces of one stream collect here until a flush rule sends them.
constexpr std::size_t kFlushBytes = 8192;
constexpr auto kFlushDelay = std::chrono::milliseconds(50);
// The longest prompt an input request carries, in bytes.
constexpr std::size_t kPromptBytes = 1024;

struct ConsoleText {
  Stream stream = Stream::Output;
  std::string bytes;
  Clock::time_point since;
  // An incomplete UTF-8 sequence at the end of a stream's last message,
  // completed by that stream's next write.
  std::array<std::string, 2> carry;
};

// The collected text and every message the worker writes are behind one
// lock: the flusher thread sends text while the R thread may be held in C
// code that R's event hooks never interrupt (Python, a BLAS routine, a long
// query), and a message written by the R thread must find the text written
// before it already sent, with nothing of the flusher's between its two
// steps.
struct Console {
  std::mutex mutex;
  std::condition_variable text_waiting;
  ConsoleText text;
  bool flusher_started = false;
  // The flusher waits without a due instant: new text must wake it.
  bool flusher_idle = false;
};

// Never destroyed: the flusher may still wait on it while the process ends.
Console& console() {
  static Console& state = *new Console;
  return state;
}

std::string& carry_of(Stream stream) { return console().text.carry[stream == Stream::Output ? 0 : 1]; }

void send_text(Stream stream, std::string_view bytes) {
  if (bytes.empty()) return;
  const sideband::SidebandWriter* w = writer();
  if (w == nullptr || has_failure()) return;
  std::string text;
  utf8::decode_lossy(bytes, text);
  WorkerMessage message = stream == Stream::Output ? WorkerMessage(protocol::ConsoleOutput{std::move(text)})
                                                   : WorkerMessage(protocol::ConsoleDiagnostic{std::move(text)});
  if (auto r = write(*w, message, "R console output failed: "); !r) record_failure(r.error().message());
}

/// Sends the collected text; the console lock is held.
void flush_locked(bool final) {
  ConsoleText& console_text = console().text;
  std::string& carry = carry_of(console_text.stream);
  if (!console_text.bytes.empty()) {
    std::string text = std::exchange(carry, std::string()) + console_text.bytes;
    console_text.bytes.clear();
    if (console_text.bytes.capacity() > 4 * kFlushBytes) console_text.bytes.shrink_to_fit();
    std::size_t complete = final ? text.size() : utf8::incomplete_tail_start(text);
    carry.assign(text, complete);
    text.resize(complete);
    send_text(console_text.stream, text);
  }
  if (final) {
    for (Stream stream : {Stream::Output, Stream::Diagnostic}) send_text(stream, std::exchange(carry_of(stream), std::string()));
  }
}

/// Sends text that has waited kFlushDelay, whoever holds R's thread.
void run_flusher() {
  Console& c = console();
  std::unique_lock lock(c.mutex);
  for (;;) {
    if (c.text.bytes.empty()) {
      c.flusher_idle = true;
      c.text_waiting.wait(lock);
      c.flusher_idle = false;
      continue;
    }
    const Clock::time_point due = c.text.since + kFlushDelay;
    if (Clock::now() < due) {
      c.text_waiting.wait_until(lock, due);
      continue;
    }
    try {
      flush_locked(false);
    } catch (...) {
      record_failure("R console output failed: out of memory");
    }
  }
}

/// Writes one line after the collected text, under the console lock.
Result<void> write_line_after_text(std::string_view line, std::string_view context, bool final = false) {
  // A fork child sends nothing (its sideband is closed), and the lock may
  // have been held by the flusher, which did not come along, at the fork.
  if (!sideband::is_original_process.load()) return write_line(required_writer(), line, context);
  std::lock_guard lock(console().mutex);
  try {
    flush_locked(final);
  } catch (...) {
    record_failure("R console output failed: out of memory");
  }
  return write_line(required_writer(), line, context);
}

/// Writes one message after the collected text, under the console lock.
Result<void> write_after_text(const WorkerMessage& message, std::string_view context, bool final = false) {
  Result<std::string> line = line_of(message);
  if (!line) return fail(std::string(context) + line.error().message());
  return write_line_after_text(*line, context, final);
}

}  // namespace

Result<void> start_console_flusher() {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  if (c.flusher_started) return {};
  // The thread takes no signal: SIGINT must reach R's thread, where it ends
  // the waits of R and Python.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  if (int code = pthread_sigmask(SIG_SETMASK, &all, &previous); code != 0) {
    return fail("failed to start the console flusher: " + std::system_category().message(code));
  }
  Result<void> started;
  try {
    std::thread(run_flusher).detach();
    c.flusher_started = true;
  } catch (const std::system_error& e) {
    started = fail("failed to start the console flusher: " + std::system_category().message(e.code().value()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

void send_console_output(Stream stream, std::string_view bytes) noexcept {
  try {
    if (!sideband::is_original_process.load()) return;
    if (writer() == nullptr || has_failure()) return;
    Console& c = console();
    bool wake_flusher = false;
    {
      std::lock_guard lock(c.mutex);
      ConsoleText& text = c.text;
      if (stream != text.stream) {
        flush_locked(false);
        text.stream = stream;
      }
      if (text.bytes.empty()) {
        // What C code printed before this text leaves C's buffers first: the
        // relay forwards the process's own output ahead of later messages.
        std::fflush(stdout);
        std::fflush(stderr);
        text.since = Clock::now();
        wake_flusher = c.flusher_idle;
      }
      // A long write is taken in pieces that fill the collected text up to
      // the flush size: every message stays far below the sideband's line
      // cap, and the write is never copied whole. A piece may end inside a
      // character; its start waits for the next piece as a carry does.
      while (!bytes.empty() && !has_failure()) {
        std::size_t take = std::min(bytes.size(), kFlushBytes - text.bytes.size());
        text.bytes.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (text.bytes.size() >= kFlushBytes) flush_locked(false);
      }
    }
    // Woken after the lock is let go, the flusher does not wake only to
    // wait for it.
    if (wake_flusher) c.text_waiting.notify_one();
  } catch (...) {
    // Only allocation can throw here; R's console hook must not unwind.
    record_failure("R console output failed: out of memory");
  }
}

void flush_console_output(bool final) noexcept {
  if (!sideband::is_original_process.load()) return;
  try {
    std::lock_guard lock(console().mutex);
    flush_locked(final);
  } catch (...) {
    record_failure("R console output failed: out of memory");
  }
}

void send_image(std::string base64_png) {
  Result<std::string> line = line_of(WorkerMessage(protocol::Image{std::move(base64_png), "image/png"}));
  if (!line) {
    // A plot too large for one message is the cell's problem, not the
    // worker's: the cell is told, and the worker keeps its state.
    send_console_output(Stream::Diagnostic, "plot image not sent: " + line.error().message() + "\n");
    return;
  }
  if (auto r = write_line_after_text(*line, "R worker failed to send a plot image: "); !r) {
    record_failure(r.error().message());
  }
}

void send_image_failure(std::string failure) {
  required_writer();
  record_failure(std::move(failure));
}

Result<void> send_input_requested(std::string_view prompt) {
  if (prompt.size() > kPromptBytes) {
    // A terminal would print the whole prompt before reading: its head goes
    // out as console output, cut like any long write, and the request
    // carries the end the person answers.
    const std::size_t tail = utf8::ceil_char_boundary(prompt, prompt.size() - kPromptBytes);
    send_console_output(Stream::Output, prompt.substr(0, tail));
    prompt.remove_prefix(tail);
  }
  return write_after_text(WorkerMessage(protocol::InputRequested{std::string(prompt)}),
                          "R worker failed to report an input request: ");
}

Result<void> send_input_received() {
  return write_after_text(WorkerMessage(protocol::InputReceived{}), "R worker failed to report received input: ");
}

Result<void> send_input_cancelled() {
  return write_after_text(WorkerMessage(protocol::InputCancelled{}),
                          "R worker failed to cancel an input request: ");
}

Result<void> send_resolver_message(const WorkerMessage& message) {
  if (!sideband::is_original_process.load()) return fail("managed environment resolution is unavailable in a fork child");
  if (writer() == nullptr) return fail("R worker sideband writer is not initialized");
  // A request too large to send (a cell that asks for a package of an
  // enormous name) fails that request alone; the channel is still sound.
  Result<std::string> line = line_of(message);
  if (!line) return std::unexpected(line.error());
  auto r = write_line_after_text(*line, "worker sideband write failed: ");
  if (!r) record_failure(r.error().message());
  return r;
}

Result<void> send_message(const WorkerMessage& message) {
  if (writer() == nullptr) return fail("R worker sideband writer is not initialized");
  return write_after_text(message, "worker sideband write failed: ", true);
}

}  // namespace tarvick::worker_core
