#pragma once
/// The wait for a process's input to close: the server's start-up watches
/// its MCP input with it while slow steps run, and an owner process watches
/// the server's end of its standard input. Neither reads the input.

#include <poll.h>

#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvick::process {

inline constexpr std::string_view kInputClosed = "server startup cancelled because MCP input closed";

/// How the wait ended: the normal end, or the input closing.
enum class InputWaitEnd { Completed, InputClosed };

/// Polls both entries until one reports: an event on `watched` is the input
/// closing (it wins when both report at once), one on `completion` the
/// normal end. Input that closed with bytes still unread has closed all the
/// same: its writer is gone, and what it left queued must not keep alive
/// what it fed. A caller that still owes those bytes an answer decides that
/// itself (the server's start-up says kInputClosed when it gives up).
/// `to_close` is closed before returning. Fails only when the wait itself
/// fails: "failed to wait for MCP input closure: {}".
Result<InputWaitEnd> wait_for_input_closure(pollfd watched, pollfd completion, UniqueFd to_close);

}  // namespace tarvick::process
