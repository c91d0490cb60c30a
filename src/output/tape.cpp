// Sealing and taking intervals, server notices, images and the cell log's
// place on the tape.

#include <fmt/format.h>

#include "common/poison.hpp"
#include "transcript/image_data.hpp"
#include "output/merge.hpp"
#include "output/preview.hpp"
#include "output/tape_internal.hpp"

namespace tarvick::output {

namespace tape {

// Sealing always ends the terminal line, but without `flush_streams` the bytes of an unfinished
// character stay pending and can be completed in the next interval. Those bytes are already in
// this interval's raw count. Everything is flushed before the cut is pushed, because text behind
// the cut would belong to the next interval.
std::uint64_t seal_interval(TapeState& state, bool flush_streams) {
  if (flush_streams) {
    flush_stream(state, Stream::Stdout);
    flush_stream(state, Stream::Stderr);
  }
  terminal::flush_line(state.line, state.open.preview);
  state.current_stream.reset();

  IntervalCut cut;
  cut.observed = state.raw_observed;
  if (state.cell_log) {
    // The highest omitted count starts at 0 for each interval and is shared by all copies of this
    // cut, while the tracker is shared by all intervals of the cell. The log stays active after a
    // seal, so a later cut carries its running totals.
    cut.source = CellLogSource{state.cell_log->tracker, state.cell_log->display_path,
                               std::make_shared<std::atomic<std::uint64_t>>(0)};
    cut.retained = state.cell_log->retained;
    cut.discarded = state.cell_log->discarded;
  }
  preview::push_interval_cut(state.open.preview, std::move(cut));

  Response sealed = std::move(state.open);
  // A moved-from reply keeps its counters and error mark, so the open interval is replaced by a
  // fresh one.
  state.open = Response{};
  // Ids only rise and are appended in order, so `sealed` stays sorted, as `take_intervals_through`
  // needs.
  std::uint64_t id = state.next_interval_id++;
  state.sealed.emplace_back(id, std::move(sealed));
  state.raw_observed = 0;
  return id;
}

// A reply in the recovery slot goes first, since it was taken earlier than anything still sealed,
// and it is taken even if no interval matches. With 3, 4 and 5 sealed, an `id` of 4 takes 3 and 4
// and leaves 5.
Response take_intervals_through(TapeState& state, std::uint64_t id) {
  Response result;
  if (state.recovery_slot) {
    result = std::move(*state.recovery_slot);
    state.recovery_slot.reset();
  }
  while (!state.sealed.empty() && state.sealed.front().first <= id) {
    Response interval = std::move(state.sealed.front().second);
    state.sealed.pop_front();
    merge_response(result, std::move(interval));
  }
  return result;
}

}  // namespace tape

namespace {

/// Flushes both streams ahead of an image and tells whether an image of these
/// sizes fits the preview's budget; one that does not is counted as omitted.
bool make_room_for_image(TapeState& state, std::size_t data_bytes, std::size_t mime_bytes) {
  // Text that arrived before the image must reach the preview first, or it would show up after the
  // image.
  tape::flush_both_streams(state);
  Preview& preview = state.open.preview;
  if (preview::image_fits(preview, data_bytes, mime_bytes)) return true;
  preview::omit_image(preview, data_bytes, false);
  return false;
}

}  // namespace

std::shared_ptr<WorkerOutput> new_worker_output() { return std::make_shared<WorkerOutput>(); }

Result<void> append_worker_image(WorkerOutput& output, const RecordArtifact& record, std::string_view data,
                                 std::string_view mime_type) {
  // Decoding comes before the lock, so invalid Base64 returns an error and leaves the tape
  // untouched.
  Result<std::string> decoded = transcript::decode_image_base64(data);
  if (!decoded) return std::unexpected(decoded.error());
  auto locked = output.lock();
  Preview& preview = locked.state().open.preview;
  // The budget is checked with the encoded size, and before recording, so an image that does not
  // fit is never stored as an artifact. That case counts as success, and the image shows up only
  // in the omitted counts.
  if (!make_room_for_image(locked.state(), data.size(), mime_type.size())) return {};
  std::optional<transcript::RetainedArtifact> artifact;
  if (record) {
    // Runs with the output lock held, so `record` must not append to or take from this output. If
    // it fails, the image is not admitted, though the streams have been flushed.
    auto stored = record(*decoded, mime_type);
    if (!stored) return std::unexpected(stored.error());
    artifact = std::move(*stored);
  }
  preview::admit_image(preview, ImageContent{std::string(data), std::string(mime_type), std::move(artifact)});
  return {};
}

// For an image whose artifact, if any, already exists: the data is neither decoded nor checked
// here. The sizes are read before the strings are moved.
void append_unrecorded_image(WorkerOutput& output, std::string data, std::string mime_type,
                             std::optional<transcript::RetainedArtifact> artifact) {
  auto locked = output.lock();
  if (!make_room_for_image(locked.state(), data.size(), mime_type.size())) return;
  preview::admit_image(locked.state().open.preview, ImageContent{std::move(data), std::move(mime_type), std::move(artifact)});
}

void append_generated_line(WorkerOutput& output, std::string_view text) {
  auto locked = output.lock();
  TapeState& state = locked.state();
  // Has to come before the newline check, because the flush can change how the preview ends.
  tape::flush_both_streams(state);
  Preview& preview = state.open.preview;
  std::string line = preview::needs_leading_newline(preview) ? "\n" : "";
  line += bracket_message(text);
  line += "\n";
  preview::push_generated(preview, line);
}

void append_notice(WorkerOutput& output, std::string_view text) {
  auto locked = output.lock();
  TapeState& state = locked.state();
  tape::flush_both_streams(state);
  tape::append_notice_line(state, text);
}

void append_display_notice(WorkerOutput& output, const Error& error) { append_notice(output, error.message()); }

void append_worker_exit(WorkerOutput& output, const WorkerExitReport& report) {
  auto locked = output.lock();
  TapeState& state = locked.state();
  tape::flush_both_streams(state);
  push_exit_notice(state.open, report);
}

// Leaves an unfinished character pending, so that a character split across the seal is not broken.
std::uint64_t seal_interval(WorkerOutput& output) {
  auto locked = output.lock();
  return tape::seal_interval(locked.state(), false);
}

// Sealing and taking share one lock, so no output can slip in between. The new id is the highest,
// so every sealed interval is taken.
Response take_output(WorkerOutput& output) {
  auto locked = output.lock();
  std::uint64_t id = tape::seal_interval(locked.state(), false);
  return tape::take_intervals_through(locked.state(), id);
}

// Differs from `take_output` in that bytes of an unfinished character are decoded with replacement
// now instead of being held back.
Response flush_and_take_output(WorkerOutput& output) {
  auto locked = output.lock();
  std::uint64_t id = tape::seal_interval(locked.state(), true);
  return tape::take_intervals_through(locked.state(), id);
}

// Does not seal, so output since the last seal stays in the open interval.
Response take_output_through(WorkerOutput& output, std::uint64_t id) {
  auto locked = output.lock();
  return tape::take_intervals_through(locked.state(), id);
}

std::string cell_log_unavailable_notice(std::string_view error) {
  return fmt::format(
      "cell output file was not created: {}; text omitted from inline responses will be permanently discarded", error);
}

Response open_cell_output(WorkerOutput& output, std::optional<transcript::CellLog> log, bool take_previous) {
  auto locked = output.lock();
  TapeState& state = locked.state();
  if (state.cell_log) throw InvariantViolation("only one cell output file can be active");
  // Sealing before the log is installed keeps earlier output out of the new cell: its cut names no
  // log. Without `take_previous` that output stays sealed for a later take. An empty `log` is
  // allowed and leaves the cell's cuts without a source.
  std::uint64_t id = tape::seal_interval(state, true);
  Response taken = take_previous ? tape::take_intervals_through(state, id) : Response{};
  state.cell_log = std::move(log);
  return taken;
}

std::uint64_t seal_cell_output(WorkerOutput& output) {
  auto locked = output.lock();
  TapeState& state = locked.state();
  // Must come before the log is removed, since the last cut copies its path, tracker and counts
  // from it.
  std::uint64_t id = tape::seal_interval(state, true);
  if (state.cell_log) {
    transcript::CellLog log = std::move(*state.cell_log);
    // A moved-from optional still holds a value, and without this reset the next
    // `open_cell_output` would throw.
    state.cell_log.reset();
    log.file.reset();
    if (log.tracker) log.tracker->store_log_counts(log.retained, log.discarded);
  }
  return id;
}

Response settle_with_exit_notice(const std::shared_ptr<WorkerOutput>& output, Response response,
                                 const WorkerExitReport& report) {
  // The order sets what the client reads: the reply so far, then output still on the tape, then
  // the exit notice. `take_output` has released the lock by the time the target is set. If the
  // reply is never written, it returns to this output's slot and leads the next take.
  merge_on_new_line(response, take_output(*output));
  push_exit_notice(response, report);
  set_recovery_target(response, output);
  return response;
}

}  // namespace tarvick::output
