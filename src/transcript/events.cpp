/*
 * Builds the JSON objects of the event log by appending members in a fixed order. Requests,
 * results and errors are first reduced to their recorded form, which then goes into an event
 * object as an ordinary value. Each event function starts from `with_tag`, and `line_record` adds
 * the common keys last. Nothing here writes to a file or keeps state between calls; values taken
 * by reference are copied, so an event does not depend on its inputs afterwards.
 */
#include "transcript/events.hpp"

#include <fmt/format.h>

namespace tarvick::transcript {

// Does not look for an existing `key`: putting one twice leaves two members, so callers must use
// each key once per object.
void put(json::Object& object, std::string_view key, json::Value value) {
  object.push_back(json::Member{json::String::owned(std::string(key)), std::move(value)});
}

json::Value text(std::string_view value) { return json::Value::string(std::string(value)); }

json::Value number(std::uint64_t value) { return json::Value(value); }

namespace {

/// Copies the member `key` of `from` into `to` when it is there.
void copy_member(json::Object& to, const json::Value& from, std::string_view key) {
  if (const json::Value* value = from.find(key)) put(to, key, json::owned_copy(*value));
}

json::Object with_tag(std::string_view kind) {
  json::Object object;
  put(object, "event", text(kind));
  return object;
}

// Only the members named here survive, so the image's inline `data` stays out of the log;
// `artifactId` and `path` lead to the retained file instead.
json::Value recorded_image(const json::Value& item, const RetainedArtifact& artifact) {
  json::Object image;
  put(image, "type", text("image"));
  copy_member(image, item, "mimeType");
  copy_member(image, item, "_meta");
  copy_member(image, item, "annotations");
  put(image, "artifactId", number(artifact.artifact_id));
  put(image, "path", text(artifact.relative_path));
  return json::Value(std::move(image));
}

// Members other than these are dropped, whereas an item that is neither text nor image is copied
// whole by `recorded_result`.
json::Value recorded_text(const json::Value& item) {
  json::Object recorded;
  put(recorded, "type", text("text"));
  copy_member(recorded, item, "text");
  copy_member(recorded, item, "_meta");
  copy_member(recorded, item, "annotations");
  return json::Value(std::move(recorded));
}

// Gives an empty view for a missing or non-string `type`, which matches no known kind. The view
// points into `item` and must not outlive it.
std::string_view content_type(const json::Value& item) {
  const json::Value* type = item.find("type");
  return type != nullptr && type->is(json::Kind::String) ? type->as_string() : std::string_view();
}

}  // namespace

json::Value recorded_request(const json::Object& request_meta, const json::Value& params) {
  json::Object request;
  // The two sources are never merged: with {"a":1} in the request's metadata and {"b":2} in the
  // parameters' `_meta`, only "a" is recorded.
  if (!request_meta.empty()) {
    put(request, "_meta", json::owned_copy(json::Value(request_meta)));
  } else {
    copy_member(request, params, "_meta");
  }
  const json::Value* name = params.find("name");
  // Unlike the optional members, `name` is always written, as an empty string when the parameters
  // have none.
  put(request, "name", name != nullptr ? json::owned_copy(*name) : text(""));
  copy_member(request, params, "arguments");
  copy_member(request, params, "inputResponses");
  copy_member(request, params, "requestState");
  return json::Value(std::move(request));
}

// Pairs images with artifacts by position alone, so `artifacts` must be in the order of the images
// in `content`. For text, image, image and artifacts 1 and 2, the first image takes 1 and the
// second takes 2; a third image would fail inside the loop.
Result<json::Value> recorded_result(std::uint64_t call_id, const json::Value& result,
                                    const std::vector<RetainedArtifact>& artifacts) {
  json::Array content;
  std::size_t next_artifact = 0;
  // A missing `content`, or one that is not an array, is recorded as an empty array, and then any
  // artifact at all makes the call fail below.
  if (const json::Value* items = result.find("content"); items != nullptr && items->is(json::Kind::Array)) {
    for (const json::Value& item : items->as_array()) {
      std::string_view type = content_type(item);
      if (type == "text") {
        content.push_back(recorded_text(item));
      } else if (type == "image") {
        if (next_artifact == artifacts.size()) {
          return fail(fmt::format("tool call {} returned an image without a retained artifact", call_id));
        }
        const RetainedArtifact& artifact = artifacts[next_artifact++];
        const json::Value* mime = item.find("mimeType");
        // The exact comparison catches a pairing that slipped, as far as the types differ; two
        // swapped images of the same type would pass.
        if (mime == nullptr || !mime->is(json::Kind::String) || mime->as_string() != artifact.mime_type) {
          return fail(fmt::format("tool call {} returned an image with a different MIME type than its artifact", call_id));
        }
        content.push_back(recorded_image(item, artifact));
      } else {
        content.push_back(json::owned_copy(item));
      }
    }
  }
  // Catches the opposite mismatch: one image with two artifacts leaves `next_artifact` at 1.
  if (next_artifact != artifacts.size()) {
    return fail(fmt::format("tool call {} retained more artifacts than it returned", call_id));
  }
  json::Object recorded;
  put(recorded, "content", json::Value(std::move(content)));
  copy_member(recorded, result, "structuredContent");
  copy_member(recorded, result, "isError");
  copy_member(recorded, result, "_meta");
  return json::Value(std::move(recorded));
}

json::Value recorded_error(const McpError& error) {
  json::Object recorded;
  // JSON-RPC codes are usually negative, and the unsigned constructor would turn -32601 into
  // 18446744073709519015.
  put(recorded, "code", error.code < 0 ? json::Value::negative(error.code)
                                       : json::Value(static_cast<std::uint64_t>(error.code)));
  put(recorded, "message", text(error.message));
  if (error.data) put(recorded, "data", json::owned_copy(*error.data));
  return json::Value(std::move(recorded));
}

json::Object session_started_event(std::string_view working_directory, bool dynamic_resolution,
                                   const std::optional<json::Value>& target) {
  json::Object event = with_tag("session_started");
  put(event, "session", text("default"));
  put(event, "working_directory", text(working_directory));
  put(event, "dynamic_resolution", json::Value(dynamic_resolution));
  if (target) put(event, "target", json::owned_copy(*target));
  return event;
}

// The two identities are written independently; with neither, the event holds only its tag.
json::Object target_generation_event(const std::optional<std::string>& container_id,
                                     const std::optional<SandboxIdentity>& sandbox) {
  json::Object event = with_tag("target_generation");
  if (container_id) put(event, "container_id", text(*container_id));
  if (sandbox) {
    json::Object identity;
    put(identity, "name", text(sandbox->name));
    put(identity, "id", text(sandbox->id));
    put(event, "sandbox", json::Value(std::move(identity)));
  }
  return event;
}

json::Object python_started_event(std::string_view python, bool vouched) {
  json::Object event = with_tag("python_started");
  put(event, "python", text(python));
  put(event, "vouched", json::Value(vouched));
  return event;
}

json::Object cell_stopped_event(std::uint64_t call_id, std::uint64_t end, bool failed) {
  json::Object event = with_tag("cell_stopped");
  put(event, "call_id", number(call_id));
  put(event, "end", number(end));
  put(event, "failed", json::Value(failed));
  return event;
}

json::Object tool_call_event(std::uint64_t call_id, const json::Value& request_id, json::Value request) {
  json::Object event = with_tag("tool_call");
  put(event, "call_id", number(call_id));
  // Copied as a JSON value, so a numeric id and a string id stay distinguishable in the log.
  put(event, "request_id", json::owned_copy(request_id));
  put(event, "request", std::move(request));
  return event;
}

json::Object artifact_created_event(const RetainedArtifact& artifact, std::uint64_t call_id, std::uint64_t bytes) {
  json::Object event = with_tag("artifact_created");
  put(event, "artifact_id", number(artifact.artifact_id));
  put(event, "call_id", number(call_id));
  put(event, "path", text(artifact.relative_path));
  put(event, "mime_type", text(artifact.mime_type));
  put(event, "bytes", number(bytes));
  return event;
}

// The limit is passed separately because `CellOutputRecord` does not carry it.
json::Object cell_output_event(const CellOutputRecord& record, std::uint64_t retention_limit) {
  json::Object event = with_tag("cell_output");
  put(event, "call_id", number(record.call_id));
  put(event, "path", text(record.relative_path));
  put(event, "retained_bytes", number(record.counts.retained_bytes));
  put(event, "inline_omitted_bytes", number(record.counts.inline_omitted_bytes));
  put(event, "discarded_bytes", number(record.counts.discarded_bytes));
  put(event, "retention_limit_bytes", number(retention_limit));
  return event;
}

json::Object tool_result_event(std::uint64_t call_id, bool is_error, json::Value outcome,
                               const std::vector<std::uint64_t>& repeated_calls) {
  json::Object event = with_tag("tool_result");
  put(event, "call_id", number(call_id));
  if (!repeated_calls.empty()) {
    json::Array calls;
    for (std::uint64_t repeated : repeated_calls) calls.push_back(number(repeated));
    put(event, "repeats_calls", json::Value(std::move(calls)));
  }
  // The flag only picks the key and `outcome` is not checked against it, so the caller must keep
  // the two in step.
  put(event, is_error ? "error" : "result", std::move(outcome));
  return event;
}

// The event's own keys come first because these are appended to it; an event must therefore not
// already use any of the four names.
json::Value line_record(json::Object event, std::string_view run_id, std::uint64_t sequence, Instant at) {
  put(event, "schema_version", number(1));
  put(event, "run_id", text(run_id));
  put(event, "sequence", number(sequence));
  put(event, "at", text(format_rfc3339(at)));
  return json::Value(std::move(event));
}

}  // namespace tarvick::transcript
