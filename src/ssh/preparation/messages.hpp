#pragma once
/// The messages of the SSH preparation session and their codec. The client
/// sends `Input` messages to the host's standard input and the host answers
/// with `Output` messages, each one compact JSON record in a length-prefixed
/// frame of at most 1 MiB. The enums are externally tagged: a unit variant
/// is its name as a string, a variant with fields an object whose one member
/// is named after it. Every field is written, an absent optional one as null;
/// records are read from an object or from an array of their fields in order.
/// A decoding failure reads "invalid SSH preparation message: {} at line {}
/// column {}".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/build_version.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "launch_protocol/records.hpp"
#include "python_records/records.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::ssh::preparation {

/// The protocol identity both sides announce and require.
inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::string_view kProtocolBuild = kBuildVersion;

/// The largest message, in bytes of JSON: a frame's payload limit.
inline constexpr std::size_t kMaxMessageBytes = 1048576;
/// The longest result text that travels inside its `Completed`; longer ones
/// travel as `ResultChunk` pieces of at most this many bytes.
inline constexpr std::size_t kMaxResultChunkBytes = 131072;
/// The frame label in frame failures ("truncated SSH frame length: ...").
inline constexpr std::string_view kFrameLabel = target_kind::kSsh.label;

inline constexpr std::string_view kMessageTooLarge = "SSH preparation message exceeds 1 MiB";

enum class ControlKind { Interrupted, Cancelled };

/// Field readers with the wording of this protocol (null is a "unit value").
namespace wire {
json::Status read_u32(json::Value& value, std::uint32_t& out);
json::Status read_u64(json::Value& value, std::uint64_t& out);
json::Status read_bool(json::Value& value, bool& out);
json::Status read_text(json::Value& value, std::string& out);
json::Status read_optional_text(json::Value& value, std::optional<std::string>& out);
json::Status read_selections(json::Value& value, launch_protocol::Selections& out);
}  // namespace wire

/// The R home and Python selections, the discovery and the managed R record
/// travel here as they do in the launch bootstrap: one definition each.
using launch_protocol::Discovery;
using launch_protocol::ManagedR;
using launch_protocol::Selections;

using python_records::ManagedPython;
using python_records::PythonRequirementManifest;

/// What a `Run` asks the host to do.
namespace operation {
struct Bootstrap {
  static constexpr std::string_view name = "Bootstrap";
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};
struct R {
  static constexpr std::string_view name = "R";
  std::vector<std::string> requirements;
  static constexpr auto fields() { return std::tuple{json::field("requirements", &R::requirements)}; }
  friend bool operator==(const R&, const R&) = default;
};
struct Python {
  static constexpr std::string_view name = "Python";
  PythonRequirementManifest requirements;
  std::optional<ManagedR> r;
  static constexpr auto fields() {
    return std::tuple{json::field("requirements", &Python::requirements),
                      json::field("r", &Python::r, json::Presence::Nullable)};
  }
  friend bool operator==(const Python&, const Python&) = default;
};
struct PythonVersion {
  static constexpr std::string_view name = "PythonVersion";
  std::vector<std::string> constraints;
  ManagedR r;
  static constexpr auto fields() {
    return std::tuple{json::field("constraints", &PythonVersion::constraints), json::field("r", &PythonVersion::r)};
  }
  friend bool operator==(const PythonVersion&, const PythonVersion&) = default;
};
struct Duckdb {
  static constexpr std::string_view name = "Duckdb";
  ManagedR r;
  std::vector<std::string> extensions;
  static constexpr auto fields() {
    return std::tuple{json::field("r", &Duckdb::r), json::field("extensions", &Duckdb::extensions)};
  }
  friend bool operator==(const Duckdb&, const Duckdb&) = default;
};
}  // namespace operation

using Operation =
    std::variant<operation::Bootstrap, operation::R, operation::Python, operation::PythonVersion, operation::Duckdb>;

/// A completion's result: the success value, or the host's error text.
using OperationResult = std::expected<json::Value, std::string>;
/// A control's acknowledgment: whether the host took it, or its error text.
using ControlResult = std::expected<bool, std::string>;

namespace wire {
json::Status read_operation(json::Value& value, Operation& out);
json::Status read_control_kind(json::Value& value, ControlKind& out);
json::Status read_optional_control_kind(json::Value& value, std::optional<ControlKind>& out);
json::Status read_operation_result(json::Value& value, std::optional<OperationResult>& out);
json::Status read_control_result(json::Value& value, ControlResult& out);
}  // namespace wire

/// The client's messages.
namespace input {
struct Open {
  static constexpr std::string_view name = "Open";
  std::uint32_t version = kProtocolVersion;
  std::string build{kProtocolBuild};
  std::string workspace;
  Selections selections;
  static constexpr auto fields() {
    return std::tuple{json::field_read_by<&wire::read_u32>("version", &Open::version),
                      json::field_read_by<&wire::read_text>("build", &Open::build),
                      json::field_read_by<&wire::read_text>("workspace", &Open::workspace),
                      json::field_read_by<&wire::read_selections>("selections", &Open::selections)};
  }
  friend bool operator==(const Open&, const Open&) = default;
};
struct Run {
  static constexpr std::string_view name = "Run";
  std::uint64_t id = 0;
  Operation operation;
  static constexpr auto fields() {
    return std::tuple{json::field_read_by<&wire::read_u64>("id", &Run::id),
                      json::field_read_by<&wire::read_operation>("operation", &Run::operation)};
  }
  friend bool operator==(const Run&, const Run&) = default;
};
struct Control {
  static constexpr std::string_view name = "Control";
  std::uint64_t id = 0;
  ControlKind control = ControlKind::Interrupted;
  static constexpr auto fields() {
    return std::tuple{json::field_read_by<&wire::read_u64>("id", &Control::id),
                      json::field_read_by<&wire::read_control_kind>("control", &Control::control)};
  }
  friend bool operator==(const Control&, const Control&) = default;
};
struct Close {
  static constexpr std::string_view name = "Close";
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace input

using Input = std::variant<input::Open, input::Run, input::Control, input::Close>;

/// The host's messages.
namespace output {
struct Hello {
  static constexpr std::string_view name = "Hello";
  std::uint32_t version = kProtocolVersion;
  std::string build{kProtocolBuild};
  static constexpr auto fields() {
    return std::tuple{json::field_read_by<&wire::read_u32>("version", &Hello::version),
                      json::field_read_by<&wire::read_text>("build", &Hello::build)};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct ResultChunk {
  static constexpr std::string_view name = "ResultChunk";
  std::uint64_t id = 0;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{json::field_read_by<&wire::read_u64>("id", &ResultChunk::id),
                      json::field_read_by<&wire::read_text>("text", &ResultChunk::text)};
  }
  friend bool operator==(const ResultChunk&, const ResultChunk&) = default;
};
struct Completed {
  static constexpr std::string_view name = "Completed";
  std::uint64_t id = 0;
  std::optional<OperationResult> result;
  std::optional<ControlKind> control;
  bool confirmed = false;
  static constexpr auto fields() {
    return std::tuple{
        json::field_read_by<&wire::read_u64>("id", &Completed::id),
        json::field_read_by<&wire::read_operation_result>("result", &Completed::result, json::Presence::Nullable),
        json::field_read_by<&wire::read_optional_control_kind>("control", &Completed::control,
                                                               json::Presence::Nullable),
        json::field_read_by<&wire::read_bool>("confirmed", &Completed::confirmed)};
  }
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Controlled {
  static constexpr std::string_view name = "Controlled";
  std::uint64_t id = 0;
  ControlResult result;
  static constexpr auto fields() {
    return std::tuple{json::field_read_by<&wire::read_u64>("id", &Controlled::id),
                      json::field_read_by<&wire::read_control_result>("result", &Controlled::result)};
  }
  friend bool operator==(const Controlled&, const Controlled&) = default;
};
struct Closed {
  static constexpr std::string_view name = "Closed";
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace output

using Output = std::variant<output::Hello, output::ResultChunk, output::Completed, output::Controlled, output::Closed>;

/// The compact JSON of a message, without a length prefix; "SSH preparation
/// message exceeds 1 MiB" when it is longer than the frame limit, and the
/// path text when a managed R library is not valid UTF-8. The host's
/// messages carry every text (error texts and the strings of a success value
/// too) with each invalid part of its UTF-8 replaced by U+FFFD, so that the
/// client can read them; the client's go out as they are.
std::expected<std::string, std::string> encode_input(const Input& message);
std::expected<std::string, std::string> encode_output(const Output& message);

/// One message from a frame's payload (blanks may stand around it).
std::expected<Input, std::string> decode_input(std::string_view payload);
std::expected<Output, std::string> decode_output(std::string_view payload);

/// A result object as JSON text: {"Ok":value} or {"Err":"text"}, its texts
/// replaced as in the host's messages, which carry it in pieces.
std::string write_result(const OperationResult& result);
/// A joined chunked result read back, by the rules of a message (blanks may
/// stand around it); the failure is the reader's text without a prefix.
std::expected<OperationResult, std::string> read_result(std::string_view text);

/// The pieces a result text travels in: none when it fits in its
/// `Completed`, else pieces of at most `kMaxResultChunkBytes` bytes, each cut
/// moved back so that no UTF-8 character is split.
std::vector<std::string> split_result_text(std::string_view text);

/// A managed R environment as a JSON value, and read back from one.
std::expected<json::Value, std::string> write_managed_r(const ManagedR& managed);
std::expected<ManagedR, std::string> read_managed_r(json::Value& value);
/// The discovery as a JSON value, and read back from one (an array longer
/// than the record refused with "fewer elements in array").
json::Value write_discovery(const Discovery& discovery);
std::expected<Discovery, std::string> read_discovery(json::Value& value);

}  // namespace tarvick::ssh::preparation
