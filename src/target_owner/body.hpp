#pragma once
/// The body of an owner subcommand (`docker-owner`, `docker-sandbox-owner`):
/// read the owner request from standard input, decode it, and run the
/// backend's owner loop. The frame reader reads exactly the request's frame,
/// so the server's input that follows it stays in the pipe for the loop's
/// forwarder.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "owner_contract/request.hpp"
#include "target_owner/backend.hpp"
#include "target_owner/loop.hpp"

namespace tarvick::target_owner {

/// How long the server has to deliver the whole request.
inline constexpr std::chrono::seconds kRequestDeadline{10};

/// One record frame of at most 1 MiB from a copy of `input_fd`, within
/// kRequestDeadline: the frame reader's errors ("truncated {label} frame
/// length: {}", "{label} frame exceeds 1048576 bytes", "truncated {label}
/// frame payload: {}") unchanged.
Result<std::string> read_request_payload(int input_fd, std::string_view label);

/// An owner that has no request creates nothing; it still ends its stream
/// with a `Retired`, confirmed (nothing was left behind) and carrying the
/// error, and gives the error back for the exit status.
Result<void> refuse_request(int output_fd, const Error& error);

/// Reads and decodes the request and runs `loop` with it. A request that
/// cannot be read or decoded is refused as above.
template <class Captured>
Result<void> run_owner(std::string_view label,
                       const std::function<Result<void>(owner_contract::Request<Captured>)>& loop,
                       const OwnerStreams& streams = {}) {
  auto payload = read_request_payload(streams.input_fd, label);
  if (!payload) return refuse_request(streams.output_fd, payload.error());
  auto request = owner_contract::decode_request<Captured>(*payload, label);
  if (!request) return refuse_request(streams.output_fd, request.error());
  return loop(std::move(*request));
}

/// The whole owner subcommand of one backend: the request, then the owner
/// loop over a `Backend` built from the request's captured record, the
/// ownership name and the probe flag.
template <class Backend, class Captured>
Result<void> run_backend_owner(std::string_view label, const OwnerStreams& streams = {}) {
  return run_owner<Captured>(
      label,
      [&](owner_contract::Request<Captured> request) {
        Backend backend(std::move(request.session), std::move(request.name), request.probe);
        return run_owner_loop(backend, request.bootstrap, streams);
      },
      streams);
}

}  // namespace tarvick::target_owner
