// Worker text entering the tape: raw counting, the cell log, stream decoding
// and the terminal line.

#include "common/utf8.hpp"
#include "output/notices.hpp"
#include "output/tape_internal.hpp"

namespace tarvick::output {

namespace tape {

std::string& pending_bytes(TapeState& state, Stream stream) {
  return stream == Stream::Stdout ? state.pending_stdout : state.pending_stderr;
}

// Both streams share one terminal line, so an unfinished line of one is moved to the preview
// before text of the other arrives. After a reset `current_stream` is empty and matches neither,
// so the next text always claims the line.
void switch_stream(TapeState& state, Stream stream) {
  if (state.current_stream != stream) {
    terminal::flush_line(state.line, state.open.preview);
    state.current_stream = stream;
  }
}

void feed(TapeState& state, Stream stream, std::string_view text) {
  switch_stream(state, stream);
  terminal::write_text(state.line, text, state.open.preview);
}

// Pending bytes are the start of a character still waiting for its end; decoding them now gives
// that wait up. Bytes arriving later can no longer join them.
void flush_stream(TapeState& state, Stream stream) {
  std::string& pending = pending_bytes(state, stream);
  if (pending.empty()) return;
  std::string decoded;
  utf8::decode_lossy(pending, decoded);
  pending.clear();
  if (!decoded.empty()) feed(state, stream, decoded);
}

void flush_both_streams(TapeState& state) {
  flush_stream(state, Stream::Stdout);
  flush_stream(state, Stream::Stderr);
  terminal::flush_line(state.line, state.open.preview);
  state.current_stream.reset();
}

// Raw bytes are counted even when no log is active, as a cut reports them either way. The notice
// is returned instead of appended, so that the caller can place it after the text it concerns.
std::optional<std::string> record_raw(TapeState& state, std::string_view bytes) {
  state.raw_observed = transcript::saturating_add(state.raw_observed, bytes.size());
  if (!state.cell_log) return std::nullopt;
  return transcript::write_cell_log(*state.cell_log, bytes).notice;
}

void append_notice_line(TapeState& state, std::string_view text) {
  append_control_notice(state.open.preview, bracket_message(text) + "\n");
}

}  // namespace tape

void append_worker_text(WorkerOutput& output, Stream stream, std::string_view text) {
  if (text.empty()) return;
  auto locked = output.lock();
  TapeState& state = locked.state();
  std::optional<std::string> notice = tape::record_raw(state, text);
  // Decoded text cannot complete raw bytes held back earlier, so both streams are flushed, this
  // one included, to keep them ahead of the new text.
  tape::flush_stream(state, Stream::Stdout);
  tape::flush_stream(state, Stream::Stderr);
  if (utf8::is_valid(text)) {
    tape::feed(state, stream, text);
  } else {
    // Decoded text should already be valid; if not, the preview still must
    // never hold a broken character.
    std::string decoded;
    utf8::decode_lossy(text, decoded);
    tape::feed(state, stream, decoded);
  }
  if (notice) {
    tape::flush_both_streams(state);
    tape::append_notice_line(state, *notice);
  }
}

void append_worker_bytes(WorkerOutput& output, Stream stream, std::string_view bytes) {
  if (bytes.empty()) return;
  auto locked = output.lock();
  TapeState& state = locked.state();
  // Only the new bytes are counted and logged; the pending ones were recorded when they arrived.
  std::optional<std::string> notice = tape::record_raw(state, bytes);
  // Only the other stream is flushed, because this stream's pending bytes may be completed by the
  // new ones.
  tape::flush_stream(state, stream == Stream::Stdout ? Stream::Stderr : Stream::Stdout);
  std::string& pending = tape::pending_bytes(state, stream);
  std::string joined;
  std::string_view buffer = bytes;
  if (!pending.empty()) {
    joined = std::move(pending);
    joined.append(bytes);
    buffer = joined;
  }
  // Splits off a character cut short at the end. If `é` arrives as C3 and then A9, the first call
  // holds C3 back and the second joins both, so the preview gets one whole character. Bytes that
  // are invalid in the front part are replaced, not held.
  std::size_t split = utf8::incomplete_tail_start(buffer);
  std::string_view front = buffer.substr(0, split);
  std::string tail(buffer.substr(split));
  if (utf8::is_valid(front)) {
    if (!front.empty()) tape::feed(state, stream, front);
  } else {
    std::string decoded;
    utf8::decode_lossy(front, decoded);
    if (!decoded.empty()) tape::feed(state, stream, decoded);
  }
  // Stored before the notice is handled, because the flush there also has to bring these bytes out
  // ahead of the notice.
  pending = std::move(tail);
  if (notice) {
    tape::flush_both_streams(state);
    tape::append_notice_line(state, *notice);
  }
}

void finish_worker_stream(WorkerOutput& output, Stream stream) {
  auto locked = output.lock();
  TapeState& state = locked.state();
  tape::flush_stream(state, stream);
  // The line is ended only if this stream owns it; an unfinished line of the other stream stays
  // open for more text.
  if (state.current_stream == stream) {
    terminal::flush_line(state.line, state.open.preview);
    state.current_stream.reset();
  }
}

}  // namespace tarvick::output
