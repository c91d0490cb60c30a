#pragma once
/// What the worker client needs of environment preparation, and the only
/// configuration this build has: no managed resolution. Workers start in the
/// server's own environment; a worker that asks for packages or a Python at
/// run time is told that managed environments are unavailable.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "resolver/managed_python/records.hpp"

namespace tarvick::worker_client {

struct WorkerClient;
struct SessionMarker;
using SessionToken = std::shared_ptr<const SessionMarker>;

/// The cancel handle of an operation in flight (a resolver's child process,
/// a start-up discovery): cancelled when the session no longer wants it,
/// interrupted when a `send` interrupts.
class OperationControl {
 public:
  virtual ~OperationControl() = default;
  virtual Result<void> cancel() = 0;
  /// Whether the operation took the interrupt (then the worker is not
  /// signalled).
  virtual Result<bool> interrupt() = 0;
};

/// Registers the control of an operation just started; an error answer says
/// the caller already gave up, and the operation should end.
using ControlSink = std::function<Result<void>(std::shared_ptr<OperationControl>)>;

/// A resolved managed R library.
struct ManagedR {
  std::string library;
  /// The value of `R_LIBS` for a worker using it.
  std::string r_libs;
};

/// Which Python a worker gets.
struct PythonSelection {
  /// `RETICULATE_PYTHON` (and any managed manifest) removed.
  struct Default {};
  /// `RETICULATE_PYTHON` set to this path.
  struct Interpreter {
    std::string path;
  };
  /// The worker prepares this manifest itself.
  struct Managed {
    resolver::managed_python::PythonRequirementManifest manifest;
  };
  std::variant<Default, Interpreter, Managed> choice;
};

/// How a session's environment is resolved.
enum class ResolverConfiguration {
  /// Nothing is resolved; the worker runs in the server's environment.
  Unavailable,
  /// A worker given on the command line; the session does not manage it.
  CustomWorker,
};

/// The environment record of a session, guarded by the client's "worker
/// environment lock".
struct SessionEnvironment {
  /// The managed R libraries the running worker was started with.
  std::vector<ManagedR> active_r;
  std::optional<ManagedR> managed_r;
  /// Absent: nothing to change in the worker's environment.
  std::optional<PythonSelection> python;
  ResolverConfiguration resolver = ResolverConfiguration::Unavailable;
  bool custom_worker = false;
};

/// Why a worker's R package request could not be met.
struct RResolutionFailure {
  enum class Kind { Host, Interrupted, Operation, Internal };
  Kind kind;
  std::string message;
};

/// The handlers of the worker's environment requests, called by the event
/// dispatcher with the session that started the worker.
class EnvironmentServices {
 public:
  virtual ~EnvironmentServices() = default;
  virtual std::expected<ManagedR, RResolutionFailure> resolve_r(WorkerClient& client, const SessionToken& session,
                                                              const std::vector<std::string>& packages) = 0;
  /// The interpreter path, or the message answered to the worker.
  virtual Result<std::string> resolve_python(WorkerClient& client, const SessionToken& session,
                                             const resolver::managed_python::PythonResolveRequest& request) = 0;
  virtual Result<std::string> resolve_python_version(
      WorkerClient& client, const SessionToken& session,
      const resolver::managed_python::PythonVersionResolveRequest& request) = 0;
  /// The worker activated (or failed to activate) a resolved R library.
  virtual Result<void> r_activated(WorkerClient& client, const SessionToken& session, const std::string& library,
                                   std::optional<std::string> failure) = 0;
  /// The worker activated a Python environment; true when the activation
  /// belongs to a restart that installs new requirements.
  virtual Result<bool> python_activated(WorkerClient& client, const SessionToken& session,
                                        const resolver::managed_python::PythonRequirementManifest& manifest) = 0;
};

/// The handlers of a session without managed resolution.
class UnavailableEnvironment final : public EnvironmentServices {
 public:
  std::expected<ManagedR, RResolutionFailure> resolve_r(WorkerClient&, const SessionToken&,
                                                      const std::vector<std::string>&) override;
  Result<std::string> resolve_python(WorkerClient&, const SessionToken&,
                                     const resolver::managed_python::PythonResolveRequest&) override;
  Result<std::string> resolve_python_version(WorkerClient&, const SessionToken&,
                                             const resolver::managed_python::PythonVersionResolveRequest&) override;
  Result<void> r_activated(WorkerClient&, const SessionToken&, const std::string&,
                           std::optional<std::string>) override;
  Result<bool> python_activated(WorkerClient&, const SessionToken&,
                                const resolver::managed_python::PythonRequirementManifest&) override;
};

/// Fixed texts for the worker's environment requests.
inline constexpr std::string_view managed_python_unavailable = "managed Python environment is unavailable";
inline constexpr std::string_view managed_r_unavailable = "managed R environment is unavailable";
inline constexpr std::string_view python_version_needs_managed_r =
    "managed Python version resolution requires a managed R environment";

/// The local host's R, found before the server answers its client: `R_HOME`
/// when set, else what `R RHOME` prints. The child it runs is registered
/// through `sink` so that a start-up that is given up can end it.
/// In this build managed environments are never available, so the answer is
/// only whether R was found.
Result<void> discover_worker_r_home(const ControlSink& sink);

}  // namespace tarvick::worker_client
