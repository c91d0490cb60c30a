#pragma once
/// The messages the worker sends from inside R: console text, plot images,
/// input-request notices and the messages of a resolver exchange. Callers
/// that cannot return an error (console hooks, device callbacks) have their
/// failures recorded in the worker failure slot instead.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "protocol/messages.hpp"

namespace tarvick::worker_core {

enum class Stream { Output, Diagnostic };

/// Collects console bytes for `console_output` or `console_diagnostic`.
/// Consecutive writes of one stream become one message (invalid UTF-8
/// replaced by U+FFFD); what has collected is sent when the stream changes,
/// when 8 KiB have collected, before any other message, by the flushes
/// below, and by the console flusher once its first byte has waited 50 ms.
/// A write of any length goes out in messages of at most 8 KiB of its bytes
/// (and the rest of a character cut before them), never half a character,
/// so none nears the sideband's line cap.
/// Silently sends nothing in a fork child, before the sideband is installed,
/// or once a failure is recorded; a send failure records "R console output
/// failed: {}". When text starts to collect, C's standard output and error
/// are flushed first. Every sender here may be called from any thread: the
/// collected text and each message go out under one lock, in the order the
/// calls made them.
void send_console_output(Stream stream, std::string_view bytes) noexcept;

/// Sends the collected console text. An incomplete UTF-8 sequence at its end
/// waits for the next write of its stream, unless `final` (the end of a cell
/// or of the process), which sends it as U+FFFD.
void flush_console_output(bool final = false) noexcept;

/// Starts the console flusher, the worker's thread that sends collected
/// console text once its first byte has waited 50 ms, whatever R's thread
/// is doing then (R's own event hooks do not run while Python or a long C
/// routine holds it). It takes no signal. Once per process; later calls do
/// nothing. "failed to start the console flusher: {}".
Result<void> start_console_flusher();

/// Sends one PNG `image`; a send failure records "R worker failed to send a
/// plot image: {}". An image whose message would pass the sideband's line
/// cap is not sent: the cell's diagnostics say "plot image not sent: worker
/// message `image` of {n} bytes exceeds the sideband's line limit of {cap}
/// bytes", and nothing is recorded.
void send_image(std::string base64_png);
/// Records `failure` unchanged in place of an image that could not be read.
void send_image_failure(std::string failure);

/// `input_requested` {prompt}; "R worker failed to report an input request: {}".
/// Of a prompt longer than 1 KiB, all but its last 1 KiB (of whole
/// characters) is sent first as console output, so a request stays small
/// and the text is kept.
Result<void> send_input_requested(std::string_view prompt);
/// `input_received`; "R worker failed to report received input: {}".
Result<void> send_input_received();
/// `input_cancelled`; "R worker failed to cancel an input request: {}".
Result<void> send_input_cancelled();

/// A message of a resolver exchange. In a fork child "managed environment
/// resolution is unavailable in a fork child"; before installation "R worker
/// sideband writer is not initialized"; a write failure records and returns
/// "worker sideband write failed: {}". A message that would pass the line
/// cap is not written and fails alone, unrecorded: "worker message `{kind}`
/// of {n} bytes exceeds the sideband's line limit of {cap} bytes".
Result<void> send_resolver_message(const protocol::WorkerMessage& message);

/// Any other message of the worker loop (`ready`, `completed`, preparation
/// answers), after all collected console text; "worker sideband write
/// failed: {}".
Result<void> send_message(const protocol::WorkerMessage& message);

}  // namespace tarvick::worker_core
