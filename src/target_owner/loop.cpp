/*
 * Keeps the first failure of the creation, the cancellation check or the transport as text instead
 * of returning it, so control still reaches the retirement and the report. One cancellation pipe
 * links both watchers, the creation and the transport. The fence links the transport's writer with
 * the final report, which takes over a frame left incomplete.
 */
#include "target_owner/loop.hpp"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/process/backend_command.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_owner/transport.hpp"
#include "target_owner/watchers.hpp"

namespace tarvick::target_owner {

// A first error "a" and a retirement failing with "b" give an unconfirmed "a; b"; "a" with a
// successful retirement gives a confirmed report that still carries "a".
launch_protocol::Retired join_errors(const std::optional<std::string>& first, const Result<void>& retirement) {
  launch_protocol::Retired report;
  report.confirmed = retirement.has_value();
  if (first && !retirement) {
    report.error = fmt::format("{}; {}", *first, retirement.error().message());
  } else if (first) {
    report.error = *first;
  } else if (!retirement) {
    report.error = retirement.error().message();
  }
  return report;
}

Result<void> write_retired(int output_fd, const launch_protocol::Retired& report,
                           launch_protocol::UnfinishedFrame& unfinished, std::chrono::milliseconds end_wait) {
  return launch_protocol::write_retirement_report(output_fd, json::record_to_string(report), unfinished, end_wait);
}

Result<void> run_owner_loop(ContainerBackend& backend, const launch_protocol::Bootstrap& bootstrap,
                            const OwnerStreams& streams) {
  auto cancellation = process::new_cancellation_pipe(backend.label());
  if (!cancellation) return std::unexpected(cancellation.error());
  // Both watchers run before the creation so that they can cancel it; a failure up to here returns
  // directly because there is no target to retire yet.
  auto signals = SignalWatcher::start(*cancellation);
  if (!signals) return std::unexpected(signals.error());
  auto input = InputWatcher::start(*cancellation, streams.input_fd);
  if (!input) return std::unexpected(input.error());

  std::optional<std::string> first_error;
  // Shared because a re-framer let go unjoined may still use the fence after this function has
  // returned.
  auto fence = std::make_shared<OutputFence>();
  if (auto created = backend.create(*cancellation); !created) {
    first_error = created.error().message();
  } else if (auto checked = process::check_cancelled(*cancellation); !checked) {
    first_error = checked.error().message();
  } else if (auto run = run_transport(backend.transport_command(), bootstrap, backend.greeting(), backend.label(),
                                      *cancellation, streams, fence);
             !run) {
    first_error = run.error().message();
  }
  // Nothing the transport's threads still hold may reach the stream now;
  // a frame their cancellation cut is completed by the report.
  launch_protocol::UnfinishedFrame unfinished = fence->close();

  const Result<void> retirement = backend.retire();
  const launch_protocol::Retired report = join_errors(first_error, retirement);
  backend.release();
  Result<void> written = write_retired(streams.output_fd, report, unfinished, backend.retirement_wait());

  input->reset();
  signals->reset();
  if (report.confirmed) return written;
  return fail(report.error.value_or("target retirement is unconfirmed"));
}

}  // namespace tarvick::target_owner
