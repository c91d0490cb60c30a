#pragma once
/// The R resolver wait: in the middle of a cell, R code asks the host to
/// resolve missing packages and the worker reads the sideband until the
/// answer comes. Cells and preparations that arrive meanwhile are deferred
/// for the worker loop, in arrival order.

#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "protocol/messages.hpp"

namespace tarvick::worker_core {

struct RResolved {
  std::string library;
};
struct RResolutionFailed {
  protocol::ResolutionFailureKind kind;  ///< Host or Interrupted
  std::string message;
};
struct RResolutionError {
  std::string message;
};
/// Nothing was asked: the host is not consulted (during an SQL cell).
struct RResolutionUnavailable {};
using RResolution = std::variant<RResolutionUnavailable, RResolved, RResolutionFailed, RResolutionError>;

/// Reads server messages, deferring `evaluate`, `prepare_r` and
/// `prepare_python`, until another one arrives; that one is returned.
Result<protocol::ServerMessage> read_resolver_response();

/// Sends `resolve_r` {packages} and classifies the answer. Refused answers
/// and wait failures are recorded as the worker failure; `shutdown` sets the
/// shutdown flag and ends with "worker is shutting down".
RResolution resolve_r(std::vector<std::string> packages);

}  // namespace tarvick::worker_core
