#pragma once
/// The remote workspace: both remote ends (the in-target launcher and the
/// SSH preparation host) enter it before they start anything, and refuse it
/// in one of four texts. The server recognises those texts as the last words
/// of a remote side that refused its start, so both are kept here.

#include <string_view>

#include "common/error.hpp"

namespace tarvick::launch_protocol {

/// Makes `workspace` the working directory. Fails with "target.workspace must
/// be an absolute remote directory path", "cannot access remote
/// target.workspace '{}': {}", "remote target.workspace '{}' is not a
/// directory" and "cannot enter remote target.workspace: {}".
Result<void> enter_remote_workspace(std::string_view workspace);

/// `line` is, whole, one of the texts with which `enter_remote_workspace`
/// refuses `workspace`.
bool is_workspace_refusal(std::string_view line, std::string_view workspace);

}  // namespace tarvick::launch_protocol
