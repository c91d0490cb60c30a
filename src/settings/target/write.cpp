#include "settings/target/write.hpp"

#include "common/json/writer.hpp"
#include "common/utf8.hpp"

namespace tarvick::settings {
namespace {

constexpr const char* kPathNotUtf8 = "path contains invalid UTF-8 characters";

std::string_view pull_name(PullPolicy pull) {
  switch (pull) {
    case PullPolicy::Never: return "never";
    case PullPolicy::IfMissing: return "if_missing";
    case PullPolicy::Always: return "always";
  }
  return "never";
}

std::string_view access_name(MountAccess access) {
  return access == MountAccess::ReadOnly ? "read_only" : "read_write";
}

void key(std::string& out, std::string_view name, bool first = false) {
  json::StringSink sink{out};
  if (!first) out.push_back(',');
  json::write_string(sink, name);
  out.push_back(':');
}

void text(std::string& out, std::string_view value) {
  json::StringSink sink{out};
  json::write_string(sink, value);
}

Result<void> path(std::string& out, std::string_view value) {
  if (!utf8::is_valid(value)) return fail(kPathNotUtf8);
  text(out, value);
  return {};
}

void optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    text(out, *value);
  } else {
    out += "null";
  }
}

Result<void> mounts(std::string& out, const std::vector<Mount>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto r = write_mount(out, list[i]); !r) return r;
  }
  out.push_back(']');
  return {};
}

json::Member member(std::string_view name, json::Value value) {
  return json::Member{json::String::owned(std::string(name)), std::move(value)};
}

}  // namespace

Result<void> write_transport(std::string& out, const Transport& transport) {
  out.push_back('{');
  key(out, "kind", true);
  if (const auto* ssh = std::get_if<SshTransport>(&transport)) {
    text(out, "ssh");
    key(out, "host");
    text(out, ssh->host);
  } else {
    text(out, "local");
  }
  out.push_back('}');
  return {};
}

Result<void> write_build(std::string& out, const Build& build) {
  out.push_back('{');
  key(out, "context", true);
  if (auto r = path(out, build.context); !r) return r;
  key(out, "dockerfile");
  if (auto r = path(out, build.dockerfile); !r) return r;
  out.push_back('}');
  return {};
}

Result<void> write_mount(std::string& out, const Mount& mount) {
  out.push_back('{');
  key(out, "source", true);
  if (auto r = path(out, mount.source); !r) return r;
  key(out, "target");
  text(out, mount.target);
  key(out, "access");
  text(out, access_name(mount.access));
  out.push_back('}');
  return {};
}

Result<void> write_compute(std::string& out, const Compute& compute) {
  out.push_back('{');
  key(out, "kind", true);
  if (const auto* docker = std::get_if<Docker>(&compute)) {
    text(out, "docker");
    key(out, "image");
    optional_text(out, docker->image);
    key(out, "build");
    if (docker->build) {
      if (auto r = write_build(out, *docker->build); !r) return r;
    } else {
      out += "null";
    }
    key(out, "pull");
    if (docker->pull) {
      text(out, pull_name(*docker->pull));
    } else {
      out += "null";
    }
    key(out, "mounts");
    if (auto r = mounts(out, docker->mounts); !r) return r;
    key(out, "user");
    optional_text(out, docker->user);
  } else if (const auto* sandbox = std::get_if<DockerSandbox>(&compute)) {
    text(out, "docker_sandbox");
    key(out, "template");
    text(out, sandbox->template_reference);
    key(out, "mounts");
    if (auto r = mounts(out, sandbox->mounts); !r) return r;
  } else {
    text(out, "host");
  }
  out.push_back('}');
  return {};
}

Result<void> write_target(std::string& out, const Target& target) {
  out.push_back('{');
  key(out, "transport", true);
  if (auto r = write_transport(out, target.transport); !r) return r;
  key(out, "compute");
  if (auto r = write_compute(out, target.compute); !r) return r;
  key(out, "workspace");
  text(out, target.workspace);
  key(out, "command");
  if (target.command) {
    out.push_back('[');
    for (std::size_t i = 0; i < target.command->size(); ++i) {
      if (i > 0) out.push_back(',');
      text(out, (*target.command)[i]);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out.push_back('}');
  return {};
}

Result<std::string> target_to_json(const Target& target) {
  std::string out;
  if (auto r = write_target(out, target); !r) return std::unexpected(std::move(r.error()));
  return out;
}

json::Value transport_to_value(const Transport& transport) {
  json::Object object;
  if (const auto* ssh = std::get_if<SshTransport>(&transport)) {
    object.push_back(member("kind", json::Value::string("ssh")));
    object.push_back(member("host", json::Value::string(ssh->host)));
  } else {
    object.push_back(member("kind", json::Value::string("local")));
  }
  return json::Value(std::move(object));
}

Result<json::Value> build_to_value(const Build& build) {
  if (!utf8::is_valid(build.context) || !utf8::is_valid(build.dockerfile)) {
    return fail(kPathNotUtf8);
  }
  json::Object object;
  object.push_back(member("context", json::Value::string(build.context)));
  object.push_back(member("dockerfile", json::Value::string(build.dockerfile)));
  return json::Value(std::move(object));
}

Result<json::Value> mount_to_value(const Mount& mount) {
  if (!utf8::is_valid(mount.source)) return fail(kPathNotUtf8);
  json::Object object;
  object.push_back(member("source", json::Value::string(mount.source)));
  object.push_back(member("target", json::Value::string(mount.target)));
  object.push_back(member("access", json::Value::string(std::string(access_name(mount.access)))));
  return json::Value(std::move(object));
}

}  // namespace tarvick::settings

namespace tarvick::settings::target {

Result<json::Value> mounts_to_value(const std::vector<Mount>& mounts) {
  json::Array items;
  for (const Mount& mount : mounts) {
    auto value = mount_to_value(mount);
    if (!value) return value;
    items.push_back(std::move(*value));
  }
  return json::Value(std::move(items));
}

}  // namespace tarvick::settings::target
