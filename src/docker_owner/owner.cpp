#include "docker_owner/owner.hpp"

#include "target_owner/body.hpp"
#include "target_owner/loop.hpp"

namespace tarvick::docker::owner {

launch_protocol::Hello DockerBackend::greeting() const {
  launch_protocol::Hello hello;
  hello.container_id = guard_->id();
  return hello;
}

Result<void> run_owner_loop(Request request, const target_owner::OwnerStreams& streams) {
  DockerBackend backend(std::move(request.session), std::move(request.name), request.probe);
  return target_owner::run_owner_loop(backend, request.bootstrap, streams);
}

Result<void> run(const target_owner::OwnerStreams& streams) {
  return target_owner::run_owner<docker_target::Captured>(
      kLabel, [&](Request request) { return run_owner_loop(std::move(request), streams); }, streams);
}

}  // namespace tarvick::docker::owner
