#include "settings/target/sandbox_policy.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json/describe.hpp"

namespace tarvick::settings::target {
namespace {

constexpr std::array<std::string_view, 7> kKeys{
    "provider", "network", "inherit_environment", "environment", "filesystem", "workspace_options", "proxy"};
constexpr std::array<std::string_view, 2> kNetworks{"restricted", "enabled"};
constexpr std::array<std::string_view, 2> kWorkspaceOptions{"exclude_tmpdir_env_var", "exclude_slash_tmp"};

bool listed(std::string_view key, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    if (name == key) return true;
  }
  return false;
}

Result<void> refuse(std::string_view path, std::string_view message) {
  return fail(fmt::format("{}: {}", path, message));
}

Result<void> check_boolean(std::string_view path, const json::Value& value) {
  if (value.is(json::Kind::Boolean)) return {};
  return refuse(path, json::invalid_type(json::describe(value), "a boolean"));
}

Result<void> check_network(const json::Value& value) {
  constexpr std::string_view path = "sandbox.network";
  if (!value.is(json::Kind::String)) {
    return refuse(path, json::invalid_type(json::describe(value), json::name_list(kNetworks)));
  }
  if (!listed(value.as_string(), kNetworks)) return refuse(path, json::unknown_variant(value.as_string(), kNetworks));
  return {};
}

Result<void> check_environment(const json::Value& value) {
  constexpr std::string_view path = "sandbox.environment";
  if (!value.is(json::Kind::Object)) return refuse(path, json::invalid_type(json::describe(value), "a map"));
  for (const json::Member& variable : value.as_object()) {
    const std::string_view name = variable.key.view();
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
      return refuse(path, json::invalid_value(json::describe_string(name), "a variable name without '=' or NUL"));
    }
    const std::string at = fmt::format("{}.{}", path, name);
    if (!variable.value.is(json::Kind::String)) {
      return refuse(at, json::invalid_type(json::describe(variable.value), "a string"));
    }
    if (variable.value.as_string().find('\0') != std::string_view::npos) {
      return refuse(at, json::invalid_value(json::describe(variable.value), "a string without NUL"));
    }
  }
  return {};
}

Result<void> check_workspace_options(const json::Value& value) {
  constexpr std::string_view path = "sandbox.workspace_options";
  if (!value.is(json::Kind::Object)) return refuse(path, json::invalid_type(json::describe(value), "a map"));
  for (const json::Member& option : value.as_object()) {
    const std::string at = fmt::format("{}.{}", path, option.key.view());
    if (!listed(option.key.view(), kWorkspaceOptions)) {
      return refuse(at, json::unknown_field(option.key.view(), kWorkspaceOptions));
    }
    if (auto checked = check_boolean(at, option.value); !checked) return checked;
  }
  return {};
}

}  // namespace

Result<void> check_native_sandbox_policy(const json::Object& sandbox) {
  for (const json::Member& member : sandbox) {
    const std::string_view key = member.key.view();
    const json::Value& value = member.value;
    if (!listed(key, kKeys)) return refuse(fmt::format("sandbox.{}", key), json::unknown_field(key, kKeys));
    Result<void> checked;
    if (key == "network") {
      checked = check_network(value);
    } else if (key == "inherit_environment") {
      checked = check_boolean("sandbox.inherit_environment", value);
    } else if (key == "environment") {
      checked = check_environment(value);
    } else if (key == "workspace_options") {
      checked = check_workspace_options(value);
    } else if (key == "proxy" && !value.is(json::Kind::Null)) {
      // The runner would refuse it: there is no proxy to send traffic to.
      checked = refuse("sandbox.proxy", json::invalid_type(json::describe(value),
                                                           "null (the native sandbox has no "
                                                           "network proxy)"));
    }
    if (!checked) return checked;
  }
  return {};
}

}  // namespace tarvick::settings::target
