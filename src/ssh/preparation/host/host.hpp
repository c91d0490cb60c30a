#pragma once
/// `tarvick ssh-prepare`: the host end of the SSH preparation session. The
/// main thread reads `Open`, greets, and then runs the host loop; a reader
/// thread decodes the client's messages from standard input, a writer thread
/// encodes the host's messages to standard output, and an executor thread
/// runs the discovery and then the operations, one after another, through
/// the resolvers of this host. Every child a resolver starts is registered
/// with the loop, so that a control or `Close` reaches it, and a completion
/// says whether each of them is known to have ended.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/operation_control.hpp"
#include "resolver/execution.hpp"
#include "resolver/managed_r/resolver.hpp"
#include "resolver/managed_r/uv_environment.hpp"
#include "ssh/preparation/host/host_loop.hpp"
#include "ssh/preparation/messages.hpp"

namespace tarvick::ssh::preparation::host {

/// How long the host waits for the client's `Open`.
inline constexpr int kOpenTimeoutSeconds = 30;

inline constexpr std::string_view kExpectedOpen = "expected SSH preparation open";
inline constexpr std::string_view kIncompatible = "incompatible SSH preparation protocol or Tarvick build";
inline constexpr std::string_view kOwnerStopped = "preparation owner stopped";
inline constexpr std::string_view kResolutionUnavailable = resolver::execution::kRemoteResolutionUnavailable;
inline constexpr std::string_view kBootstrapMissing = "remote R bootstrap has not been prepared";
inline constexpr std::string_view kPythonNeedsManagedR = "remote Python bootstrap requires managed R";
inline constexpr std::string_view kManagedPythonDisabled =
    "managed Python requirements are disabled because the session uses a user-selected Python environment";

using EventSender = Channel<HostEvent>::Sender;

/// What the executor keeps from the discovery for the operations.
struct HostDiscovery {
  resolver::managed_r::UvEnvironment uv;
  std::optional<resolver::managed_r::RPackageResolver> resolver;
  std::string rscript;
  /// The checked resolver, once a `Bootstrap` succeeded.
  std::optional<resolver::managed_r::RPackageResolver> bootstrap;
  bool managed = false;
};

/// The controls of one operation's children, in registration order.
struct OperationHandles {
  std::mutex mutex;
  std::vector<SharedOperationControl> controls;
};

/// The sink handed to the resolvers of one operation: the control joins the
/// operation's list, and the call returns once the loop has acknowledged it
/// (and applied a pending control or the cancel of a closing session).
ControlSink register_handle(OperationHandles& handles, EventSender events);

/// Posts the completion of one run: confirmed when every registered child is
/// known to have ended (none registered counts as confirmed); `control` the
/// stop of the first child, in registration order, that was stopped.
Result<void> complete(std::uint64_t id, OperationResult result, OperationHandles& handles, const EventSender& events);

/// The checks before Python work, in order: managed Python must be enabled;
/// a `uv` found through reticulate already suffices; with a managed R
/// environment and the bootstrap, reticulate's `uv` in that library is found
/// and kept; otherwise the missing bootstrap or managed R is the refusal.
Result<void> bootstrap_precondition_error(HostDiscovery& discovery, const std::optional<ManagedR>& r,
                                          const ControlSink& sink);

/// Runs the discovery as request 0 and posts its completion; the discovery,
/// or its failure's text.
Result<HostDiscovery> discover(const EventSender& events);

/// Runs one operation and posts its completion; its result (already sent).
Result<json::Value> run_operation(std::uint64_t id, Operation operation, const EventSender& events,
                                  HostDiscovery& discovery);

/// The whole host: start-up, the loop, and the shutdown that writes `Closed`
/// only after a clean session.
Result<void> run();

}  // namespace tarvick::ssh::preparation::host
