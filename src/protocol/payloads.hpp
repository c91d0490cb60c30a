#pragma once
/// The variants of the four process protocol messages. Each variant is a
/// record (json/record.hpp) with its wire name (`kind`) and its declared name,
/// which the decoding failures quote ("struct variant RelayCommand::Evaluate
/// with 2 elements"). Variants that pass through the relay unchanged are one
/// type: `Evaluate` is a RelayCommand and a ServerMessage, `ConsoleOutput` a
/// WorkerMessage and a RelayEvent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/record.hpp"
#include "python_records/records.hpp"

namespace tarvick::protocol {

/// The language of a cell.
enum class Language { R, Python, Sql };

/// Why the host could not resolve R packages that the worker asked for.
enum class ResolutionFailureKind { Host, Interrupted, Operation };

}  // namespace tarvick::protocol

template <>
struct tarvick::json::UnitEnum<tarvick::protocol::Language> {
  static constexpr std::array<std::string_view, 3> names{"r", "python", "sql"};
};
template <>
struct tarvick::json::UnitEnum<tarvick::protocol::ResolutionFailureKind> {
  static constexpr std::array<std::string_view, 3> names{"host", "interrupted", "operation"};
};

namespace tarvick::protocol {

using python_records::PythonRequirementManifest;
using python_records::PythonResolveRequest;
using python_records::PythonVersionResolveRequest;

// A variant without fields: only its `kind` on the wire.
#define TARVICK_PAYLOAD_FREE(Type, wire, declared)                        \
  struct Type {                                                           \
    static constexpr std::string_view kind = wire;                        \
    static constexpr std::string_view name = declared;                    \
    static constexpr auto fields() { return std::tuple<>{}; }             \
    friend bool operator==(const Type&, const Type&) = default;           \
  }

// A variant with one field.
#define TARVICK_PAYLOAD_1(Type, wire, declared, T1, f1)                             \
  struct Type {                                                                     \
    static constexpr std::string_view kind = wire;                                  \
    static constexpr std::string_view name = declared;                              \
    T1 f1{};                                                                        \
    static constexpr auto fields() { return std::tuple{json::field(#f1, &Type::f1)}; } \
    friend bool operator==(const Type&, const Type&) = default;                     \
  }

// A variant with two required fields.
#define TARVICK_PAYLOAD_2(Type, wire, declared, T1, f1, T2, f2)                      \
  struct Type {                                                                      \
    static constexpr std::string_view kind = wire;                                   \
    static constexpr std::string_view name = declared;                               \
    T1 f1{};                                                                         \
    T2 f2{};                                                                         \
    static constexpr auto fields() {                                                 \
      return std::tuple{json::field(#f1, &Type::f1), json::field(#f2, &Type::f2)};   \
    }                                                                                \
    friend bool operator==(const Type&, const Type&) = default;                      \
  }

// Server to worker, forwarded by the relay (RelayCommand 0-8 = ServerMessage 0-8).
TARVICK_PAYLOAD_2(Evaluate, "evaluate", "Evaluate", Language, language, std::string, source);
TARVICK_PAYLOAD_1(PrepareR, "prepare_r", "PrepareR", std::string, library);
TARVICK_PAYLOAD_1(RResolved, "r_resolved", "RResolved", std::string, library);
TARVICK_PAYLOAD_2(RResolutionFailed, "r_resolution_failed", "RResolutionFailed",
                  ResolutionFailureKind, failure, std::string, message);
TARVICK_PAYLOAD_1(PreparePython, "prepare_python", "PreparePython", std::vector<std::string>, packages);
TARVICK_PAYLOAD_1(PythonResolved, "python_resolved", "PythonResolved", std::string, python);
TARVICK_PAYLOAD_1(PythonResolutionFailed, "python_resolution_failed", "PythonResolutionFailed",
                  std::string, message);
TARVICK_PAYLOAD_1(PythonVersionResolved, "python_version_resolved", "PythonVersionResolved",
                  std::string, version);
TARVICK_PAYLOAD_1(PythonVersionResolutionFailed, "python_version_resolution_failed",
                  "PythonVersionResolutionFailed", std::string, message);

// Orders for the relay itself.
TARVICK_PAYLOAD_1(Stdin, "stdin", "Stdin", std::string, data);
TARVICK_PAYLOAD_1(Interrupt, "interrupt", "Interrupt", std::uint64_t, request_id);
TARVICK_PAYLOAD_1(Shutdown, "shutdown", "Shutdown", std::uint64_t, grace_millis);
/// The relay's `shutdown` to the worker, which carries nothing.
TARVICK_PAYLOAD_FREE(ShutdownWorker, "shutdown", "Shutdown");

// Worker to server, forwarded by the relay (WorkerMessage 0-18 = RelayEvent 0-18).
TARVICK_PAYLOAD_FREE(Ready, "ready", "Ready");
TARVICK_PAYLOAD_1(ConsoleOutput, "console_output", "ConsoleOutput", std::string, data);
TARVICK_PAYLOAD_1(ConsoleDiagnostic, "console_diagnostic", "ConsoleDiagnostic", std::string, data);
TARVICK_PAYLOAD_2(Image, "image", "Image", std::string, data, std::string, mime_type);
TARVICK_PAYLOAD_1(InputRequested, "input_requested", "InputRequested", std::string, prompt);
TARVICK_PAYLOAD_FREE(InputReceived, "input_received", "InputReceived");
TARVICK_PAYLOAD_FREE(InputCancelled, "input_cancelled", "InputCancelled");
TARVICK_PAYLOAD_1(RPrepared, "r_prepared", "RPrepared", std::string, library);
TARVICK_PAYLOAD_1(RPreparationFailed, "r_preparation_failed", "RPreparationFailed", std::string, message);
TARVICK_PAYLOAD_1(ResolveR, "resolve_r", "ResolveR", std::vector<std::string>, packages);
TARVICK_PAYLOAD_1(RActivated, "r_activated", "RActivated", std::string, library);
TARVICK_PAYLOAD_2(RActivationFailed, "r_activation_failed", "RActivationFailed",
                  std::string, library, std::string, message);
TARVICK_PAYLOAD_1(ResolvePython, "resolve_python", "ResolvePython", PythonResolveRequest, request);
TARVICK_PAYLOAD_1(ResolvePythonVersion, "resolve_python_version", "ResolvePythonVersion",
                  PythonVersionResolveRequest, request);
TARVICK_PAYLOAD_1(PythonActivated, "python_activated", "PythonActivated",
                  PythonRequirementManifest, requirements);
TARVICK_PAYLOAD_FREE(PythonPrepared, "python_prepared", "PythonPrepared");
TARVICK_PAYLOAD_1(PythonPreparationFailed, "python_preparation_failed", "PythonPreparationFailed",
                  std::string, message);
/// Where a cell that did not run to its end stopped: its source before byte
/// `end` ran, none after it did; `failed` says whether the statement that
/// ends at `end` raised the error that stopped it (else the cell stopped in
/// what follows, at a syntax error, an interrupt, or an error whose
/// statement the worker could not tell).
struct CellStop {
  static constexpr std::string_view record_name = "CellStop";
  std::uint64_t end = 0;
  bool failed = false;
  static constexpr auto fields() {
    return std::tuple{json::field("end", &CellStop::end), json::field("failed", &CellStop::failed)};
  }
  friend bool operator==(const CellStop&, const CellStop&) = default;
};
/// A cell's end; `stop` only when it ended before the end of its source.
struct Completed {
  static constexpr std::string_view kind = "completed";
  static constexpr std::string_view name = "Completed";
  std::optional<CellStop> stop;
  static constexpr auto fields() { return std::tuple{json::field("stop", &Completed::stop, json::Presence::Optional)}; }
  friend bool operator==(const Completed&, const Completed&) = default;
};
/// The worker's Python started in the interpreter at `python`.
TARVICK_PAYLOAD_1(PythonStarted, "python_started", "PythonStarted", std::string, python);

// What the relay itself observed.
TARVICK_PAYLOAD_1(Stdout, "stdout", "Stdout", std::string, data);
TARVICK_PAYLOAD_1(Stderr, "stderr", "Stderr", std::string, data);
TARVICK_PAYLOAD_1(StdoutBytes, "stdout_bytes", "StdoutBytes", std::string, data);
TARVICK_PAYLOAD_1(StderrBytes, "stderr_bytes", "StderrBytes", std::string, data);
TARVICK_PAYLOAD_FREE(StdoutClosed, "stdout_closed", "StdoutClosed");
TARVICK_PAYLOAD_FREE(StderrClosed, "stderr_closed", "StderrClosed");
TARVICK_PAYLOAD_FREE(WorkerSidebandClosed, "worker_sideband_closed", "WorkerSidebandClosed");
TARVICK_PAYLOAD_FREE(ShutdownStarted, "shutdown_started", "ShutdownStarted");
TARVICK_PAYLOAD_1(WorkerExited, "worker_exited", "WorkerExited", std::int32_t, code);
TARVICK_PAYLOAD_1(WorkerSignaled, "worker_signaled", "WorkerSignaled", std::int32_t, signal);
TARVICK_PAYLOAD_1(Fatal, "fatal", "Fatal", std::string, message);

#undef TARVICK_PAYLOAD_FREE
#undef TARVICK_PAYLOAD_1
#undef TARVICK_PAYLOAD_2

/// The outcome of the `interrupt` command with that number: no error when the
/// signal was delivered. With a cell's stop, the only protocol fields that
/// may be left out.
struct InterruptResult {
  static constexpr std::string_view kind = "interrupt_result";
  static constexpr std::string_view name = "InterruptResult";
  std::uint64_t request_id = 0;
  std::optional<std::string> error;
  static constexpr auto fields() {
    return std::tuple{json::field("request_id", &InterruptResult::request_id),
                      json::field("error", &InterruptResult::error, json::Presence::Optional)};
  }
  friend bool operator==(const InterruptResult&, const InterruptResult&) = default;
};

}  // namespace tarvick::protocol
