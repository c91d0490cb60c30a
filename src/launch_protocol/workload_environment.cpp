/*
 * Reads the two environment keys of a policy in one pass and stops at the first value of the wrong
 * kind. For a runtime started directly, the launcher passes the result to
 * `apply_workload_environment`.
 */
#include "launch_protocol/workload_environment.hpp"

#include "common/json/describe.hpp"

namespace tarvick::launch_protocol::launch {

std::expected<WorkloadEnvironment, std::string> read_workload_environment(const json::Object& policy) {
  WorkloadEnvironment workload;
  // A repeated key keeps its last value, null included.
  for (const json::Member& member : policy) {
    const std::string_view key = member.key.view();
    if (key == "environment") {
      // Cleared before the kind is checked, so a repeated key replaces the earlier map instead of
      // merging with it: {"A":"1"} followed by {"B":"2"} leaves only B.
      workload.environment.clear();
      if (member.value.is(json::Kind::Null)) continue;
      if (!member.value.is(json::Kind::Object)) {
        return std::unexpected(json::invalid_type(json::describe(member.value), "a map"));
      }
      for (const json::Member& variable : member.value.as_object()) {
        if (!variable.value.is(json::Kind::String)) {
          return std::unexpected(json::invalid_type(json::describe(variable.value), "a string"));
        }
        workload.environment[std::string(variable.key.view())] = std::string(variable.value.as_string());
      }
    } else if (key == "inherit_environment") {
      if (member.value.is(json::Kind::Null)) {
        // Set explicitly because an earlier duplicate of the key may have stored false.
        workload.inherit_environment = true;
        continue;
      }
      if (!member.value.is(json::Kind::Boolean)) {
        return std::unexpected(json::invalid_type(json::describe(member.value), "a boolean"));
      }
      workload.inherit_environment = member.value.as_bool();
    }
  }
  return workload;
}

}  // namespace tarvick::launch_protocol::launch
