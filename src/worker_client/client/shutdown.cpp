// Shutting a worker down from outside.

#include "worker_client/client/shutdown.hpp"

#include <fmt/format.h>

#include <future>
#include <thread>

#include "common/deadline.hpp"
#include "ssh/preparation/client/session.hpp"
#include "worker_client/client/worker_retirement.hpp"

namespace tarvick::worker_client::client {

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

namespace {

/// The SSH preparation session of the client's target, if it has one.
std::shared_ptr<ssh::preparation::client::SshPreparationClient> preparation_of(const ClientRecord& client) {
  if (!client.target) return nullptr;
  const auto* ssh_target = std::get_if<target_session::SshTargetSession>(&*client.target);
  return ssh_target ? ssh_target->session->preparation : nullptr;
}

Result<void> retire_worker(ClientRecord& client, const lifecycle::ShutdownHandles& handles,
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

}  // namespace

Result<void> shutdown_process(ClientRecord& client, const lifecycle::ShutdownHandles& handles,
                              Clock::time_point deadline) {
  auto preparation = preparation_of(client);
  if (!preparation) return retire_worker(client, handles, deadline);
  // The preparation session closes beside the worker's retirement, on a
  // thread of its own that has its own reference to the session.
  std::packaged_task<Result<void>()> task(
      [preparation]() mutable { return ssh::preparation::client::shutdown_task(std::move(preparation)); });
  std::future<Result<void>> closed = task.get_future();
  std::thread closing(std::move(task));
  preparation.reset();
  Result<void> retired = retire_worker(client, handles, deadline);
  closing.join();
  std::optional<std::string> failure;
  try {
    Result<void> outcome = closed.get();
    if (!outcome) failure = outcome.error().message();
  } catch (...) {
    failure = "SSH preparation shutdown task panicked";
  }
  if (!failure) return retired;
  if (retired) return fail(*failure);
  return fail(
      fmt::format("{}; additionally failed to retire SSH preparation: {}", retired.error().message(), *failure));
}

}  // namespace tarvick::worker_client::client
