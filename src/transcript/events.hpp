#pragma once
/// The lines of the session's event log (`internal/events.jsonl`): what a
/// call, its result and the other events look like once recorded. Every
/// object keeps its keys in the written order; the projections read the same
/// line records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "transcript/artifact.hpp"
#include "transcript/cell_log.hpp"
#include "transcript/times.hpp"

namespace tarvick::transcript {

/// A tool call's result as the MCP layer writes it: an object with
/// `content`, and optionally `structuredContent`, `isError` and `_meta`.
struct ToolResult {
  json::Value value;
};

/// A JSON-RPC error answer.
struct McpError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

/// Any answer that is neither of the two; a `send` never ends with one.
struct NonFinalResponse {};

/// What a tool call came to.
using ToolOutcome = std::variant<ToolResult, McpError, NonFinalResponse>;

/// The microVM a Docker Sandbox target runs in.
struct SandboxIdentity {
  std::string name;
  std::string id;
};

/// Appends a member, keeping the order of insertion.
void put(json::Object& object, std::string_view key, json::Value value);
json::Value text(std::string_view value);
json::Value number(std::uint64_t value);

/// The `tools/call` parameters as recorded: `_meta` (the request's metadata
/// when it has any, else the parameters' own), `name`, `arguments`,
/// `inputResponses`, `requestState`, each only when present.
json::Value recorded_request(const json::Object& request_meta, const json::Value& params);

/// The recorded form of a tool result, with each image item replaced by the
/// next of the call's retained artifacts. Fails when the images and the
/// artifacts do not match up.
Result<json::Value> recorded_result(std::uint64_t call_id, const json::Value& result,
                                    const std::vector<RetainedArtifact>& artifacts);

/// The recorded form of an MCP error: `code`, `message`, `data` when present.
json::Value recorded_error(const McpError& error);

/// The keys of each event kind, in the written order, without the common ones.
json::Object session_started_event(std::string_view working_directory, bool dynamic_resolution,
                                   const std::optional<json::Value>& target);
json::Object target_generation_event(const std::optional<std::string>& container_id,
                                     const std::optional<SandboxIdentity>& sandbox);
/// The worker's Python started in the interpreter at `python`; `vouched`
/// when this host vouches for it as one the document may run unasked.
json::Object python_started_event(std::string_view python, bool vouched);
/// The cell of call `call_id` stopped before its end: its code before byte
/// `end` ran, and `failed` says whether the statement ending there raised
/// the error that stopped it.
json::Object cell_stopped_event(std::uint64_t call_id, std::uint64_t end, bool failed);
json::Object tool_call_event(std::uint64_t call_id, const json::Value& request_id, json::Value request);
json::Object artifact_created_event(const RetainedArtifact& artifact, std::uint64_t call_id, std::uint64_t bytes);
json::Object cell_output_event(const CellOutputRecord& record, std::uint64_t retention_limit);
/// `outcome` is the recorded `result` or `error` object; `repeated_calls`
/// (under "repeats_calls", only when there are any) the recorded calls
/// whose replies, handed back unwritten, this result gives again.
json::Object tool_result_event(std::uint64_t call_id, bool is_error, json::Value outcome,
                               const std::vector<std::uint64_t>& repeated_calls = {});

/// The whole line record: the event's keys, then `schema_version`, `run_id`,
/// `sequence` and `at`.
json::Value line_record(json::Object event, std::string_view run_id, std::uint64_t sequence, Instant at);

}  // namespace tarvick::transcript
