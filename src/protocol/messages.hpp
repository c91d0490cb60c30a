#pragma once
/// The four process protocol messages, each one JSON object on one line,
/// internally tagged by `kind`:
///
///   RelayCommand   server -> relay   (relay's standard input)
///   ServerMessage  relay  -> worker  (sideband)
///   WorkerMessage  worker -> relay   (sideband)
///   RelayEvent     relay  -> server  (relay's standard output)
///
/// The first nine RelayCommand variants are the first nine ServerMessage
/// variants and the first eighteen RelayEvent variants are the WorkerMessage
/// variants, so the relay forwards them unchanged.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "protocol/payloads.hpp"

namespace tarvick::protocol {

/// The longest message any line of the protocol may carry (the line end not
/// counted): one cap for every reader, so that what one side accepts the
/// next side accepts too.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

/// One message type: a tagged union of variant records.
template <class... Variants>
struct TaggedMessage {
  using Variant = std::variant<Variants...>;
  Variant value;

  TaggedMessage() = default;
  template <class P>
    requires(std::is_same_v<std::remove_cvref_t<P>, Variants> || ...)
  TaggedMessage(P&& payload) : value(std::forward<P>(payload)) {}  // NOLINT: implicit by design

  /// The wire name of the variant held.
  std::string_view kind() const {
    return std::visit([](const auto& p) { return std::remove_cvref_t<decltype(p)>::kind; }, value);
  }
  template <class P>
  const P* get_if() const { return std::get_if<P>(&value); }
  template <class P>
  bool holds() const { return std::holds_alternative<P>(value); }

  friend bool operator==(const TaggedMessage&, const TaggedMessage&) = default;
};

struct RelayCommand
    : TaggedMessage<Evaluate, PrepareR, RResolved, RResolutionFailed, PreparePython, PythonResolved,
                    PythonResolutionFailed, PythonVersionResolved, PythonVersionResolutionFailed, Stdin,
                    Interrupt, Shutdown> {
  static constexpr std::string_view kTypeName = "RelayCommand";
  using TaggedMessage::TaggedMessage;
};

struct ServerMessage
    : TaggedMessage<Evaluate, PrepareR, RResolved, RResolutionFailed, PreparePython, PythonResolved,
                    PythonResolutionFailed, PythonVersionResolved, PythonVersionResolutionFailed,
                    ShutdownWorker> {
  static constexpr std::string_view kTypeName = "ServerMessage";
  using TaggedMessage::TaggedMessage;
};

struct WorkerMessage : TaggedMessage<Ready, ConsoleOutput, ConsoleDiagnostic, Image, InputRequested, InputReceived,
                                     InputCancelled, RPrepared, RPreparationFailed, ResolveR, RActivated,
                                     RActivationFailed, ResolvePython, ResolvePythonVersion, PythonActivated,
                                     PythonPrepared, PythonPreparationFailed, Completed, PythonStarted> {
  static constexpr std::string_view kTypeName = "WorkerMessage";
  using TaggedMessage::TaggedMessage;
};

struct RelayEvent
    : TaggedMessage<Ready, ConsoleOutput, ConsoleDiagnostic, Image, InputRequested, InputReceived, InputCancelled,
                    RPrepared, RPreparationFailed, ResolveR, RActivated, RActivationFailed, ResolvePython,
                    ResolvePythonVersion, PythonActivated, PythonPrepared, PythonPreparationFailed, Completed,
                    PythonStarted, Stdout, Stderr, StdoutBytes, StderrBytes, StdoutClosed, StderrClosed,
                    WorkerSidebandClosed, InterruptResult, ShutdownStarted, WorkerExited, WorkerSignaled, Fatal> {
  static constexpr std::string_view kTypeName = "RelayEvent";
  using TaggedMessage::TaggedMessage;
};

/// A worker message as the relay forwards it to the server.
RelayEvent to_relay_event(WorkerMessage message);

/// The worker's copy of a relay command, or nothing for the relay's own
/// orders (`stdin`, `interrupt`, `shutdown`).
std::optional<ServerMessage> to_server_message(RelayCommand command);

// Writing: the compact JSON text without a line end. Cannot fail.
std::string write_message(const RelayCommand& message);
std::string write_message(const ServerMessage& message);
std::string write_message(const WorkerMessage& message);
std::string write_message(const RelayEvent& message);

// Reading one line (line end already removed): the message, or one failure
// text. Failures met while the JSON text itself is read end with
// " at line {} column {}"; failures of the variant's fields do not.
std::expected<RelayCommand, std::string> read_relay_command(std::string_view line);
std::expected<ServerMessage, std::string> read_server_message(std::string_view line);
std::expected<WorkerMessage, std::string> read_worker_message(std::string_view line);
std::expected<RelayEvent, std::string> read_relay_event(std::string_view line);

}  // namespace tarvick::protocol
