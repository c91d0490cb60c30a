#pragma once
/// The image runtime probe (`image-runtime-probe`), run inside a container or
/// microVM by the launcher in its probe mode: R must be found and be a
/// shared-library build that loads, a Python of at least 3.10 must run, and
/// R must find the packages the worker loads for the languages the server
/// offers (`TARVICK_LANGUAGES`, all three when unset): reticulate for
/// Python cells; DBI, duckdb, nanoarrow, pillar and tibble for SQL cells.
/// The missing ones are named with their language: "container R lacks
/// packages the enabled languages need: nanoarrow (sql); install them in the
/// image, or leave those languages out of TARVICK_LANGUAGES".
/// It writes nothing on success; the server requires exactly that.

#include "common/error.hpp"

namespace tarvick::launcher {

/// The probe; the first failing check ends it with its message.
Result<void> probe_image_runtime();

}  // namespace tarvick::launcher
