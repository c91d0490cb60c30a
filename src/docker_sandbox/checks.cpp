#include "docker_sandbox/checks.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/json/describe.hpp"

namespace tarvick::docker_sandbox {
namespace {

std::string unsupported(std::string_view what) {
  return fmt::format(
      "Docker Sandbox compute provider does not support {}; use Docker Sandbox policy and target.compute.mounts "
      "shared-path configuration",
      what);
}

}  // namespace

Result<void> check_provider_options(const json::Object& sandbox_settings, bool has_extends, bool has_writable_roots) {
  if (has_extends) return fail(unsupported("extends"));
  if (has_writable_roots) return fail(unsupported("--writable-root"));
  for (const json::Member& member : sandbox_settings) {
    std::string_view key = member.key.view();
    if (key != "environment" && key != "inherit_environment") {
      return fail(unsupported(fmt::format("sandbox.{}", key)));
    }
  }
  // The workload environment, read as the launcher reads a policy.
  auto invalid = [](std::string message) {
    return fail(fmt::format("invalid Docker Sandbox workload environment: {}", message));
  };
  std::vector<std::pair<std::string_view, std::string_view>> environment;
  for (const json::Member& member : sandbox_settings) {
    const json::Value& value = member.value;
    if (member.key.view() == "inherit_environment") {
      if (!value.is(json::Kind::Null) && !value.is(json::Kind::Boolean)) {
        return invalid(json::invalid_type(json::describe(value), "a boolean"));
      }
    } else if (member.key.view() == "environment") {
      if (value.is(json::Kind::Null)) continue;
      if (!value.is(json::Kind::Object)) return invalid(json::invalid_type(json::describe(value), "a map"));
      for (const json::Member& variable : value.as_object()) {
        if (!variable.value.is(json::Kind::String)) {
          return invalid(json::invalid_type(json::describe(variable.value), "a string"));
        }
        environment.emplace_back(variable.key.view(), variable.value.as_string());
      }
    }
  }
  std::stable_sort(environment.begin(), environment.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [name, value] : environment) {
    bool bad_name = name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos;
    if (bad_name || value.find('\0') != std::string_view::npos) {
      return fail(
          "Docker Sandbox environment names must be nonempty and contain neither '=' nor NUL; values must contain "
          "no NUL");
    }
  }
  return {};
}

}  // namespace tarvick::docker_sandbox
