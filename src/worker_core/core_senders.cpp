#include "worker_core/core_senders.hpp"

#include <array>
#include <chrono>

#include "common/utf8.hpp"
#include "sideband/environment.hpp"
#include "vorrel/fatal.hpp"
#include "worker_core/core_slots.hpp"

namespace tarvick::worker::core {
namespace {

using worker_relay::WorkerMessage;

const sideband::SidebandWriter& required_writer() {
  const sideband::SidebandWriter* w = writer();
  if (w == nullptr) vorrel::fatal("R worker sideband writer should be initialized");
  return *w;
}

Result<void> write(const sideband::SidebandWriter& w, const WorkerMessage& message, std::string_view context) {
  auto written = sideband::write_message(w, message);
  if (!written) return fail(std::string(context) + written.error().message());
  return {};
}

using Clock = std::chrono::steady_clock;

// R writes console text in small pieces (`cat` of a vector writes each
// element and each separator); one message per piece costs far more than the
// text. Pieces of one stream collect here until a flush rule sends them.
constexpr std::size_t kFlushBytes = 8192;
constexpr auto kFlushDelay = std::chrono::milliseconds(50);

struct ConsoleText {
  Stream stream = Stream::Output;
  std::string bytes;
  Clock::time_point since;
  // An incomplete UTF-8 sequence at the end of a stream's last message,
  // completed by that stream's next write.
  std::array<std::string, 2> carry;
};

ConsoleText console;

std::string& carry_of(Stream stream) { return console.carry[stream == Stream::Output ? 0 : 1]; }

void send_text(Stream stream, std::string_view bytes) {
  if (bytes.empty()) return;
  const sideband::SidebandWriter* w = writer();
  if (w == nullptr || has_failure()) return;
  std::string text;
  utf8::decode_lossy(bytes, text);
  WorkerMessage message = stream == Stream::Output ? WorkerMessage(worker_relay::ConsoleOutput{std::move(text)})
                                                   : WorkerMessage(worker_relay::ConsoleDiagnostic{std::move(text)});
  if (auto r = write(*w, message, "R console output failed: "); !r) record_failure(r.error().message());
}

void flush(bool final) {
  if (!sideband::is_original_process.load()) return;
  std::string& carry = carry_of(console.stream);
  if (!console.bytes.empty()) {
    std::string text = std::exchange(carry, std::string()) + console.bytes;
    console.bytes.clear();
    if (console.bytes.capacity() > 4 * kFlushBytes) console.bytes.shrink_to_fit();
    std::size_t complete = final ? text.size() : utf8::incomplete_tail_start(text);
    carry.assign(text, complete);
    text.resize(complete);
    send_text(console.stream, text);
  }
  if (final) {
    for (Stream stream : {Stream::Output, Stream::Diagnostic}) send_text(stream, std::exchange(carry_of(stream), std::string()));
  }
}

}  // namespace

void send_console_output(Stream stream, std::string_view bytes) noexcept {
  try {
    if (!sideband::is_original_process.load()) return;
    if (writer() == nullptr || has_failure()) return;
    if (stream != console.stream) {
      flush(false);
      console.stream = stream;
    }
    if (console.bytes.empty()) console.since = Clock::now();
    console.bytes.append(bytes);
    if (console.bytes.size() >= kFlushBytes) flush(false);
  } catch (...) {
    // Only allocation can throw here; R's console hook must not unwind.
    record_failure("R console output failed: out of memory");
  }
}

void flush_console_output(bool final) noexcept {
  try {
    flush(final);
  } catch (...) {
    record_failure("R console output failed: out of memory");
  }
}

void flush_console_output_if_due() noexcept {
  if (console.bytes.empty() || Clock::now() - console.since < kFlushDelay) return;
  flush_console_output();
}

void send_image(std::string base64_png) {
  flush_console_output();
  const sideband::SidebandWriter& w = required_writer();
  WorkerMessage message(worker_relay::Image{std::move(base64_png), "image/png"});
  if (auto r = write(w, message, "R worker failed to send a plot image: "); !r) record_failure(r.error().message());
}

void send_image_failure(std::string failure) {
  required_writer();
  record_failure(std::move(failure));
}

Result<void> send_input_requested(std::string_view prompt) {
  flush_console_output();
  return write(required_writer(), WorkerMessage(worker_relay::InputRequested{std::string(prompt)}),
               "R worker failed to report an input request: ");
}

Result<void> send_input_received() {
  flush_console_output();
  return write(required_writer(), WorkerMessage(worker_relay::InputReceived{}),
               "R worker failed to report received input: ");
}

Result<void> send_input_cancelled() {
  flush_console_output();
  return write(required_writer(), WorkerMessage(worker_relay::InputCancelled{}),
               "R worker failed to cancel an input request: ");
}

Result<void> send_resolver_message(const WorkerMessage& message) {
  if (!sideband::is_original_process.load()) return fail("managed environment resolution is unavailable in a fork child");
  const sideband::SidebandWriter* w = writer();
  if (w == nullptr) return fail("R worker sideband writer is not initialized");
  flush_console_output();
  auto r = write(*w, message, "worker sideband write failed: ");
  if (!r) record_failure(r.error().message());
  return r;
}

Result<void> send_message(const WorkerMessage& message) {
  const sideband::SidebandWriter* w = writer();
  if (w == nullptr) return fail("R worker sideband writer is not initialized");
  flush_console_output(true);
  return write(*w, message, "worker sideband write failed: ");
}

}  // namespace tarvick::worker::core
