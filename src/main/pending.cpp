/*
 * Formats a stub's subsystem name into an error that converts to a failed result, whatever value
 * type the caller declares.
 */
#include "main/pending.hpp"

#include <fmt/format.h>

namespace tarvick::main {

std::unexpected<Error> not_yet_available(std::string_view what) {
  return fail(fmt::format("{} is not available in this build yet", what));
}

namespace pending {

Result<void> docker_sandbox_owner_run() { return not_yet_available("docker-sandbox-owner (the Docker Sandbox owner)"); }

}  // namespace pending
}  // namespace tarvick::main
