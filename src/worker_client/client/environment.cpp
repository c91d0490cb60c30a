// A session without managed resolution, and what a worker start reads of
// the session's environment record.

#include "worker_client/client/environment.hpp"

namespace tarvick::worker_client::client {

namespace env = requirements;

// A custom worker is ruled out before the Python state is looked at, so nothing that state holds
// can reach its start. For other sessions the branch is chosen at compile time by the type of the
// state held.
std::optional<PythonSelection> worker_python_selection(const SessionEnvironment& environment) {
  if (environment.custom_worker) return std::nullopt;
  return std::visit(
      [](const auto& state) -> std::optional<PythonSelection> {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, env::PythonResolved>) {
          // Only the requirements are handed on, not an interpreter path, since the worker does
          // the preparation.
          return PythonSelection{PythonSelection::Managed{state.python.requirements}};
        } else if constexpr (std::is_same_v<S, env::PythonUserSelected>) {
          return PythonSelection{PythonSelection::Interpreter{state.selection}};
        } else if constexpr (std::is_same_v<S, env::PythonNotResolved>) {
          return PythonSelection{PythonSelection::Default{}};
        } else {
          // Each state not named above lands here, so an alternative added to the variant compiles
          // and gives no selection until it gets its own branch.
          return std::nullopt;
        }
      },
      environment.python);
}

// The custom-worker flag outweighs the resolver stage: with it set, the answer is false even at
// `Configured`.
bool has_managed_resolver(const SessionEnvironment& environment) {
  return !environment.custom_worker && (environment.resolver == env::ResolverStage::BuiltInBootstrap ||
                                        environment.resolver == env::ResolverStage::Configured);
}

// `Host` lets the dispatcher send the text back as a failed resolution; `Internal` would end the
// dispatch with an error instead.
std::expected<ManagedR, RResolutionFailure> UnavailableEnvironment::resolve_r(ClientRecord&, const SessionToken&,
                                                                            const std::vector<std::string>&) {
  return std::unexpected(RResolutionFailure{RResolutionFailure::Kind::Host, std::string(kManagedRUnavailable)});
}

Result<python_records::ManagedPython> UnavailableEnvironment::resolve_python(
    ClientRecord&, const SessionToken&, const python_records::PythonResolveRequest&) {
  return fail(std::string(kManagedPythonUnavailable));
}

Result<std::string> UnavailableEnvironment::resolve_python_version(
    ClientRecord&, const SessionToken&, const python_records::PythonVersionResolveRequest&) {
  return fail(std::string(kPythonVersionNeedsManagedR));
}

// Success here lets the dispatcher go on to close the runtime R callback, which it does not do
// after an error.
Result<void> UnavailableEnvironment::r_activated(ClientRecord&, const SessionToken&, const ManagedR&,
                                                 std::optional<std::string>) {
  return {};
}

// False tells the dispatcher that the report was not held back for a restart.
Result<bool> UnavailableEnvironment::python_activated(ClientRecord&, const SessionToken&,
                                                      const python_records::PythonRequirementManifest&,
                                                      const PendingPythonActivation*) {
  return false;
}

}  // namespace tarvick::worker_client::client
