/*
 * Starts the shared owner loop with the microVM backend and passes on, in its greeting, whatever
 * identity the guard holds at that moment.
 */
#include "docker_sandbox_owner/owner.hpp"

#include "target_owner/body.hpp"

namespace tarvick::docker_sandbox_owner {

launch_protocol::Hello SandboxBackend::greeting() const {
  launch_protocol::Hello hello;
  hello.sandbox = guard_.identity();
  return hello;
}

Result<void> run(const target_owner::OwnerStreams& streams) {
  return target_owner::run_backend_owner<SandboxBackend, docker_sandbox::Captured>(kLabel, streams);
}

}  // namespace tarvick::docker_sandbox_owner
