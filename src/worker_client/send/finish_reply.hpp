#pragma once
/// Turning a finished reply into the tool result: its images retained as
/// the call's artifacts, its text rendered within 8192 bytes, and the reply
/// handed to the transport's delivery bookkeeping when it has a target.

#include <memory>

#include "server/tool_result.hpp"
#include "server/worker_client.hpp"
#include "transcript/recorder.hpp"
#include "output/response.hpp"

namespace tarvick::worker_client::send {

/// Without a registrar the reply counts as written at once: its delivery is
/// cancelled before this returns.
server::ToolResult finish_send_reply(output::Response response, const transcript::Call& call,
                                     const std::shared_ptr<transcript::TranscriptRecorder>& recorder,
                                     const server::DeliveryRegistrar& register_delivery);

}  // namespace tarvick::worker_client::send
