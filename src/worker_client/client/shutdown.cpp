// Shutting a worker down from outside.

#include "worker_client/client/shutdown.hpp"

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "worker_client/client/worker_retirement.hpp"

namespace tarvick::worker_client {

namespace {
constexpr std::chrono::seconds kAcknowledgmentWait{2};
}

Result<void> shutdown_relay_worker(const lifecycle::ShutdownHandles& handles, Clock::time_point deadline) {
  std::optional<std::string> failures;
  bool not_confirmed = true;
  if (handles.worker) {
    ShutdownRequestResult requested =
        request_relay_shutdown(*handles.worker, deadline, saturating_deadline(Clock::now(), kAcknowledgmentWait));
    failures = combine_errors(std::move(failures), requested.state_failure);
    not_confirmed = requested.not_confirmed;
  }
  if (handles.operation) {
    if (Result<void> cancelled = handles.operation->cancel(); !cancelled) {
      failures = combine_errors(std::move(failures), cancelled.error().message());
    }
  }
  if (handles.worker) {
    // A relay that did not confirm the command gets the extended wait: it
    // may still be working its way to the shutdown.
    if (Result<void> retired = retire_relay_operation(*handles.worker, deadline, not_confirmed); !retired) {
      failures = combine_errors(std::move(failures), retired.error().message());
    }
  }
  if (failures) return fail(*failures);
  return {};
}

Result<void> shutdown_process(ClientRecord& client, const lifecycle::ShutdownHandles& handles,
                              Clock::time_point deadline) {
  Result<void> relay = shutdown_relay_worker(handles, deadline);
  Result<SlotStop> stopped = lifecycle::stop_worker(client);
  if (relay && stopped) return {};
  if (!relay && !stopped) {
    return fail(fmt::format("{}; additionally failed to retire worker I/O: {}", relay.error().message(),
                            stopped.error().message()));
  }
  return relay ? Result<void>(std::unexpected(stopped.error())) : relay;
}

}  // namespace tarvick::worker_client
