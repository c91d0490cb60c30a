/*
 * Turns JSON configuration text into a RunnerConfig, or returns the first error it meets.
 * read_config checks the top-level keys and the version, then goes through the sections, passing
 * the lifecycle to read_lifecycle and the filesystem entries one by one to read_entry; both write
 * into the same config, which is dropped on failure. Unknown keys in the objects checked by
 * members are refused, so a setting the runner would not apply there cannot pass unnoticed. The
 * project root has to be settled before the preset and the entries, which build paths from it.
 */
#include "sandbox/runner/config.hpp"

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace tarvick::sandbox::runner {
namespace {

using json::Kind;
using json::Value;

// For settings outside what this reader carries out, such as a proxy or an unknown key; invalid()
// reports faulty values, such as a flag that is not a boolean.
std::unexpected<Error> unsupported(std::string_view what) {
  return fail(fmt::format("unsupported sandbox configuration: {}", what));
}

std::unexpected<Error> invalid(std::string_view what) {
  return fail(fmt::format("invalid sandbox configuration: {}", what));
}

std::string shown(const Value& value) { return json::to_string(value); }

/// The members of `value`, refusing keys outside `known` ("{where}key 'k'").
Result<const json::Object*> members(const Value& value, std::string_view where,
                                    std::initializer_list<std::string_view> known) {
  if (!value.is(Kind::Object)) return invalid(fmt::format("{} must be an object, not {}", where, shown(value)));
  for (const json::Member& member : value.as_object()) {
    bool listed = false;
    for (std::string_view key : known) listed = listed || member.key.view() == key;
    if (!listed) return unsupported(fmt::format("{}key '{}'", where.empty() ? "" : fmt::format("{} ", where), member.key.view()));
  }
  // Points into value, so it holds only while the parsed document lives.
  return &value.as_object();
}

// A value of the wrong type yields the fallback without an error, so callers run expect_flag on it
// first.
bool flag_or(const Value* value, bool fallback) {
  return value != nullptr && value->is(Kind::Boolean) ? value->as_bool() : fallback;
}

Result<void> expect_flag(const Value* value, std::string_view name) {
  if (value != nullptr && !value->is(Kind::Boolean)) return invalid(fmt::format("{} must be true or false", name));
  return {};
}

// Accepts two spellings, "restricted" and {"restricted": null}. The size check comes before the
// index, so an empty object is refused and so is one with further members.
bool restricted_kind(const Value& kind) {
  if (kind.is(Kind::String)) return kind.as_string() == "restricted";
  if (!kind.is(Kind::Object) || kind.as_object().size() != 1) return false;
  const json::Member& only = kind.as_object()[0];
  return only.key.view() == "restricted" && only.value.is(Kind::Null);
}

// Takes three forms of path: an absolute "path", the special "root", which sets a flag instead of
// adding a path, and the special "project_roots" with a relative subpath. Anything else is
// refused, so an entry is never silently left out of the policy.
Result<void> read_entry(const Value& entry, RunnerConfig& config, const std::string& project_root) {
  auto fields = members(entry, "filesystem entry", {"path", "access"});
  if (!fields) return std::unexpected(fields.error());
  const Value* path = entry.find("path");
  const Value* access = entry.find("access");
  if (path == nullptr || access == nullptr || !access->is(Kind::String) ||
      (access->as_string() != "read" && access->as_string() != "write")) {
    return invalid(fmt::format("filesystem entry {}", shown(entry)));
  }
  bool writable = access->as_string() == "write";
  const Value* type = path->find("type");
  if (type == nullptr || !type->is(Kind::String)) return invalid(fmt::format("filesystem entry {}", shown(entry)));
  if (type->as_string() == "path") {
    const Value* text = path->find("path");
    if (text == nullptr || !text->is(Kind::String) || !text->as_string().starts_with('/')) {
      return invalid(fmt::format("filesystem entry {} (paths must be absolute)", shown(entry)));
    }
    config.paths.push_back({std::string(text->as_string()), writable});
    return {};
  }
  const Value* special = type->as_string() == "special" ? path->find("value") : nullptr;
  const Value* kind = special != nullptr ? special->find("kind") : nullptr;
  if (kind == nullptr || !kind->is(Kind::String)) return unsupported(fmt::format("filesystem entry {}", shown(entry)));
  // The exact member count matters: a root entry with anything beside "kind" falls through to the
  // refusal at the end instead of losing the extra member.
  if (kind->as_string() == "root" && special->as_object().size() == 1) {
    if (writable) return unsupported("a writable root entry");
    config.root_readable = true;
    return {};
  }
  const Value* subpath = special->find("subpath");
  if (kind->as_string() == "project_roots" && subpath != nullptr && subpath->is(Kind::String) &&
      special->as_object().size() == 2 && !subpath->as_string().starts_with('/')) {
    // With the project root /work, the subpath "src" gives /work/src, and an empty subpath gives
    // /work itself without a trailing slash.
    std::string full = project_root;
    if (!subpath->as_string().empty()) full += "/" + std::string(subpath->as_string());
    config.paths.push_back({std::move(full), writable});
    return {};
  }
  return unsupported(fmt::format("filesystem entry {}", shown(entry)));
}

// All members are optional, and an absent one leaves its field in config as it was.
Result<void> read_lifecycle(const Value& value, RunnerConfig& config) {
  auto fields =
      members(value, "lifecycle", {"private_tmp", "parent_pid", "sigterm", "repository_ledger", "project_record"});
  if (!fields) return std::unexpected(fields.error());
  if (const Value* tmp = value.find("private_tmp")) {
    auto tmp_fields = members(*tmp, "lifecycle.private_tmp", {"environment"});
    if (!tmp_fields) return std::unexpected(tmp_fields.error());
    std::vector<std::string> names;
    if (const Value* list = tmp->find("environment")) {
      if (!list->is(Kind::Array)) return invalid("lifecycle.private_tmp.environment must be a list of names");
      for (const Value& name : list->as_array()) {
        // command_environment later sets these names to the private directory's path, so an empty
        // name or one holding '=' could not form a proper variable.
        if (!name.is(Kind::String) || name.as_string().empty() || name.as_string().find('=') != std::string_view::npos) {
          return invalid(fmt::format("lifecycle.private_tmp.environment name {}", shown(name)));
        }
        names.emplace_back(name.as_string());
      }
    }
    // Stored even when the list is empty: an empty private_tmp object differs from an absent one,
    // as it still sets the field while naming no variables.
    config.private_tmp = std::move(names);
  }
  if (const Value* pid = value.find("parent_pid")) {
    // The upper bound is the largest signed 32-bit number, so the cast cannot turn negative:
    // 2147483647 passes and 2147483648 is refused.
    if (!pid->is(Kind::Unsigned) || pid->as_unsigned() == 0 || pid->as_unsigned() > 0x7fffffff) {
      return invalid(fmt::format("lifecycle.parent_pid {}", shown(*pid)));
    }
    config.parent_pid = static_cast<pid_t>(pid->as_unsigned());
  }
  if (const Value* sigterm = value.find("sigterm")) {
    if (!sigterm->is(Kind::String) || sigterm->as_string() != "retire") {
      return unsupported(fmt::format("lifecycle.sigterm {}", shown(*sigterm)));
    }
    config.retire_on_sigterm = true;
  }
  if (const Value* ledger = value.find("repository_ledger")) {
    // Standard input, output and error are the command's, never a ledger.
    if (!ledger->is(Kind::Unsigned) || ledger->as_unsigned() < 3 || ledger->as_unsigned() > 0x7fffffff) {
      return invalid(fmt::format("lifecycle.repository_ledger {}", shown(*ledger)));
    }
    config.repository_ledger = static_cast<int>(ledger->as_unsigned());
  }
  if (const Value* record = value.find("project_record")) {
    if (!record->is(Kind::Boolean)) return invalid(fmt::format("lifecycle.project_record {}", shown(*record)));
    config.project_record = record->as_bool();
  }
  return {};
}

}  // namespace

Result<RunnerConfig> read_config(std::string_view text, const HostFacts& host) {
  auto parsed = json::parse(text);
  if (!parsed) return invalid(parsed.error());
  // Refers into parsed, as do the pointers found through it below, so parsed has to stay in scope
  // until the last section is read.
  const Value& root = *parsed;
  auto fields = members(root, "", {"version", "lifecycle", "filesystem", "network", "extends", "workspace",
                                   "workspace_options", "proxy", "inherit_environment", "environment"});
  if (!fields) return std::unexpected(fields.error());

  const Value* version = root.find("version");
  if (version == nullptr) return invalid("no version");
  // The kind is tested before the number is read, so the string "2" is refused as well.
  if (!version->is(Kind::Unsigned) || version->as_unsigned() != 2) {
    return unsupported(fmt::format("version {}", shown(*version)));
  }
  RunnerConfig config;
  if (const Value* lifecycle = root.find("lifecycle")) {
    if (auto read = read_lifecycle(*lifecycle, config); !read) return std::unexpected(read.error());
  }
  // An explicit null counts as no proxy, so a writer may always include the key.
  if (const Value* proxy = root.find("proxy"); proxy != nullptr && !proxy->is(Kind::Null)) {
    return unsupported("proxy (the native sandbox has no network proxy)");
  }

  bool preset = false;
  if (const Value* extends = root.find("extends")) {
    if (!extends->is(Kind::String) || extends->as_string() != ":workspace") {
      return unsupported(fmt::format("extends {}", shown(*extends)));
    }
    preset = true;
  }
  // The current directory serves as the project root unless a workspace is given, which must be
  // absolute.
  std::string project_root = host.current_directory;
  if (const Value* workspace = root.find("workspace")) {
    if (!workspace->is(Kind::String) || !workspace->as_string().starts_with('/')) {
      return invalid(fmt::format("workspace {} must be an absolute path", shown(*workspace)));
    }
    project_root = std::string(workspace->as_string());
  }
  config.workspace = project_root;

  const Value* filesystem = root.find("filesystem");
  // There is no default policy: even with the :workspace preset the text must hold a filesystem
  // section of the restricted kind.
  if (filesystem == nullptr) return unsupported("no filesystem policy");
  auto fs_fields = members(*filesystem, "filesystem", {"kind", "entries"});
  if (!fs_fields) return std::unexpected(fs_fields.error());
  const Value* kind = filesystem->find("kind");
  if (kind == nullptr || !restricted_kind(*kind)) {
    return unsupported(fmt::format("filesystem kind {}", kind ? shown(*kind) : "(none)"));
  }
  if (preset) {
    // The workspace preset reads everything and writes its workspace, and
    // /tmp and $TMPDIR unless they are excluded (they are by default).
    config.root_readable = true;
    config.paths.push_back({project_root, true});
    bool exclude_tmpdir = true;
    bool exclude_slash_tmp = true;
    if (const Value* options = root.find("workspace_options")) {
      auto option_fields = members(*options, "workspace_options", {"exclude_tmpdir_env_var", "exclude_slash_tmp"});
      if (!option_fields) return std::unexpected(option_fields.error());
      const Value* tmpdir = options->find("exclude_tmpdir_env_var");
      const Value* slash_tmp = options->find("exclude_slash_tmp");
      // Both flags are checked before use, because flag_or would read a mistyped value such as
      // "false" as the default, true.
      if (auto ok = expect_flag(tmpdir, "workspace_options.exclude_tmpdir_env_var"); !ok) return std::unexpected(ok.error());
      if (auto ok = expect_flag(slash_tmp, "workspace_options.exclude_slash_tmp"); !ok) return std::unexpected(ok.error());
      exclude_tmpdir = flag_or(tmpdir, true);
      exclude_slash_tmp = flag_or(slash_tmp, true);
    }
    if (!exclude_slash_tmp) config.paths.push_back({"/tmp", true});
    // An unset or relative temporary directory is passed over without an error, unlike a relative
    // workspace: it comes from the host and not from the configuration.
    if (!exclude_tmpdir && host.tmpdir && host.tmpdir->starts_with('/')) config.paths.push_back({*host.tmpdir, true});
  } else if (root.find("workspace_options") != nullptr) {
    // Refused because the options act only through the preset and would otherwise have no effect.
    return unsupported("workspace_options without the :workspace preset");
  }
  // Entries follow the preset's paths, and bwrap_arguments keeps this order among paths of equal
  // depth. With a writable workspace /work, a read entry for /work is therefore mounted later and
  // wins, while one for /work/docs is deeper and comes after it in any case.
  if (const Value* entries = filesystem->find("entries")) {
    if (!entries->is(Kind::Array)) return invalid("filesystem.entries must be a list");
    for (const Value& entry : entries->as_array()) {
      if (auto read = read_entry(entry, config, project_root); !read) return std::unexpected(read.error());
    }
  }

  if (const Value* network = root.find("network")) {
    if (!network->is(Kind::String) || (network->as_string() != "restricted" && network->as_string() != "enabled")) {
      return unsupported(fmt::format("network {}", shown(*network)));
    }
    config.network = network->as_string() == "enabled";
  }

  const Value* inherit = root.find("inherit_environment");
  if (auto ok = expect_flag(inherit, "inherit_environment"); !ok) return std::unexpected(ok.error());
  // Inheriting is the default: an absent key means the command of a run receives the runner's
  // variables.
  config.inherit_environment = flag_or(inherit, true);
  if (const Value* environment = root.find("environment")) {
    if (!environment->is(Kind::Object)) return invalid("environment must be an object");
    for (const json::Member& member : environment->as_object()) {
      std::string_view name = member.key.view();
      // Variables reach a program as NAME=value texts ended by a zero byte. A name "A=B" with the
      // value "c" would read back as A with "B=c", and a zero byte would cut the text short.
      if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
          !member.value.is(Kind::String) || member.value.as_string().find('\0') != std::string_view::npos) {
        return invalid(fmt::format("environment entry '{}': {}", name, shown(member.value)));
      }
      config.environment.emplace_back(name, member.value.as_string());
    }
  }
  return config;
}

}  // namespace tarvick::sandbox::runner
