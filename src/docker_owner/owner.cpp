/*
 * Plugs the Docker backend into the shared owner loop and gives that loop's greeting the container
 * ID held by the guard.
 */
#include "docker_owner/owner.hpp"

#include "target_owner/body.hpp"

namespace tarvick::docker_owner {

launch_protocol::Hello DockerBackend::greeting() const {
  launch_protocol::Hello hello;
  hello.container_id = guard_->id();
  return hello;
}

Result<void> run(const target_owner::OwnerStreams& streams) {
  return target_owner::run_backend_owner<DockerBackend, docker_target::Captured>(kLabel, streams);
}

}  // namespace tarvick::docker_owner
