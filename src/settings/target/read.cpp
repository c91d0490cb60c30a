#include "settings/target/read.hpp"

#include <array>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "common/json/describe.hpp"
#include "common/json/reader.hpp"

namespace tarvick::settings {
namespace {

using json::Kind;
using json::Value;

/// A refusal: the path of the failing value and the message.
struct Refusal {
  std::string path;
  std::string message;
};

template <class T>
using Read = std::expected<T, Refusal>;

std::unexpected<Refusal> refuse(const std::string& path, std::string message) {
  return std::unexpected(Refusal{path, std::move(message)});
}

std::string child_key(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

std::string child_index(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// ---- scalars and lists

Read<std::string> read_text(const Value& v, const std::string& path, std::string_view expected = "a string") {
  if (!v.is(Kind::String)) return refuse(path, json::invalid_type(json::describe(v), expected));
  return std::string(v.as_string());
}

Read<std::string> read_path(const Value& v, const std::string& path) { return read_text(v, path, "path string"); }

Read<std::optional<std::string>> read_optional_text(const Value& v, const std::string& path) {
  if (v.is(Kind::Null)) return std::optional<std::string>();
  auto text = read_text(v, path);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Read<std::vector<std::string>> read_text_list(const Value& v, const std::string& path) {
  if (!v.is(Kind::Array)) return refuse(path, json::invalid_type(json::describe(v), "a sequence"));
  std::vector<std::string> words;
  for (std::size_t i = 0; i < v.as_array().size(); ++i) {
    auto word = read_text(v.as_array()[i], child_index(path, i));
    if (!word) return std::unexpected(std::move(word.error()));
    words.push_back(std::move(*word));
  }
  return words;
}

/// A plain choice: its text, or a one-entry mapping naming it by its key
/// with null (or, when `empty_map_unit`, an empty mapping) as the value.
Read<std::size_t> read_plain_choice(const Value& v, const std::string& path, std::span<const std::string_view> names,
                                    bool empty_map_unit) {
  auto lookup = [&](std::string_view name) -> Read<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return refuse(path, json::unknown_variant(name, names));
  };
  if (v.is(Kind::String)) return lookup(v.as_string());
  if (v.is(Kind::Object)) {
    const json::Object& entries = v.as_object();
    if (entries.size() != 1) return refuse(path, json::invalid_value("map", "map with a single key"));
    auto index = lookup(entries[0].key.view());
    if (!index) return index;
    const Value& unit = entries[0].value;
    bool ok = unit.is(Kind::Null) || (empty_map_unit && unit.is(Kind::Object) && unit.as_object().empty());
    if (!ok) return refuse(path, json::invalid_type(json::describe(unit), "unit"));
    return index;
  }
  return refuse(path, json::invalid_type(json::describe(v), "string or map"));
}

constexpr std::array<std::string_view, 3> kPullNames{"never", "if_missing", "always"};
constexpr std::array<std::string_view, 2> kAccessNames{"read_only", "read_write"};
constexpr std::array<std::string_view, 2> kProviderNames{"native", "compute"};

// ---- records

/// One field of a record: its name, whether it may be left out (in the
/// mapping form; it then keeps the value the record was built with), whether
/// it may be missing at the end of a strict sequence form, and its reader.
struct FieldSpec {
  std::string_view name;
  bool optional_in_mapping;
  bool optional_in_sequence;
  std::function<Read<void>(const Value&, const std::string&)> read;
};

/// How the sequence form of a record is read: `lenient` (Project, Target)
/// lets any trailing values be left off and refuses surplus ones with "fewer
/// elements in array"; otherwise only the fields marked so may be missing and
/// `length_text` names the record.
struct Shape {
  std::string_view expected;  // "struct Target"; empty when not checked here
  bool lenient;
  std::string length_text;
};

Read<void> read_fields(const Value& v, const std::string& path, std::span<const FieldSpec> fields,
                       const Shape& shape) {
  std::vector<std::string_view> names;
  for (const FieldSpec& f : fields) names.push_back(f.name);

  if (v.is(Kind::Object)) {
    std::vector<bool> seen(fields.size(), false);
    for (const json::Member& member : v.as_object()) {
      std::string_view key = member.key.view();
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          index = i;
          break;
        }
      }
      std::string key_path = child_key(path, key);
      if (index == fields.size()) return refuse(key_path, json::unknown_field(key, names));
      if (seen[index]) return refuse(key_path, json::duplicate_field(key));
      seen[index] = true;
      if (auto r = fields[index].read(member.value, key_path); !r) return r;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional_in_mapping) return refuse(path, json::missing_field(fields[i].name));
    }
    return {};
  }
  if (v.is(Kind::Array)) {
    const json::Array& items = v.as_array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= items.size()) {
        if (shape.lenient || fields[i].optional_in_sequence) continue;
        return refuse(path, json::invalid_length(i, shape.length_text));
      }
      if (auto r = fields[i].read(items[i], child_index(path, i)); !r) return r;
    }
    if (items.size() > fields.size()) {
      return refuse(path, json::invalid_length(items.size(), shape.lenient ? std::string("fewer elements in array")
                                                                           : json::elements_in_sequence(fields.size())));
    }
    return {};
  }
  return refuse(path, json::invalid_type(json::describe(v), shape.expected));
}

Shape strict(std::string_view record, std::size_t count) {
  return Shape{"", false, fmt::format("{} with {}", record, json::element_count(count))};
}

Read<Build> read_build(const Value& v, const std::string& path) {
  Build build;
  const FieldSpec fields[] = {
      {"context", false, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_path(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         build.context = std::move(*r);
         return {};
       }},
      {"dockerfile", false, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_path(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         build.dockerfile = std::move(*r);
         return {};
       }},
  };
  Shape shape = strict("struct Build", 2);
  shape.expected = "struct Build";
  if (auto r = read_fields(v, path, fields, shape); !r) return std::unexpected(std::move(r.error()));
  return build;
}

Read<Mount> read_mount(const Value& v, const std::string& path) {
  Mount mount;
  const FieldSpec fields[] = {
      {"source", false, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_path(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         mount.source = std::move(*r);
         return {};
       }},
      {"target", false, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_text(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         mount.target = std::move(*r);
         return {};
       }},
      {"access", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_plain_choice(x, p, kAccessNames, true);
         if (!r) return std::unexpected(std::move(r.error()));
         mount.access = static_cast<MountAccess>(*r);
         return {};
       }},
  };
  Shape shape = strict("struct Mount", 3);
  shape.expected = "struct Mount";
  if (auto r = read_fields(v, path, fields, shape); !r) return std::unexpected(std::move(r.error()));
  return mount;
}

Read<std::vector<Mount>> read_mounts(const Value& v, const std::string& path) {
  if (!v.is(Kind::Array)) return refuse(path, json::invalid_type(json::describe(v), "a sequence"));
  std::vector<Mount> mounts;
  for (std::size_t i = 0; i < v.as_array().size(); ++i) {
    auto mount = read_mount(v.as_array()[i], child_index(path, i));
    if (!mount) return std::unexpected(std::move(mount.error()));
    mounts.push_back(std::move(*mount));
  }
  return mounts;
}

/// The variant fields of a tagged choice: `held` is a mapping of the held
/// back entries or a sequence of the values after the tag.
Read<Docker> read_docker(const Value& held, const std::string& path) {
  Docker docker;
  const FieldSpec fields[] = {
      {"image", true, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_optional_text(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         docker.image = std::move(*r);
         return {};
       }},
      {"build", true, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         if (x.is(Kind::Null)) return {};
         auto r = read_build(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         docker.build = std::move(*r);
         return {};
       }},
      {"pull", true, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         if (x.is(Kind::Null)) return {};
         auto r = read_plain_choice(x, p, kPullNames, true);
         if (!r) return std::unexpected(std::move(r.error()));
         docker.pull = static_cast<PullPolicy>(*r);
         return {};
       }},
      {"mounts", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_mounts(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         docker.mounts = std::move(*r);
         return {};
       }},
      {"user", true, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_optional_text(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         docker.user = std::move(*r);
         return {};
       }},
  };
  if (auto r = read_fields(held, path, fields, strict("struct Docker", 5)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return docker;
}

Read<DockerSandbox> read_docker_sandbox(const Value& held, const std::string& path) {
  DockerSandbox sandbox;
  const FieldSpec fields[] = {
      {"template", false, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_text(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         sandbox.template_reference = std::move(*r);
         return {};
       }},
      {"mounts", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_mounts(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         sandbox.mounts = std::move(*r);
         return {};
       }},
  };
  if (auto r = read_fields(held, path, fields, strict("struct DockerSandbox", 2)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return sandbox;
}

Read<SshTransport> read_ssh(const Value& held, const std::string& path) {
  SshTransport ssh;
  const FieldSpec fields[] = {
      {"host", false, false,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_text(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         ssh.host = std::move(*r);
         return {};
       }},
  };
  if (auto r = read_fields(held, path, fields, strict("struct variant Transport::Ssh", 1)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return ssh;
}

/// A variant without fields: no held-back entry and no further value.
Read<void> read_no_fields(const Value& held, const std::string& path) {
  return read_fields(held, path, std::span<const FieldSpec>(), strict("unit variant", 0));
}

/// The tag of a tagged choice and its held-back rest (a mapping of the
/// other entries, or a sequence of the values after the tag).
struct Tagged {
  std::size_t variant;
  Value held;
};

Read<Tagged> read_tag(const Value& v, const std::string& path, std::string_view expected,
                      std::span<const std::string_view> variants) {
  auto tag_value = [&](const Value& tag, const std::string& tag_path) -> Read<std::size_t> {
    if (!tag.is(Kind::String)) return refuse(tag_path, json::invalid_type(json::describe(tag), "variant identifier"));
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == tag.as_string()) return i;
    }
    return refuse(tag_path, json::unknown_variant(tag.as_string(), variants));
  };
  if (v.is(Kind::Object)) {
    std::optional<std::size_t> variant;
    json::Object held;
    for (const json::Member& member : v.as_object()) {
      if (member.key.view() == "kind") {
        if (variant) return refuse(path, json::duplicate_field("kind"));
        auto index = tag_value(member.value, child_key(path, "kind"));
        if (!index) return std::unexpected(std::move(index.error()));
        variant = *index;
      } else {
        held.push_back(json::Member{json::String::owned(std::string(member.key.view())), member.value});
      }
    }
    if (!variant) return refuse(path, json::missing_field("kind"));
    return Tagged{*variant, Value(std::move(held))};
  }
  if (v.is(Kind::Array)) {
    const json::Array& items = v.as_array();
    if (items.empty()) return refuse(path, json::missing_field("kind"));
    auto index = tag_value(items[0], child_index(path, 0));
    if (!index) return std::unexpected(std::move(index.error()));
    return Tagged{*index, Value(json::Array(items.begin() + 1, items.end()))};
  }
  return refuse(path, json::invalid_type(json::describe(v), expected));
}

/// Every refusal inside a tagged choice, apart from its tag, carries the
/// path of the choice itself.
template <class T>
Read<T> at_choice(Read<T> read, const std::string& path) {
  if (!read) read.error().path = path;
  return read;
}

constexpr std::array<std::string_view, 2> kTransportNames{"local", "ssh"};
constexpr std::array<std::string_view, 3> kComputeNames{"host", "docker", "docker_sandbox"};

Read<Transport> read_transport(const Value& v, const std::string& path) {
  auto tagged = read_tag(v, path, "internally tagged enum Transport", kTransportNames);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) {
    auto r = at_choice(read_no_fields(tagged->held, path), path);
    if (!r) return std::unexpected(std::move(r.error()));
    return Transport(LocalTransport{});
  }
  auto ssh = at_choice(read_ssh(tagged->held, path), path);
  if (!ssh) return std::unexpected(std::move(ssh.error()));
  return Transport(std::move(*ssh));
}

Read<Compute> read_compute(const Value& v, const std::string& path) {
  auto tagged = read_tag(v, path, "internally tagged enum Compute", kComputeNames);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  switch (tagged->variant) {
    case 0: {
      auto r = at_choice(read_no_fields(tagged->held, path), path);
      if (!r) return std::unexpected(std::move(r.error()));
      return Compute(HostCompute{});
    }
    case 1: {
      auto docker = at_choice(read_docker(tagged->held, path), path);
      if (!docker) return std::unexpected(std::move(docker.error()));
      return Compute(std::move(*docker));
    }
    default: {
      auto sandbox = at_choice(read_docker_sandbox(tagged->held, path), path);
      if (!sandbox) return std::unexpected(std::move(sandbox.error()));
      return Compute(std::move(*sandbox));
    }
  }
}

Read<Target> read_target(const Value& v, const std::string& path) {
  Target target;
  const FieldSpec fields[] = {
      {"transport", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_transport(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         target.transport = std::move(*r);
         return {};
       }},
      {"compute", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_compute(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         target.compute = std::move(*r);
         return {};
       }},
      {"workspace", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_text(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         target.workspace = std::move(*r);
         return {};
       }},
      {"command", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         if (x.is(Kind::Null)) {
           target.command.reset();
           return {};
         }
         auto r = read_text_list(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         target.command = std::move(*r);
         return {};
       }},
  };
  if (auto r = read_fields(v, path, fields, Shape{"struct Target", true, ""}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return target;
}

Read<Project> read_project_at(const Value& v, const std::string& path) {
  Project project;
  const FieldSpec fields[] = {
      {"extends", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         auto r = read_optional_text(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         project.extends = std::move(*r);
         return {};
       }},
      {"sandbox", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         if (!x.is(Kind::Object)) return refuse(p, json::invalid_type(json::describe(x), "a map"));
         project.sandbox = x.as_object();
         return {};
       }},
      {"target", true, true,
       [&](const Value& x, const std::string& p) -> Read<void> {
         if (x.is(Kind::Null)) {
           project.target.reset();
           return {};
         }
         auto r = read_target(x, p);
         if (!r) return std::unexpected(std::move(r.error()));
         project.target = std::move(*r);
         return {};
       }},
  };
  if (auto r = read_fields(v, path, fields, Shape{"struct Project", true, ""}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return project;
}

std::string with_path(const Refusal& refusal) {
  if (refusal.path.empty()) return refusal.message;
  return fmt::format("{}: {}", refusal.path, refusal.message);
}

/// " at line {} column {}" of the byte after the document's value.
std::string end_place(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
    --end;
  }
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace

Result<Project> read_project(const json::Value& root) {
  auto project = read_project_at(root, "");
  if (!project) return fail(with_path(project.error()));
  return std::move(*project);
}

Result<Provider> read_provider(const json::Value& value) {
  auto index = read_plain_choice(value, "", kProviderNames, false);
  if (!index) return fail(std::move(index.error().message));
  return static_cast<Provider>(*index);
}

Result<Target> read_target_value(const json::Value& value, const std::string& path) {
  auto target = read_target(value, path);
  if (!target) return fail(with_path(target.error()));
  return std::move(*target);
}

Result<Target> read_target_json_value(const json::Value& value) {
  auto target = read_target(value, "");
  if (!target) return fail(std::move(target.error().message));
  return std::move(*target);
}

Result<Target> read_target_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));
  auto target = read_target(*value, "");
  if (!target) return fail(target.error().message + end_place(text));
  return std::move(*target);
}

}  // namespace tarvick::settings
