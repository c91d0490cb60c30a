/*
 * Holds the fixed values that tell the Docker and Docker Sandbox backends apart; the initializers
 * are positional, so their values must follow the field order of `ContainerKind`.
 */
#include "target_session/container_kind.hpp"

#include "docker_owner/timing.hpp"
#include "docker_sandbox_owner/microvm.hpp"

namespace tarvick::target_session {

using namespace std::chrono_literals;

const ContainerKind kDocker{"Docker",
                            "container",
                            "docker-owner",
                            process::CliOutput::Capture,
                            8s,
                            docker::owner::kOwnerExitWorstCase,
                            settings::Provider::Native};

// The two durations convert to the same type, so swapping them would still compile: 20s is the
// probe's grace, the constant after it the retirement wait.
const ContainerKind kDockerSandbox{"Docker Sandbox",
                                   "microVM",
                                   "docker-sandbox-owner",
                                   process::CliOutput::CaptureStdout,
                                   20s,
                                   docker_sandbox::owner::kOwnerExitWorstCase,
                                   settings::Provider::Compute};

}  // namespace tarvick::target_session
