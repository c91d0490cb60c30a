#include "main/pending.hpp"

#include <fmt/format.h>

namespace tarvick::main {

std::unexpected<Error> not_yet_available(std::string_view what) {
  return fail(fmt::format("{} is not available in this build yet", what));
}

namespace pending {

Result<void> run_remote_launcher(std::string_view label, bool probe, std::optional<std::string_view>) {
  return not_yet_available(fmt::format("the {} {}", label, probe ? "runtime probe" : "target launcher"));
}

Result<void> docker_owner_run() { return not_yet_available("docker-owner (the Docker owner)"); }
Result<void> probe_image_runtime() { return not_yet_available("image-runtime-probe (the image runtime probe)"); }
Result<void> docker_sandbox_owner_run() {
  return not_yet_available("docker-sandbox-owner (the Docker Sandbox owner)");
}
Result<void> ssh_preparation_host_run() { return not_yet_available("ssh-prepare (the SSH preparation host)"); }

}  // namespace pending
}  // namespace tarvick::main
