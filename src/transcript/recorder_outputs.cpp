// The recorder's files beside the event log: image artifacts and the raw
// logs of cells, and the events that announce them.

#include <fmt/format.h>

#include <variant>

#include "transcript/image_data.hpp"
#include "transcript/recorder.hpp"
#include "transcript/recorder_state.hpp"

namespace tarvick::transcript {

namespace {

// Inside a step of run this failure switches recording off; from create_cell_log it is only
// returned as the reason no log was made.
constexpr std::string_view kNotMaterialized = "transcript was not materialized before recording output";

// Six digits are a minimum width: call 3 with artifact 12 and "image/png" gives
// call-000003-image-000012.png, and larger numbers simply widen the name. A type other than
// exactly "image/png" gets the ending "bin".
std::string artifact_file_name(std::uint64_t call_id, std::uint64_t artifact_id, std::string_view mime_type) {
  return fmt::format("call-{:06}-image-{:06}.{}", call_id, artifact_id, mime_type == "image/png" ? "png" : "bin");
}

}  // namespace

Result<std::optional<RetainedArtifact>> TranscriptRecorder::retain_result_image(std::optional<std::uint64_t> call_id,
                                                                                std::string_view base64,
                                                                                std::string_view mime_type) {
  // Decoding comes before the lock and before the look at call_id, so bad data is an error even
  // for a call that was never recorded. A failure to store the image yields an empty optional
  // instead.
  Result<std::string> bytes = decode_image_base64(base64);
  if (!bytes) return std::unexpected(bytes.error());
  return record_artifact(call_id, *bytes, mime_type);
}

std::optional<RetainedArtifact> TranscriptRecorder::record_artifact(std::optional<std::uint64_t> call_id,
                                                                    std::string_view bytes,
                                                                    std::string_view mime_type) {
  // Leaving before run keeps a call without an id from counting as a failed step, which would
  // switch recording off.
  if (!call_id) return std::nullopt;
  return run<RetainedArtifact>([&](State& state) -> Result<RetainedArtifact> {
    if (!state.session) return fail(std::string(kNotMaterialized));
    Session& session = *state.session;
    FileSystem& files = *options_.files;
    RetainedArtifact artifact;
    // The number counts through the whole session, not per call, and stays provisional until the
    // event is written.
    artifact.artifact_id = session.artifacts + 1;
    std::string name = artifact_file_name(*call_id, artifact.artifact_id, mime_type);
    artifact.relative_path = "artifacts/" + name;
    artifact.mime_type = std::string(mime_type);
    const std::string path = fmt::format("{}/{}", session.directory, artifact.relative_path);
    // The directory is opened anew without following links: worker code
    // may have replaced it since the session began.
    auto directory = files.open_directory_at(session.dir.get(), "artifacts");
    if (!directory) return fail(fmt::format("failed to create {}: {}", path, directory.error().message()));
    auto file = files.create_file_at(directory->get(), name);
    if (!file) return fail(fmt::format("failed to create {}: {}", path, file.error().message()));
    if (auto written = files.write_all(file->get(), bytes); !written) {
      return fail(fmt::format("failed to write {}: {}", path, written.error().message()));
    }
    // The file is closed and complete before its event is appended, so the event log never
    // announces an image that was not fully written. A failed append leaves the file behind
    // without an event.
    file->reset();
    if (auto recorded = append_event(session, artifact_created_event(artifact, *call_id, bytes.size())); !recorded) {
      return std::unexpected(recorded.error());
    }
    session.artifacts = artifact.artifact_id;
    return artifact;
  });
}

// Takes the lock itself instead of going through run, because run would switch recording off on an
// error that here only concerns this cell.
Result<std::optional<CellLog>> TranscriptRecorder::create_cell_log(std::uint64_t call_id) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return fail("transcript lock poisoned while creating cell output");
  State& state = *state_;
  // An empty optional is a success without a log, distinct from the error texts below.
  if (state.disabled) return std::optional<CellLog>();
  if (!state.session) return fail(std::string(kNotMaterialized));
  Session& session = *state.session;
  FileSystem& files = *options_.files;
  const std::string name = fmt::format("call-{:06}.log", call_id);
  const std::string relative_path = "outputs/" + name;
  CellLog log;
  log.display_path = fmt::format(".agents/tarvick/sessions/{}/{}", session.run_id, relative_path);
  log.limit = options_.cell_log_limit;
  auto directory = files.open_directory_at(session.dir.get(), "outputs");
  if (!directory) return fail(fmt::format("failed to create {}: {}", log.display_path, directory.error().message()));
  auto file = files.create_file_at(directory->get(), name);
  if (!file) return fail(fmt::format("failed to create {}: {}", log.display_path, file.error().message()));
  log.file = std::move(*file);
  std::shared_ptr<TranscriptRecorder> self = shared_from_this();
  // The callback owns a reference to the recorder, keeping it alive while the tracker can still
  // report. It takes the recorder's lock through run, after the tracker's own.
  log.tracker = std::make_shared<CellOutputTracker>(
      call_id, relative_path, [self](const CellOutputRecord& record) { self->record_cell_output(record); });
  return std::optional<CellLog>(std::move(log));
}

void TranscriptRecorder::record_cell_output(const CellOutputRecord& record) {
  // The result is dropped: a failed append reaches the caller only as recording being off.
  run<std::monostate>([&](State& state) -> Result<std::monostate> {
    if (!state.session) return fail(std::string(kNotMaterialized));
    if (auto written = append_event(*state.session, cell_output_event(record, options_.cell_log_limit)); !written) {
      return std::unexpected(written.error());
    }
    return std::monostate{};
  });
}

}  // namespace tarvick::transcript
