#pragma once
/// The record of an image the session kept in its artifacts directory, as the
/// recorder hands it back to the reply that shows the image.

#include <cstdint>
#include <string>

namespace tarvick::transcript {

struct RetainedArtifact {
  /// Counts up across the session, from 1.
  std::uint64_t artifact_id = 0;
  /// Path relative to the session directory.
  std::string relative_path;
  std::string mime_type;
  friend bool operator==(const RetainedArtifact&, const RetainedArtifact&) = default;
};

}  // namespace tarvick::transcript
