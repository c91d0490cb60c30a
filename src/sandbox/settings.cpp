/*
 * Fills in a sandbox policy step by step and hands back the finished JSON object. The four member
 * helpers edit objects in place by key, and the small builders below them make filesystem entries.
 * build_sandbox_settings owns its copy of the policy, so a failure part way through returns an
 * error and the half-edited copy is dropped. Every path it rewrites or adds goes through
 * absolute_writable_root, which works on text alone apart from asking for the current directory
 * when neither path nor workspace is absolute.
 */
#include "sandbox/settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/utf8.hpp"

namespace tarvick::sandbox {

// Scans in order and returns a pointer into `object` itself, or null. Look the key up again after
// adding or removing members, since either may move what the pointer refers to.
json::Value* find_member(json::Object& object, std::string_view key) {
  for (json::Member& member : object) {
    if (member.key.view() == key) return &member.value;
  }
  return nullptr;
}

void set_member(json::Object& object, std::string_view key, json::Value value) {
  if (json::Value* existing = find_member(object, key)) {
    *existing = std::move(value);
    return;
  }
  object.push_back(json::Member{json::String::owned(std::string(key)), std::move(value)});
}

void add_member_if_absent(json::Object& object, std::string_view key, json::Value value) {
  if (find_member(object, key) == nullptr) set_member(object, key, std::move(value));
}

void remove_member(json::Object& object, std::string_view key) {
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object[i].key.view() != key) continue;
    // The last member fills the gap, so removing b from a, b, c, d leaves a, d, c. The test keeps
    // a member that is already last from being moved onto itself.
    if (i + 1 != object.size()) object[i] = std::move(object.back());
    object.pop_back();
    return;
  }
}

}  // namespace tarvick::sandbox

namespace tarvick::sandbox::launch {
namespace {

// Error messages use this form because a path may hold bytes that are not valid UTF-8.
std::string display(std::string_view path) {
  std::string text;
  utf8::decode_lossy(path, text);
  return text;
}

json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }

// Values are copied, as an initializer list gives only const access to its elements. A key given
// twice keeps its first place and takes the later value.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members) set_member(object, key, value);
  return json::Value(std::move(object));
}

/// {"path": {"type": "special", "value": {...}}, "access": ...}
json::Value special_entry(json::Value value, std::string_view access) {
  return object_of({{"path", object_of({{"type", text("special")}, {"value", std::move(value)}})},
                    {"access", text(access)}});
}

json::Value path_entry(std::string path, std::string_view access) {
  return object_of({{"path", object_of({{"type", text("path")}, {"path", text(path)}})}, {"access", text(access)}});
}

// Accepts two spellings: the string "restricted", and an object whose only member is "restricted"
// with a null value.
bool is_restricted(const json::Value& kind) {
  if (kind.is(json::Kind::String)) return kind.as_string() == "restricted";
  if (!kind.is(json::Kind::Object)) return false;
  const json::Object& members = kind.as_object();
  return members.size() == 1 && members[0].key.view() == "restricted" && members[0].value.is(json::Kind::Null);
}

/// Makes the `path` string of each "path" entry absolute, in place.
Result<void> absolutise_entries(json::Array& entries, std::string_view workspace) {
  for (json::Value& entry : entries) {
    if (!entry.is(json::Kind::Object)) continue;
    json::Value* path = find_member(entry.as_object(), "path");
    if (path == nullptr || !path->is(json::Kind::Object)) continue;
    json::Value* type = find_member(path->as_object(), "type");
    json::Value* inner = find_member(path->as_object(), "path");
    if (type == nullptr || !type->is(json::Kind::String) || type->as_string() != "path") continue;
    if (inner == nullptr || !inner->is(json::Kind::String)) continue;
    auto absolute = absolute_writable_root(inner->as_string(), workspace);
    // Entries before the failing one are already rewritten at this point, so a caller must discard
    // the array on error.
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    *inner = text(*absolute);
  }
  return {};
}

}  // namespace

// For example, "./a//b/" under "/w" joins to "/w/./a//b/"; the parts kept are w, a and b, and the
// final separator is put back, giving "/w/a/b/".
Result<std::string> absolute_writable_root(std::string_view path, std::string_view workspace) {
  std::string joined;
  if (path.starts_with('/') || workspace.empty()) {
    joined = std::string(path);
  } else {
    joined = std::string(workspace);
    // A workspace of "/" must not gain a second separator: "//a" would keep both leading ones and
    // name a different path from "/a".
    if (!joined.ends_with('/')) joined.push_back('/');
    joined.append(path);
  }
  // Reached only when path and workspace are both empty; an empty path with a workspace yields the
  // workspace.
  if (joined.empty()) {
    return fail(fmt::format("cannot resolve writable root '{}': cannot make an empty path absolute", display(path)));
  }
  // Still relative when the workspace is empty or itself relative, so the process's current
  // directory is the final base.
  if (!joined.starts_with('/')) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
      return fail(fmt::format("cannot resolve writable root '{}': {}", display(path), os_error_text(errno)));
    }
    std::string base(buffer);
    if (!base.ends_with('/')) base.push_back('/');
    joined = base + joined;
  }

  // Exactly two leading separators keep their meaning; more count as one.
  std::string absolute = joined.starts_with("//") && !joined.starts_with("///") ? "//" : "/";
  // `absolute` already ends in a separator, so the first part is appended without one.
  bool first = true;
  std::size_t start = 0;
  // `start` may equal the size after a trailing separator, which gives an empty part that is
  // skipped; the next step goes past the end and stops the loop.
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string_view part = std::string_view(joined).substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!first) absolute.push_back('/');
      absolute.append(part);
      first = false;
    }
    start = end + 1;
  }
  // With no parts, as for "/", the result is already just the root and another separator would
  // turn it into "//".
  if (joined.ends_with('/') && !first) absolute.push_back('/');

  // Checked on the full result, so bytes that came from the workspace or current directory are
  // covered too.
  if (!utf8::is_valid(absolute)) return fail(fmt::format("writable root '{}' is not valid UTF-8", display(path)));
  return absolute;
}

Result<json::Object> build_sandbox_settings(json::Object policy, std::vector<std::string> writable_roots,
                                            std::string_view workspace) {
  const json::Value* extends = find_member(policy, "extends");
  // Both facts are kept as booleans because members are added to `policy` below, after which
  // `extends` may no longer point at its member.
  bool has_extends = extends != nullptr;
  bool preset = has_extends && extends->is(json::Kind::String) && extends->as_string() == ":workspace";

  if (has_extends) {
    // "." resolves to the workspace itself, or to the current directory if that is empty. The
    // result replaces any "workspace" the policy already had.
    auto absolute_workspace = absolute_writable_root(".", workspace);
    if (!absolute_workspace) return std::unexpected(std::move(absolute_workspace.error()));
    set_member(policy, "workspace", text(*absolute_workspace));
  }
  if (preset) {
    add_member_if_absent(policy, "workspace_options", json::Value(json::Object{}));
    json::Value* options = find_member(policy, "workspace_options");
    if (options->is(json::Kind::Object)) {
      // Added only when absent, so an explicit false in the policy wins over these defaults.
      add_member_if_absent(options->as_object(), "exclude_tmpdir_env_var", json::Value(true));
      add_member_if_absent(options->as_object(), "exclude_slash_tmp", json::Value(true));
    }
  }

  std::vector<std::string> roots;
  roots.reserve(writable_roots.size());
  // One root that cannot be resolved fails the whole build.
  for (const std::string& root : writable_roots) {
    auto absolute = absolute_writable_root(root, workspace);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    roots.push_back(std::move(*absolute));
  }

  // A policy that extends something other than the preset and brings no roots gets no filesystem
  // section of its own.
  if (!has_extends || preset || !roots.empty()) add_member_if_absent(policy, "filesystem", json::Value(json::Object{}));
  if (json::Value* filesystem = find_member(policy, "filesystem"); filesystem && filesystem->is(json::Kind::Object)) {
    json::Object& fs = filesystem->as_object();
    add_member_if_absent(fs, "kind", text("restricted"));
    // The lookup cannot return null, since the line before ensures a "kind". Without one from the
    // policy, the section counts as restricted.
    bool restricted = is_restricted(*find_member(fs, "kind"));
    // Roots need a list to go into even when the kind is not restricted.
    if (restricted || !roots.empty()) add_member_if_absent(fs, "entries", json::Value(json::Array{}));
    if (json::Value* entries = find_member(fs, "entries"); entries && entries->is(json::Kind::Array)) {
      json::Array& list = entries->as_array();
      if (auto done = absolutise_entries(list, workspace); !done) return std::unexpected(std::move(done.error()));
      // The resulting order is the read entry for the root, the policy's own entries, the preset's
      // read entry, then the write entries. The first and third exclude each other, as one needs
      // "extends" absent and the other needs it present.
      if (restricted && !has_extends) {
        list.insert(list.begin(), special_entry(object_of({{"kind", text("root")}}), "read"));
      }
      if (restricted && preset) {
        list.push_back(special_entry(object_of({{"kind", text("project_roots")}, {"subpath", text(".claude")}}), "read"));
      }
      for (std::string& root : roots) list.push_back(path_entry(std::move(root), "write"));
    }
  }

  if (!has_extends) add_member_if_absent(policy, "network", text("restricted"));
  // A null proxy is dropped, leaving the same settings as a policy without the key.
  if (const json::Value* proxy = find_member(policy, "proxy"); proxy && proxy->is(json::Kind::Null)) {
    remove_member(policy, "proxy");
  }

  const json::Value* inherit = find_member(policy, "inherit_environment");
  // Only an explicit false isolates; a missing or non-boolean value counts as inheriting.
  bool isolated = inherit != nullptr && inherit->is(json::Kind::Boolean) && !inherit->as_bool();
  if (isolated) add_member_if_absent(policy, "environment", json::Value(json::Object{}));
  if (json::Value* environment = find_member(policy, "environment");
      environment && environment->is(json::Kind::Object)) {
    json::Object& variables = environment->as_object();
    const json::Value* marker = find_member(variables, "TARVICK_SANDBOX");
    bool other_type = marker != nullptr && !marker->is(json::Kind::String);
    if (!other_type) {
      // An inheriting command gets the marker from the runner's own
      // environment; an isolated one only from here.
      if (isolated) {
        set_member(variables, "TARVICK_SANDBOX", text("1"));
      } else {
        remove_member(variables, "TARVICK_SANDBOX");
      }
    }
  }
  return policy;
}

}  // namespace tarvick::sandbox::launch
