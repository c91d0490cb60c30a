#pragma once
/// The dispatch of each worker message the relay forwards, on the event
/// dispatcher thread: console text and images to the cell's output or the
/// tape, input requests, the answer of the operation in flight, and the
/// worker's runtime requests to resolve and activate R and Python
/// environments, with the answers given and not yet reported.
///
/// Lock order: the worker operation state lock is taken for each decision
/// and let go before a resolver runs or a command is sent.

#include <functional>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "worker_client/client/environment.hpp"
#include "worker_client/client/operation_state.hpp"
#include "output/worker_output.hpp"
#include "protocol/messages.hpp"

namespace tarvick::worker_client::client {

/// Answers and activations the dispatcher gave the worker and awaits reports
/// of; emptied by every matched operation result, failure and retirement.
struct PendingActivations {
  std::vector<ManagedR> r;
  std::vector<PendingPythonActivation> python;
  void clear() {
    r.clear();
    python.clear();
  }
};

/// What the dispatcher needs besides the event.
struct DispatchContext {
  WorkerOperationState& state;
  /// Sends a command to the relay; fails with "worker relay command writer
  /// stopped".
  std::function<Result<void>(protocol::RelayCommand)> send_command;
  output::WorkerOutput& output;
  /// Where images printed while no cell runs are kept.
  output::RecordArtifact record_artifact;
  std::weak_ptr<ClientRecord> client;
  SessionToken session;
  EnvironmentServices& environment;
  PendingActivations& pending;
  /// Whether this worker reported the interpreter its Python started in:
  /// only its first report may name the session's interpreter.
  bool& python_report_seen;
};

/// Applies one worker message (never `ready` nor a relay-only event); an
/// error fails the worker.
Result<void> dispatch_worker_event(const protocol::RelayEvent& event, DispatchContext& context);

}  // namespace tarvick::worker_client::client
