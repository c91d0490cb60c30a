#pragma once
/// Entry points of subsystems not built yet, with the signatures the entry
/// point calls them with. Until a subsystem exists its entry point fails with
/// "{what} is not available in this build yet"; none of them ever succeeds in
/// its place.

#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace tarvick::main {

/// The failure of an entry point whose subsystem is not built yet.
std::unexpected<Error> not_yet_available(std::string_view what);

namespace pending {

/// `docker_sandbox::owner::run`.
Result<void> docker_sandbox_owner_run();

}  // namespace pending
}  // namespace tarvick::main
