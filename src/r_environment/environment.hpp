#pragma once
/// R environment preparation in the worker: the "R environment" bridge
/// source, its `.Call` routines (`tarvick_resolve_r`, `tarvick_r_activated`,
/// `tarvick_r_activation_failed`), the explicit preparation call and the
/// `PreparationOutcome` record the bridge answers with.

#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "r_bridge/bridge.hpp"
#include "protocol/messages.hpp"

namespace tarvick::r_environment {

/// The two forms of `PreparationOutcome` (internally tagged by `kind`).
struct RPreparedOutcome {
  static constexpr std::string_view kind = "prepared";
  static constexpr std::string_view name = "Prepared";
  std::string library;
  static constexpr auto fields() { return std::tuple{json::field("library", &RPreparedOutcome::library)}; }
  friend bool operator==(const RPreparedOutcome&, const RPreparedOutcome&) = default;
};
struct PythonPreparedOutcome {
  static constexpr std::string_view kind = "prepared";
  static constexpr std::string_view name = "Prepared";
  static constexpr auto fields() { return std::tuple<>{}; }
  friend bool operator==(const PythonPreparedOutcome&, const PythonPreparedOutcome&) = default;
};
struct FailedOutcome {
  static constexpr std::string_view kind = "failed";
  static constexpr std::string_view name = "Failed";
  std::string message;
  static constexpr auto fields() { return std::tuple{json::field("message", &FailedOutcome::message)}; }
  friend bool operator==(const FailedOutcome&, const FailedOutcome&) = default;
};

struct RPreparationOutcome : protocol::TaggedMessage<RPreparedOutcome, FailedOutcome> {
  static constexpr std::string_view kTypeName = "PreparationOutcome";
  using TaggedMessage::TaggedMessage;
};
struct PythonPreparationOutcome : protocol::TaggedMessage<PythonPreparedOutcome, FailedOutcome> {
  static constexpr std::string_view kTypeName = "PreparationOutcome";
  using TaggedMessage::TaggedMessage;
};

/// Reads the JSON text of an outcome; the reader's failure text otherwise.
std::expected<RPreparationOutcome, std::string> read_r_outcome(std::string_view text);
std::expected<PythonPreparationOutcome, std::string> read_python_outcome(std::string_view text);

/// The embedded source of the "R environment" bridge.
std::string_view bridge_source();

/// Adds the three `.Call` routines to the registry.
void add_routines();

/// Puts `library` first on R's library path through the bridge.
Result<RPreparationOutcome> prepare(const r_bridge::RBridge& bridge, std::string_view library);

}  // namespace tarvick::r_environment
