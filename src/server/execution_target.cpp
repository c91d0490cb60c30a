/*
 * Builds the prose that tells a client where evaluated code runs and what it may touch. The
 * sandbox settings are first reduced to a filesystem mode and a network mode, which select phrases
 * that nest: the network phrase goes into the filesystem sentence, and that into the first
 * paragraph. The container kind and the no-sandbox flag can replace that paragraph with text that
 * ignores the settings. With a runtime, a second paragraph names the target and adds text on
 * packages and files. Unfamiliar modes lead to vaguer wording, not to an error.
 */
#include "server/execution_target.hpp"

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::server {
namespace {

using json::Kind;
using json::Value;

// Linear search that returns the first match, so with duplicate keys the earlier one wins. The
// pointer refers into `object` and is null when the key is absent.
const Value* member(const json::Object& object, std::string_view key) {
  for (const json::Member& m : object) {
    if (m.key.view() == key) return &m.value;
  }
  return nullptr;
}

std::optional<std::string_view> text_of(const Value* value) {
  if (value == nullptr || !value->is(Kind::String)) return std::nullopt;
  return value->as_string();
}

/// The mode of the settings' "filesystem" or "network" object: its "kind"
/// text, or the one member name of a "kind" object whose value is null; an
/// absent object under a profile (`extends` text) is "restricted".
std::optional<std::string> kind_of(const json::Object& settings, std::string_view key) {
  const Value* section = member(settings, key);
  if (section == nullptr) {
    // With `extends` text, both modes come out as "restricted" when their sections are missing,
    // which lets the profile sentences be chosen from settings that hold nothing but `extends`.
    if (text_of(member(settings, "extends"))) return "restricted";
    return std::nullopt;
  }
  const Value* kind = section->find("kind");
  if (kind == nullptr) return std::nullopt;
  if (kind->is(Kind::String)) return std::string(kind->as_string());
  // `{"kind": {"restricted": null}}` reads as "restricted"; a second member or a non-null value
  // leaves the mode unknown instead.
  if (kind->is(Kind::Object) && kind->as_object().size() == 1 && kind->as_object()[0].value.is(Kind::Null)) {
    return std::string(kind->as_object()[0].key.view());
  }
  return std::nullopt;
}

std::string network_phrase(const json::Object& settings, const std::optional<std::string>& fs,
                           const std::optional<std::string>& net) {
  const Value* proxy = member(settings, "proxy");
  // The proxy is tested before the modes, so it decides the phrase even when the network is
  // "restricted" or "enabled"; an explicit null counts as no proxy.
  if (proxy != nullptr && !proxy->is(Kind::Null)) {
    return "can access the network subject to the launcher's proxy settings";
  }
  // An empty optional compares unequal to text, so a missing mode counts as unknown. With fs
  // "external-sandbox" and net "enabled" the phrase is the one about the launcher's sandbox
  // settings, not direct access.
  bool fs_known = fs == "restricted" || fs == "unrestricted";
  if (fs_known && net == "restricted") return "cannot directly access the network";
  if (fs_known && net == "enabled") return "can directly access the network";
  return "has network access governed by the launcher's sandbox settings";
}

std::string filesystem_sentence(const json::Object& settings, const std::optional<std::string>& fs,
                                std::string_view files, std::string_view network) {
  if (fs == "unrestricted") return fmt::format("has unrestricted filesystem access and {}", network);
  // Catches a missing mode as well as an unfamiliar one. Past this point the mode is "restricted",
  // so `extends` has no effect on the two wordings above.
  if (fs != "restricted") {
    return fmt::format("has filesystem access governed by the launcher's sandbox settings and {}", network);
  }
  std::optional<std::string_view> extends = text_of(member(settings, "extends"));
  if (extends == ":workspace") {
    return fmt::format(
        "uses the native \":workspace\" profile: it can edit files beneath the fixed launch workspace, write in the "
        "worker's private temporary directory and to explicitly allowed paths, and {}. The workspace's .git, "
        ".agents, .codex, and .claude paths are readable and protected from writes by default. Explicit native rules "
        "can override these defaults or restrict reads",
        network);
  }
  if (extends == ":read-only") {
    return fmt::format(
        "uses the native \":read-only\" profile: it can read {} subject to configured read restrictions, write in "
        "the worker's private temporary directory and to explicitly allowed paths, and {}",
        files, network);
  }
  return fmt::format(
      "can read {}, {}, and can write in the worker's private temporary directory and to paths explicitly allowed by "
      "the launcher",
      files, network);
}

constexpr std::string_view kMicroVm =
    "Evaluated code runs inside a Tarvick-owned Docker Sandbox microVM, enforced by Docker Sandboxes and its current "
    "inherited machine/organization policy and host integrations. Both relay and worker run in the VM. Native "
    "filesystem, network, proxy, and metadata defaults do not apply. Writable shares can expose .git, .agents, and "
    "controller records. Provider rules can change during the session. --no-sandbox retains the microVM and cannot "
    "bypass Docker policy.";

constexpr std::string_view kContainerWithoutSandbox =
    "Evaluated code runs inside an owned Docker container without an inner native sandbox. Docker bind access, "
    "namespaces, bridge networking, and container retirement still apply.";

// A format string whose two placeholders are filled in order: what is captured, then where the
// discarded files lived, as in "image" and "container". A literal brace added here must be
// doubled.
constexpr std::string_view kImageTemplate =
    "Each generation uses the captured immutable {} identity. Use preinstalled R, Python, and SQL packages; dynamic "
    "package preparation is disabled even if ir or uv is installed. Records, output spools, and returned images are "
    "written by the controller beneath .agents/tarvick/sessions/; declared shares can expose them to the worker. "
    "Restart discards files stored only in the {} and preserves shared files. Quarto exports default to "
    "non-executing and require a deliberately recreated target environment.";

// Appended straight after `kImageTemplate`, which ends without a space, hence the leading one.
constexpr std::string_view kBridgeNetworking =
    " Docker uses ordinary bridge networking. Without a proxy, external-sandbox delegates filesystem and network "
    "enforcement to Docker: native filesystem entries and network: restricted add no restrictions in that mode.";

constexpr std::string_view kRemoteDependencies =
    "Dependency capability is discovered there. When available, managed defaults and requested R, Python, and DuckDB "
    "dependencies are prepared outside the worker sandbox with the remote account's trusted setup permissions; bare "
    "runtimes require preinstalled packages. Records and returned images are saved locally beneath "
    ".agents/tarvick/sessions/. Files created by code remain remote. The source-only Quarto export does not "
    "reproduce the remote filesystem.";

}  // namespace

std::string describe_execution_target(const json::Object& settings, bool no_sandbox,
                                      const std::optional<json::Object>& runtime) {
  // The target's kind by its compute setting; a host compute (SSH) reads as
  // no container kind here, as does a worker without a target.
  std::optional<target_kind::Id> container;
  bool compute_provider = false;
  if (runtime) {
    Value description(*runtime);
    if (const Value* c = description.find("compute")) {
      // An unmatched kind leaves `container` empty, so the text says "host files" and ends with
      // the remote dependency paragraph. `c` points into the local `description`, so only the id
      // leaves this block.
      const target_kind::TargetKind* kind = target_kind::find_by_compute_kind(text_of(c->find("kind")).value_or(""));
      if (kind != nullptr && kind->id != target_kind::Id::Ssh) container = kind->id;
    }
    compute_provider = text_of(member(*runtime, "provider")) == "compute";
  }
  const bool docker = container == target_kind::Id::Docker;
  const bool docker_sandbox = container == target_kind::Id::DockerSandbox;
  std::string_view files = docker_sandbox ? "VM files" : docker ? "container files" : "host files";
  std::optional<std::string> fs = kind_of(settings, "filesystem");
  std::optional<std::string> net = kind_of(settings, "network");

  std::string out;
  // Tested before `no_sandbox` because that flag does not change the microVM text. A Docker target
  // with the flag unset goes on to the last branch, where the sandbox settings still shape the
  // sentence.
  if (docker_sandbox && compute_provider) {
    out = kMicroVm;
  } else if (docker && no_sandbox) {
    out = kContainerWithoutSandbox;
  } else if (no_sandbox) {
    out = fmt::format(
        "Evaluated code runs without a sandbox, with {} permissions, including filesystem and network access. "
        "Dependency resolution, when available, may execute installation or build code; use only trusted "
        "dependencies.",
        runtime ? "the remote account's" : "the server's");
  } else {
    out = fmt::format(
        "Evaluated code {}. Dependency resolution, when available, runs outside the sandbox and may execute "
        "installation or build code; use only trusted dependencies.",
        filesystem_sentence(settings, fs, files, network_phrase(settings, fs, net)));
  }
  if (!runtime) return out;

  out += fmt::format("\n\nExecution target: {}. ", json::to_string(Value(*runtime)));
  if (docker) {
    // `fmt::runtime` skips the compile-time check, so a template with more placeholders than the
    // two arguments would throw here instead of failing the build.
    out += fmt::format(fmt::runtime(kImageTemplate), "image", "container");
    out += kBridgeNetworking;
  } else if (docker_sandbox) {
    out += fmt::format(fmt::runtime(kImageTemplate), "template", "VM");
  } else {
    out += kRemoteDependencies;
  }
  return out;
}

}  // namespace tarvick::server
