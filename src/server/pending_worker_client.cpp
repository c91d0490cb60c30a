/*
 * Settles a `send` call without a worker by running ordered checks on its arguments, so the first
 * one that fails picks the error, and only a call that passes them can be idle or refused as
 * unavailable.
 */
#include "server/pending_worker_client.hpp"

#include <fmt/format.h>

#include "worker_client/reply/reply_status.hpp"

namespace tarvick::server {

ToolResult PendingWorkerClient::send(SendCall call) {
  const SendArguments& a = call.arguments;
  // Presence is counted, not content, so an empty `r` text is still a cell.
  int cells = int(a.r.has_value()) + int(a.python.has_value()) + int(a.sql.has_value());
  if (cells > 1) return error_result("only one of `r`, `python`, or `sql` may be supplied");
  const char* disabled = (a.r && !call.languages.r)             ? "r"
                         : (a.python && !call.languages.python) ? "python"
                         : (a.sql && !call.languages.sql)       ? "sql"
                                                                : nullptr;
  if (disabled != nullptr) {
    return error_result(fmt::format("`{}` cells are disabled by `{}`", disabled, "TARVICK_LANGUAGES"));
  }
  // Tested before the idle case, which ignores requirements: otherwise a call with nothing but
  // requirements would be answered as idle.
  if (a.requirements && !dynamic_resolution()) {
    return error_result("dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick");
  }
  // Empty stdin text asks for nothing, while a control on its own keeps the call from being idle.
  bool asks_nothing = cells == 0 && !a.control && (!a.stdin_text || a.stdin_text->empty());
  if (asks_nothing) {
    return render_reply(worker_client::append_reply_status(worker_client::output::Response(),
                                                           worker_client::ReplyStatus::Idle));
  }
  return error_result("the worker client (cells, stdin and control) is not available in this build yet");
}

Result<std::shared_ptr<WorkerClient>> make_pending_worker_client(const WorkerClientStart& start) {
  if (start.target) {
    return fail("execution targets (the worker client's target start-up) are not available in this build yet");
  }
  return std::make_shared<PendingWorkerClient>();
}

}  // namespace tarvick::server
