#pragma once
/// The resolvers' road to an SSH target: the environment preparation calls
/// `resolver::execution::SshPreparation`, and this implementation turns each
/// call into one request of the session. The resolution's sink admits every
/// request's control (so that session controls reach the host's operation),
/// and its control cell receives the control where the caller reads how the
/// operation ended.

#include <memory>

#include "resolver/execution.hpp"
#include "ssh/preparation/client/requests.hpp"

namespace tarvick::ssh::preparation::client {

ManagedR to_wire(const resolver::execution::RemoteManagedR& managed);
resolver::execution::RemoteManagedR from_wire(ManagedR managed);

class RemotePreparation final : public resolver::execution::SshPreparation {
 public:
  explicit RemotePreparation(std::shared_ptr<SshPreparationClient> client) : client_(std::move(client)) {}

  Result<void> bootstrap(resolver::process::ResolutionContext& context) override;
  Result<resolver::execution::RemoteManagedR> managed_r(const std::vector<std::string>& requirements,
                                                        resolver::process::ResolutionContext& context) override;
  Result<ManagedPython> python_preparation(const PythonRequirementManifest& requirements,
                                           const std::optional<resolver::execution::RemoteManagedR>& r,
                                           resolver::process::ResolutionContext& context) override;
  Result<ManagedPython> python(const PythonRequirementManifest& requirements,
                               const std::optional<resolver::execution::RemoteManagedR>& r,
                               resolver::process::ResolutionContext& context) override;
  Result<std::string> python_version(const std::vector<std::string>& constraints,
                                     const std::optional<resolver::execution::RemoteManagedR>& r,
                                     resolver::process::ResolutionContext& context) override;
  Result<void> duckdb(const resolver::execution::RemoteManagedR& r, const std::vector<std::string>& extensions,
                      resolver::process::ResolutionContext& context) override;

 private:
  std::shared_ptr<SshPreparationClient> client_;
};

}  // namespace tarvick::ssh::preparation::client
