#include "main/worker_start.hpp"

namespace tarvick::main {

Result<void> run_worker() { return fail("the worker is not available in this build yet"); }

}  // namespace tarvick::main
