#pragma once
/// The image runtime probe (`image-runtime-probe`), run inside a container or
/// microVM by the launcher in its probe mode: R must be found and be a
/// shared-library build that loads, and a Python of at least 3.10 must run.
/// It writes nothing on success; the server requires exactly that.

#include "common/error.hpp"

namespace tarvick::docker {

/// The probe; the first failing check ends it with its message.
Result<void> probe_image_runtime();

}  // namespace tarvick::docker
