#include "target_session/container_kind.hpp"

#include "docker_owner/timing.hpp"

namespace tarvick::target_session {

using namespace std::chrono_literals;

const ContainerKind kDocker{"Docker",
                            "container",
                            "docker-owner",
                            target_launch::process::CliOutput::Capture,
                            8s,
                            docker::owner::kOwnerExitWorstCase,
                            settings::Provider::Native};

const ContainerKind kDockerSandbox{"Docker Sandbox",
                                   "microVM",
                                   "docker-sandbox-owner",
                                   target_launch::process::CliOutput::CaptureStdout,
                                   20s,
                                   20s,
                                   settings::Provider::Compute};

}  // namespace tarvick::target_session
