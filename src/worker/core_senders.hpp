#pragma once
/// The messages the worker sends from inside R: console text, plot images,
/// input-request notices and the messages of a resolver exchange. Callers
/// that cannot return an error (console hooks, device callbacks) have their
/// failures recorded in the worker failure slot instead.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "worker_relay/protocol/messages.hpp"

namespace tarvick::worker::core {

enum class Stream { Output, Diagnostic };

/// Sends `console_output` or `console_diagnostic` with the bytes as text
/// (invalid UTF-8 replaced by U+FFFD). Silently sends nothing in a fork
/// child, before the sideband is installed, or once a failure is recorded;
/// a send failure records "R console output failed: {}".
void send_console_output(Stream stream, std::string_view bytes) noexcept;

/// Sends one PNG `image`; a send failure records "R worker failed to send a
/// plot image: {}".
void send_image(std::string base64_png);
/// Records `failure` unchanged in place of an image that could not be read.
void send_image_failure(std::string failure);

/// `input_requested` {prompt}; "R worker failed to report an input request: {}".
Result<void> send_input_requested(std::string_view prompt);
/// `input_received`; "R worker failed to report received input: {}".
Result<void> send_input_received();
/// `input_cancelled`; "R worker failed to cancel an input request: {}".
Result<void> send_input_cancelled();

/// A message of a resolver exchange. In a fork child "managed environment
/// resolution is unavailable in a fork child"; before installation "R worker
/// sideband writer is not initialized"; a write failure records and returns
/// "worker sideband write failed: {}".
Result<void> send_resolver_message(const worker_relay::WorkerMessage& message);

/// Any other message of the worker loop (`ready`, `completed`, preparation
/// answers); "worker sideband write failed: {}".
Result<void> send_message(const worker_relay::WorkerMessage& message);

}  // namespace tarvick::worker::core
