/*
 * Checks the raw `sandbox` mapping key by key, without converting it into records or changing it.
 * The entry point first settles the preset from `extends`, then walks the members in their order
 * and hands values to the check for their key. The checks descend through nested maps, building
 * the dotted path as they go, so that a refusal can name the spot. The first refusal is passed
 * straight up and ends the walk. The accepted words live in the tables at the top, which also
 * supply the expected names in the messages.
 */
#include "settings/target/sandbox_policy.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json/describe.hpp"

namespace tarvick::settings::target {
namespace {

using Names = std::span<const std::string_view>;

constexpr std::array<std::string_view, 7> kKeys{
    "provider", "network", "inherit_environment", "environment", "filesystem", "workspace_options", "proxy"};
constexpr std::array<std::string_view, 2> kNetworks{"restricted", "enabled"};
constexpr std::array<std::string_view, 2> kWorkspaceOptions{"exclude_tmpdir_env_var", "exclude_slash_tmp"};
constexpr std::string_view kWorkspacePreset = ":workspace";
constexpr std::array<std::string_view, 1> kPresets{kWorkspacePreset};
constexpr std::array<std::string_view, 2> kFilesystemKeys{"kind", "entries"};
constexpr std::array<std::string_view, 1> kFilesystemKinds{"restricted"};
constexpr std::array<std::string_view, 2> kEntryKeys{"path", "access"};
constexpr std::array<std::string_view, 2> kAccesses{"read", "write"};
constexpr std::array<std::string_view, 2> kPathTypes{"path", "special"};
constexpr std::array<std::string_view, 2> kSpecialKinds{"root", "project_roots"};
// `kind` is common to both special kinds and is let through separately, so only the extra field
// stands here and in the refusal's list.
constexpr std::array<std::string_view, 1> kProjectRootsFields{"subpath"};

// The match is exact, case included: "Enabled" is not "enabled".
bool listed(std::string_view key, Names names) {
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

/// A text naming one of `names`.
Result<void> check_choice(std::string_view path, const json::Value& value, Names names) {
  // The type test must come first, since `as_string` is read only once the value is known to be
  // text.
  if (!value.is(json::Kind::String)) {
    return refuse(path, json::invalid_type(json::describe(value), json::name_list(names)));
  }
  if (!listed(value.as_string(), names)) return refuse(path, json::unknown_variant(value.as_string(), names));
  return {};
}

/// A map whose every key is one of `keys` (each refused under its own path)
/// and which holds those of `required`.
Result<void> check_map(std::string_view path, const json::Value& value, Names keys,
                       std::initializer_list<std::string_view> required = {}) {
  if (!value.is(json::Kind::Object)) return refuse(path, json::invalid_type(json::describe(value), "a map"));
  // Unknown keys are looked for before missing ones, so a misspelt required key is reported under
  // its wrong spelling rather than as absent.
  for (const json::Member& member : value.as_object()) {
    const std::string_view key = member.key.view();
    if (!listed(key, keys)) return refuse(fmt::format("{}.{}", path, key), json::unknown_field(key, keys));
  }
  for (std::string_view key : required) {
    if (value.find(key) == nullptr) return refuse(path, json::missing_field(key));
  }
  return {};
}

// Each variable has its name checked first, then its value. A value may be empty or contain '=',
// since only the first '=' of an environment entry separates the two.
Result<void> check_environment(const json::Value& value) {
  constexpr std::string_view path = "sandbox.environment";
  if (!value.is(json::Kind::Object)) return refuse(path, json::invalid_type(json::describe(value), "a map"));
  for (const json::Member& variable : value.as_object()) {
    const std::string_view name = variable.key.view();
    // An environment entry is NAME=value ended by a NUL, so neither character can be part of a
    // name. The refusal uses the path of the whole map and describes the name in its message,
    // because an empty name or one with a NUL would make a poor path element.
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

// `preset` tells whether `extends` named the workspace preset. Without it even an empty map is
// refused, since the value is not looked at.
Result<void> check_workspace_options(const json::Value& value, bool preset) {
  constexpr std::string_view path = "sandbox.workspace_options";
  // The runner reads them for the `:workspace` preset alone, and refuses
  // them elsewhere rather than ignore them.
  if (!preset) return refuse(path, fmt::format("requires extends: \"{}\"", kWorkspacePreset));
  if (auto checked = check_map(path, value, kWorkspaceOptions); !checked) return checked;
  for (const json::Member& option : value.as_object()) {
    if (auto checked = check_boolean(fmt::format("{}.{}", path, option.key.view()), option.value); !checked) {
      return checked;
    }
  }
  return {};
}

/// `restricted`, as the text or as a map of that one key with a null value.
Result<void> check_filesystem_kind(const json::Value& value) {
  constexpr std::string_view path = "sandbox.filesystem.kind";
  // {restricted: null} takes this way. A map with two keys, or with one key whose value is not
  // null, falls through to the text check and is refused there as the wrong type.
  if (value.is(json::Kind::Object) && value.as_object().size() == 1 &&
      value.as_object()[0].value.is(json::Kind::Null)) {
    const std::string_view kind = value.as_object()[0].key.view();
    if (!listed(kind, kFilesystemKinds)) return refuse(path, json::unknown_variant(kind, kFilesystemKinds));
    return {};
  }
  return check_choice(path, value, kFilesystemKinds);
}

/// The `value` of a special path (at `at`): the host's root, read only, or
/// a path below the project's directory.
Result<void> check_special_path(const std::string& at, const json::Value& value, const std::string& access_at,
                                std::string_view access) {
  if (!value.is(json::Kind::Object)) return refuse(at, json::invalid_type(json::describe(value), "a map"));
  const json::Value* kind = value.find("kind");
  if (kind == nullptr) return refuse(at, json::missing_field("kind"));
  if (auto checked = check_choice(at + ".kind", *kind, kSpecialKinds); !checked) return checked;
  const bool root = kind->as_string() == "root";
  // The root takes no field besides `kind`, so {kind: root, subpath: src} is refused at `.subpath`
  // instead of having the subpath ignored.
  const Names fields = root ? Names() : Names(kProjectRootsFields);
  for (const json::Member& member : value.as_object()) {
    const std::string_view key = member.key.view();
    if (key != "kind" && !listed(key, fields)) {
      return refuse(fmt::format("{}.{}", at, key), json::unknown_field(key, fields));
    }
  }
  if (root) {
    // The conflict lies between the path and its sibling `access`, and the refusal points at the
    // access. This is why the caller passes down both the access and its path.
    if (access == "write") {
      return refuse(access_at,
                    json::invalid_value(json::describe_string(access), "`read` (the root is never writable)"));
    }
    return {};
  }
  const json::Value* subpath = value.find("subpath");
  if (subpath == nullptr) return refuse(at, json::missing_field("subpath"));
  if (!subpath->is(json::Kind::String)) {
    return refuse(at + ".subpath", json::invalid_type(json::describe(*subpath), "a string"));
  }
  if (subpath->as_string().starts_with('/')) {
    return refuse(at + ".subpath", json::invalid_value(json::describe(*subpath), "a path relative to the project"));
  }
  return {};
}

/// One element of `entries` (at `at`): a `path` of the host (a relative one
/// is taken from the project's directory) or a special one, and its access.
Result<void> check_entry(const std::string& at, const json::Value& entry) {
  // Requiring both keys here is what makes the two dereferences of `find` below valid; without it
  // a missing key would be a null pointer.
  if (auto checked = check_map(at, entry, kEntryKeys, {"path", "access"}); !checked) return checked;
  const std::string access_at = at + ".access";
  const json::Value& access = *entry.find("access");
  // Access is settled before the path, because the check of a special path compares it as text.
  if (auto checked = check_choice(access_at, access, kAccesses); !checked) return checked;
  const std::string path_at = at + ".path";
  const json::Value& path = *entry.find("path");
  if (!path.is(json::Kind::Object)) return refuse(path_at, json::invalid_type(json::describe(path), "a map"));
  const json::Value* type = path.find("type");
  if (type == nullptr) return refuse(path_at, json::missing_field("type"));
  if (auto checked = check_choice(path_at + ".type", *type, kPathTypes); !checked) return checked;
  if (type->as_string() == "special") {
    const json::Value* special = path.find("value");
    if (special == nullptr) return refuse(path_at, json::missing_field("value"));
    return check_special_path(path_at + ".value", *special, access_at, access.as_string());
  }
  // The type can only be `path` here. Absolute and relative strings are both accepted, and nothing
  // is looked up on disk.
  const json::Value* text = path.find("path");
  if (text == nullptr) return refuse(path_at, json::missing_field("path"));
  if (!text->is(json::Kind::String)) {
    return refuse(path_at + ".path", json::invalid_type(json::describe(*text), "path string"));
  }
  return {};
}

Result<void> check_filesystem(const json::Value& value) {
  constexpr std::string_view path = "sandbox.filesystem";
  if (auto checked = check_map(path, value, kFilesystemKeys); !checked) return checked;
  // Both keys may be absent, so an empty map passes.
  if (const json::Value* kind = value.find("kind")) {
    if (auto checked = check_filesystem_kind(*kind); !checked) return checked;
  }
  const json::Value* entries = value.find("entries");
  if (entries == nullptr) return {};
  const std::string entries_at = fmt::format("{}.entries", path);
  if (!entries->is(json::Kind::Array)) {
    return refuse(entries_at, json::invalid_type(json::describe(*entries), "a sequence"));
  }
  // The index counts from zero: a wrong access in the second entry is reported at
  // `sandbox.filesystem.entries[1].access`.
  for (std::size_t i = 0; i < entries->as_array().size(); ++i) {
    if (auto checked = check_entry(fmt::format("{}[{}]", entries_at, i), entries->as_array()[i]); !checked) {
      return checked;
    }
  }
  return {};
}

}  // namespace

Result<void> check_native_sandbox_policy(const json::Object& sandbox, const std::optional<std::string>& extends) {
  // Of the profiles `extends` could name, the runner has the one preset.
  if (extends && !listed(*extends, kPresets)) return refuse("extends", json::unknown_variant(*extends, kPresets));
  // Having a value is enough only while `kPresets` holds one name; a second preset would need a
  // comparison with `kWorkspacePreset` here.
  const bool preset = extends.has_value();  // and so `:workspace`
  for (const json::Member& member : sandbox) {
    const std::string_view key = member.key.view();
    const json::Value& value = member.value;
    if (!listed(key, kKeys)) return refuse(fmt::format("sandbox.{}", key), json::unknown_field(key, kKeys));
    // Starts out as success. `provider` has no branch and a null `proxy` matches none, so both
    // pass with this value.
    Result<void> checked;
    if (key == "network") {
      checked = check_choice("sandbox.network", value, kNetworks);
    } else if (key == "inherit_environment") {
      checked = check_boolean("sandbox.inherit_environment", value);
    } else if (key == "environment") {
      checked = check_environment(value);
    } else if (key == "workspace_options") {
      checked = check_workspace_options(value, preset);
    } else if (key == "filesystem") {
      checked = check_filesystem(value);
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
