#pragma once
/// The request of a Docker owner (`tarvick docker-owner`): the owner request
/// with the Docker captured record as its session. The server builds the
/// frame it writes to the owner's standard input with `request_frame`.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "docker_target/resolve.hpp"
#include "target_kind/kinds.hpp"
#include "target_owner/request.hpp"

namespace tarvick::docker::owner {

/// The target kind in the owner's messages.
inline constexpr std::string_view kLabel = target_kind::kDocker.label;

using Request = target_owner::Request<docker_target::Captured>;

/// The request as one record frame (at most 1 MiB of JSON): "target
/// bootstrap exceeds 1 MiB", "path contains invalid UTF-8 characters".
inline Result<std::string> request_frame(const Request& request) { return target_owner::encode_request_frame(request); }

/// "invalid Docker owner request: {}" with the JSON reader's message.
inline Result<Request> decode_request(std::string_view payload) {
  return target_owner::decode_request<docker_target::Captured>(payload, kLabel);
}

}  // namespace tarvick::docker::owner
