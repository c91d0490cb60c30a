#pragma once
// Reading back the owner request a server wrote, as the owner of the
// captured record's kind reads it (its refusals carry that kind's label).

#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "docker_sandbox/target.hpp"
#include "docker_target/resolve.hpp"
#include "owner_contract/request.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::testing_support {

template <class Captured>
Result<owner_contract::Request<Captured>> decode_owner_request(std::string_view payload) {
  static_assert(std::is_same_v<Captured, docker_target::Captured> ||
                std::is_same_v<Captured, docker_sandbox::Captured>);
  const auto& kind =
      std::is_same_v<Captured, docker_target::Captured> ? target_kind::kDocker : target_kind::kDockerSandbox;
  return owner_contract::decode_request<Captured>(payload, kind.label);
}

}  // namespace tarvick::testing_support
