#pragma once
// What the recorder's lock guards; shared by the files that implement it.

#include <optional>
#include <string>

#include "common/fd.hpp"
#include "common/json/value.hpp"
#include "transcript/markdown.hpp"
#include "transcript/recorder.hpp"

namespace tarvick::transcript {

/// The materialized session: its directory, open event log and projections.
struct TranscriptRecorder::Session {
  /// Absolute path, as shown in messages.
  std::string directory;
  std::string run_id;
  /// Everything inside the session is reached through this descriptor.
  UniqueFd dir;
  UniqueFd events;
  std::optional<markdown::Projection> projection;
  std::optional<std::string> pending_projection_failure;
  /// What the projections told that is no failure, until it is printed.
  std::vector<std::string> pending_projection_notices;
  std::uint64_t sequence = 0;
  std::uint64_t calls = 0;
  std::uint64_t artifacts = 0;
};

struct TranscriptRecorder::State {
  WorkingDirectory working_directory;
  bool dynamic_resolution = false;
  std::optional<json::Value> target;
  std::optional<Session> session;
  std::optional<std::string> disabled;
  /// The lines that switched recording or its projections off, until a
  /// reply has carried them.
  std::optional<std::string> reply_notice;
};

template <class T>
std::optional<T> TranscriptRecorder::run(const Step<T>& step) {
  Notices notices;
  std::optional<T> value;
  {
    auto guard = mutex_.lock();
    State& state = *state_;
    if (state.disabled) return std::nullopt;
    if (guard.poisoned()) {
      notices.disabled = disable_locked(state, "transcript lock poisoned");
    } else if (Result<T> result = step(state); !result) {
      notices.disabled = disable_locked(state, result.error().message());
    } else {
      value = std::move(*result);
      take_projection_notices(state, notices);
    }
  }
  print(notices);
  return value;
}

}  // namespace tarvick::transcript
