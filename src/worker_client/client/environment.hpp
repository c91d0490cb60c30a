#pragma once
/// What the worker client needs of environment preparation: the cancel
/// handle of an operation in flight, the session's environment record (kept
/// under the "worker environment lock"; its rules live in
/// `worker_client/environment/`), the Python a worker is started with, and
/// the handlers of the worker's environment requests. A session without a
/// managed resolver answers those requests with `UnavailableEnvironment`.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/operation_control.hpp"
#include "python_records/records.hpp"
#include "resolver/managed_r/records.hpp"
#include "worker_client/requirements/requirements.hpp"

namespace tarvick::worker_client::client {

struct ClientRecord;
struct SessionMarker;
using SessionToken = std::shared_ptr<const SessionMarker>;

/// The cancel handle of an operation in flight (a resolver's child process,
/// a start-up discovery): cancelled when the session no longer wants it,
/// interrupted when a `send` interrupts.
using OperationControl = tarvick::OperationControl;
using ControlSink = tarvick::ControlSink;

/// A resolved managed R library: its path, the worker's `R_LIBS`, the
/// `Rscript` it was built for and the requirements it was resolved for.
using ManagedR = resolver::managed_r::ResolvedManagedR;

/// The environment record of a session, guarded by the client's "worker
/// environment lock".
using SessionEnvironment = requirements::SessionRequirementState;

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
    python_records::PythonRequirementManifest manifest;
  };
  std::variant<Default, Interpreter, Managed> choice;
};

/// The Python a worker of this session starts with; nothing means the
/// server's own environment is left as it is (a custom worker, or a managed
/// resolver whose Python is not resolved yet).
std::optional<PythonSelection> worker_python_selection(const SessionEnvironment& environment);

/// Whether worker starts resolve the session's environment first.
bool has_managed_resolver(const SessionEnvironment& environment);

/// Why a worker's R package request could not be met: `Host`, `Interrupted`
/// and `Operation` are answered to the worker (the last for a resolution the
/// session's lifecycle cancelled); `Internal` fails the worker.
struct RResolutionFailure {
  enum class Kind { Host, Interrupted, Operation, Internal };
  Kind kind;
  std::string message;
};

/// A Python environment answered to the worker and not yet reported active.
struct PendingPythonActivation {
  python_records::PythonRequirementManifest requirements;
  std::optional<python_records::PythonImportResolution> import_resolution;
  /// What was answered: the interpreter with the retained requirements.
  std::optional<python_records::ManagedPython> answered;
};

/// The handlers of the worker's environment requests, called by the event
/// dispatcher with the session that started the worker.
class EnvironmentServices {
 public:
  virtual ~EnvironmentServices() = default;
  virtual std::expected<ManagedR, RResolutionFailure> resolve_r(ClientRecord& client, const SessionToken& session,
                                                              const std::vector<std::string>& packages) = 0;
  /// The managed Python answered to the worker (its interpreter path is
  /// sent), or the message answered instead.
  virtual Result<python_records::ManagedPython> resolve_python(
      ClientRecord& client, const SessionToken& session,
      const python_records::PythonResolveRequest& request) = 0;
  virtual Result<std::string> resolve_python_version(
      ClientRecord& client, const SessionToken& session,
      const python_records::PythonVersionResolveRequest& request) = 0;
  /// The worker activated (or, with `failure`, failed to activate) a library
  /// the dispatcher answered earlier.
  virtual Result<void> r_activated(ClientRecord& client, const SessionToken& session, const ManagedR& environment,
                                   std::optional<std::string> failure) = 0;
  /// The worker activated a Python environment (`answered` is the matching
  /// one the dispatcher gave it, if any); true when the report belongs to a
  /// restart and was not recorded.
  virtual Result<bool> python_activated(ClientRecord& client, const SessionToken& session,
                                        const python_records::PythonRequirementManifest& manifest,
                                        const PendingPythonActivation* answered) = 0;
};

/// The handlers of a session without managed resolution.
class UnavailableEnvironment final : public EnvironmentServices {
 public:
  std::expected<ManagedR, RResolutionFailure> resolve_r(ClientRecord&, const SessionToken&,
                                                      const std::vector<std::string>&) override;
  Result<python_records::ManagedPython> resolve_python(
      ClientRecord&, const SessionToken&, const python_records::PythonResolveRequest&) override;
  Result<std::string> resolve_python_version(ClientRecord&, const SessionToken&,
                                             const python_records::PythonVersionResolveRequest&) override;
  Result<void> r_activated(ClientRecord&, const SessionToken&, const ManagedR&, std::optional<std::string>) override;
  Result<bool> python_activated(ClientRecord&, const SessionToken&,
                                const python_records::PythonRequirementManifest&,
                                const PendingPythonActivation*) override;
};

/// Fixed texts for the worker's environment requests.
inline constexpr std::string_view kManagedPythonUnavailable = "managed Python environment is unavailable";
inline constexpr std::string_view kManagedRUnavailable = "managed R environment is unavailable";
inline constexpr std::string_view kPythonVersionNeedsManagedR =
    "managed Python version resolution requires a managed R environment";

}  // namespace tarvick::worker_client::client
