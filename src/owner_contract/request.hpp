#pragma once
/// The owner request: what the server writes, as one record frame, to the
/// standard input of an owner process (the program started again to own one
/// container or microVM). It carries what the server learned about the
/// target (`session`, the backend's captured record), the ownership name of
/// the target to create, whether the launch is a runtime probe, and the
/// bootstrap the in-target launcher is handed. One template serves every
/// backend; each backend instantiates it with its own captured record.

#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/record_value.hpp"
#include "launch_protocol/records.hpp"
#include "launch_protocol/transfer.hpp"

namespace tarvick::owner_contract {

template <class Captured>
struct Request {
  static constexpr std::string_view record_name = "Request";
  /// What the server learned about the target before its first session.
  Captured session;
  /// The ownership name of the target to create.
  std::string name;
  /// A runtime probe (the launcher runs the image runtime probe), not a session.
  bool probe = false;
  /// Handed on unchanged to the in-target launcher.
  launch_protocol::Bootstrap bootstrap;

  static constexpr auto fields() {
    return std::tuple{json::field("session", &Request::session), json::field("name", &Request::name),
                      json::field("probe", &Request::probe), json::field("bootstrap", &Request::bootstrap)};
  }
};

/// "invalid {label} owner request: {message}".
std::string invalid_request(std::string_view label, std::string_view message);

/// The request as one record frame: "path contains invalid UTF-8
/// characters" when a path in it cannot be written, "target bootstrap
/// exceeds 1 MiB" when its JSON is longer than a record frame may be.
template <class Captured>
Result<std::string> encode_request_frame(const Request<Captured>& request) {
  if (auto writable = json::paths_writable(request); !writable) return fail(writable.error());
  return launch_protocol::encode_bootstrap_frame(request);
}

/// A request from one record frame's payload, refused with
/// "invalid {label} owner request: {the JSON reader's message}".
template <class Captured>
Result<Request<Captured>> decode_request(std::string_view payload, std::string_view label) {
  auto request = json::read_record_text<Request<Captured>>(payload);
  if (!request) return fail(invalid_request(label, request.error()));
  return std::move(*request);
}

}  // namespace tarvick::owner_contract
