#include "worker_relay/relay.hpp"

namespace tarvick::worker_relay {

Result<void> run_relay(const std::vector<std::string>&) {
  return fail("worker-relay is not available in this build yet");
}

}  // namespace tarvick::worker_relay
