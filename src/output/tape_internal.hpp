#pragma once
/// Steps of the tape that run with the output lock already held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "output/worker_output.hpp"

namespace tarvick::output::tape {

std::string& pending_bytes(TapeState& state, Stream stream);
/// Ends the terminal line when the text comes from another stream.
void switch_stream(TapeState& state, Stream stream);
/// Feeds decoded text of a stream into the terminal line.
void feed(TapeState& state, Stream stream, std::string_view text);
/// Decodes a stream's pending bytes (with replacement) into the terminal.
void flush_stream(TapeState& state, Stream stream);
/// Brings both streams to a clean point before the server adds anything.
void flush_both_streams(TapeState& state);
/// Counts raw bytes and writes them to the cell log; its notice, if any.
std::optional<std::string> record_raw(TapeState& state, std::string_view bytes);
/// Appends "[{text}]\n" as a control notice to the open interval.
void append_notice_line(TapeState& state, std::string_view text);
/// Seals the open interval and returns its id.
std::uint64_t seal_interval(TapeState& state, bool flush_streams);
/// The recovery slot, then every sealed interval up to `id`.
Response take_intervals_through(TapeState& state, std::uint64_t id);

}  // namespace tarvick::output::tape
