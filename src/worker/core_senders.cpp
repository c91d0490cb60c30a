/*
 * Wraps each payload in a worker message and writes it through the installed sideband writer,
 * putting the sender's own context before the error text. Console and image senders return
 * nothing, so their write failures go to the failure slot. The input and general senders hand the
 * error back instead, and the resolver sender does both.
 */
#include "worker/core_senders.hpp"

#include "sideband/environment.hpp"
#include "vorrel/fatal.hpp"
#include "worker/core_slots.hpp"
#include "worker_client/output/stream_decoder.hpp"

namespace tarvick::worker::core {
namespace {

using worker_relay::WorkerMessage;

// For senders that must not run before the writer is installed: its absence ends the process
// instead of becoming an error.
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

}  // namespace

void send_console_output(Stream stream, std::string_view bytes) noexcept {
  try {
    // Checked before the writer is looked up, so a fork child leaves without touching it.
    if (!sideband::IS_ORIGINAL_PROCESS.load()) return;
    const sideband::SidebandWriter* w = writer();
    // Once any failure is recorded, later console text is dropped without another write attempt.
    if (w == nullptr || has_failure()) return;
    std::string text;
    worker_client::output::decode_lossy(bytes, text);
    WorkerMessage message = stream == Stream::Output ? WorkerMessage(worker_relay::ConsoleOutput{std::move(text)})
                                                     : WorkerMessage(worker_relay::ConsoleDiagnostic{std::move(text)});
    if (auto r = write(*w, message, "R console output failed: "); !r) record_failure(r.error().message());
  } catch (...) {
    // Only allocation can throw here; R's console hook must not unwind.
    record_failure("R console output failed: out of memory");
  }
}

void send_image(std::string base64_png) {
  const sideband::SidebandWriter& w = required_writer();
  WorkerMessage message(worker_relay::Image{std::move(base64_png), "image/png"});
  if (auto r = write(w, message, "R worker failed to send a plot image: "); !r) record_failure(r.error().message());
}

void send_image_failure(std::string failure) {
  // Called only for its check; the writer itself is not used, since nothing is sent here.
  required_writer();
  record_failure(std::move(failure));
}

Result<void> send_input_requested(std::string_view prompt) {
  // A failure here is returned but not recorded, so the caller has to pass it on.
  return write(required_writer(), WorkerMessage(worker_relay::InputRequested{std::string(prompt)}),
               "R worker failed to report an input request: ");
}

Result<void> send_input_received() {
  return write(required_writer(), WorkerMessage(worker_relay::InputReceived{}),
               "R worker failed to report received input: ");
}

Result<void> send_input_cancelled() {
  return write(required_writer(), WorkerMessage(worker_relay::InputCancelled{}),
               "R worker failed to cancel an input request: ");
}

Result<void> send_resolver_message(const WorkerMessage& message) {
  // Tested first, so a fork child gets this message whether or not a writer exists.
  if (!sideband::IS_ORIGINAL_PROCESS.load()) return fail("managed environment resolution is unavailable in a fork child");
  const sideband::SidebandWriter* w = writer();
  if (w == nullptr) return fail("R worker sideband writer is not initialized");
  auto r = write(*w, message, "worker sideband write failed: ");
  // Only a failed write reaches the slot; the two early returns above leave it unchanged.
  if (!r) record_failure(r.error().message());
  return r;
}

Result<void> send_message(const WorkerMessage& message) {
  const sideband::SidebandWriter* w = writer();
  // Unlike the input senders, a missing writer is an ordinary error here, and nothing is recorded.
  if (w == nullptr) return fail("R worker sideband writer is not initialized");
  return write(*w, message, "worker sideband write failed: ");
}

}  // namespace tarvick::worker::core
