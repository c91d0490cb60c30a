/*
 * Finds out which daemon the Docker client would use and pins it down as explicit command-line
 * options. resolve_endpoint asks the client for its current context, and endpoint_from_context
 * reads the host and the TLS options from the answer, using environment variables for the default
 * context and the context's own stored material for others. The resulting record can be written to
 * JSON and read back, and base_command turns it into the start of a `docker` command. Resolution
 * depends on the process environment, so it belongs in the process whose settings should count.
 */
#include "docker/endpoint.hpp"

#include <array>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json/describe.hpp"
#include "common/json/reader.hpp"
#include "common/json/record_value.hpp"
#include "common/utf8.hpp"

namespace tarvick::docker {
namespace {

// Keeps unset and empty apart: nullopt for an unset variable, an empty string for an empty one.
// set_nonempty treats both alike.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_nonempty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

/// `dir` joined with `name` as a path join does: the bare name for an empty
/// directory, one separator otherwise; invalid UTF-8 replaced.
std::string join_text(std::string_view dir, std::string_view name) {
  std::string joined;
  // Adding a separator to an empty directory would turn `ca.pem` into the absolute path `/ca.pem`.
  if (!dir.empty()) {
    joined.assign(dir);
    if (joined.back() != '/') joined += '/';
  }
  joined += name;
  std::string text;
  utf8::decode_lossy(joined, text);
  return text;
}

/// A member looked up through objects only: absent when any level is
/// missing or not an object.
const json::Value* lookup(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &root;
  for (std::string_view key : keys) {
    // Checked at each level before the lookup, so a context of an unexpected shape yields null,
    // which callers handle like a missing member.
    if (!at->is(json::Kind::Object)) return nullptr;
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace

std::string config_dir() {
  if (auto config = env("DOCKER_CONFIG")) return *config;
  // An empty HOME gives the relative `.docker`, the same as no HOME at all.
  if (auto home = env("HOME")) return join_text(*home, ".docker");
  return ".docker";
}

std::vector<std::string> tls_arguments(std::string_view dir) {
  return {"--tlscacert", join_text(dir, "ca.pem"), "--tlscert", join_text(dir, "cert.pem"),
          "--tlskey",    join_text(dir, "key.pem")};
}

tarvick::process::Command base_command(const Endpoint& endpoint) {
  tarvick::process::Command command("docker");
  // These are options of the client itself, not of a subcommand, so they have to come before the
  // words a caller appends.
  command.arg("--host").arg(endpoint.host);
  for (const std::string& item : endpoint.tls) command.arg(item);
  if (endpoint.config) command.arg("--config").arg(*endpoint.config);
  for (const char* name : {"DOCKER_CONTEXT", "DOCKER_HOST", "DOCKER_TLS", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"}) {
    command.env_remove(name);
  }
  return command;
}

Result<Endpoint> endpoint_from_context(std::string_view inspect_output) {
  auto parsed = json::parse(inspect_output);
  if (!parsed) return fail(fmt::format("invalid Docker context response: {}", parsed.error()));
  if (!parsed->is(json::Kind::Array)) {
    return fail(
        fmt::format("invalid Docker context response: {}", json::invalid_type(json::describe(*parsed), "a sequence")));
  }
  const json::Array& contexts = parsed->as_array();
  if (contexts.empty()) return fail("Docker did not select a context");
  // Only the first context is read; further entries in the array are ignored.
  const json::Value& context = contexts.front();

  const json::Value* host = lookup(context, {"Endpoints", "docker", "Host"});
  if (host == nullptr || !host->is(json::Kind::String)) return fail("Docker context has no endpoint");

  Endpoint endpoint;
  endpoint.host = std::string(host->as_string());
  const json::Value* name = lookup(context, {"Name"});
  // The default context takes its TLS settings from the environment. A context with another name,
  // or with none, goes to the other branch, where these variables play no part in TLS.
  if (name != nullptr && name->is(json::Kind::String) && name->as_string() == "default") {
    // The classic variables: their values are not interpreted, "0" counts.
    const char* flag = set_nonempty("DOCKER_TLS_VERIFY") ? "--tlsverify"
                       : set_nonempty("DOCKER_TLS")      ? "--tls"
                                                         : nullptr;
    // With neither variable set to a nonempty text, `tls` stays empty and base_command adds no TLS
    // options. If both are set, DOCKER_TLS_VERIFY wins.
    if (flag != nullptr) {
      endpoint.tls.push_back(flag);
      // Without DOCKER_CERT_PATH the certificates are looked for in the client's configuration
      // directory.
      const std::string dir = env("DOCKER_CERT_PATH").value_or(config_dir());
      for (std::string& item : tls_arguments(dir)) endpoint.tls.push_back(std::move(item));
    }
  } else {
    const json::Value* material = lookup(context, {"TLSMaterial", "docker"});
    // An absent or empty list of material means the context uses no TLS, and SkipTLSVerify is then
    // not looked at.
    if (material != nullptr && material->is(json::Kind::Array) && !material->as_array().empty()) {
      const json::Value* skip = lookup(context, {"Endpoints", "docker", "SkipTLSVerify"});
      // A missing or non-boolean SkipTLSVerify counts as false, so the daemon's certificate is
      // verified unless the context plainly says otherwise.
      const bool skip_verify = skip != nullptr && skip->is(json::Kind::Boolean) && skip->as_bool();
      endpoint.tls.push_back(skip_verify ? "--tls" : "--tlsverify");
      const json::Value* tls_path = lookup(context, {"Storage", "TLSPath"});
      if (tls_path == nullptr || !tls_path->is(json::Kind::String)) return fail("Docker context has no TLS path");
      // The files lie in a `docker` directory below the context's TLS path: `/t/abc` leads to
      // `/t/abc/docker/ca.pem`, and likewise for the certificate and the key.
      for (std::string& item : tls_arguments(join_text(tls_path->as_string(), "docker"))) {
        endpoint.tls.push_back(std::move(item));
      }
    }
  }
  endpoint.config = env("DOCKER_CONFIG");
  return endpoint;
}

Result<Endpoint> resolve_endpoint(const process::CancellationPipe& cancellation) {
  using namespace std::chrono_literals;
  // The server's environment as it is: the client chooses its context.
  tarvick::process::Command command("docker");
  // base_command cannot be used yet, since it needs the endpoint this call is about to find.
  command.arg("context").arg("inspect");
  auto output = process::run_cli(std::move(command), cancellation, std::chrono::steady_clock::now() + 10s,
                                 process::CliOutput::Capture);
  if (!output) return std::unexpected(output.error());
  // Reads the TLS variables only now, after the client has run, so the environment must not change
  // between the two steps.
  return endpoint_from_context(*output);
}

Result<std::string> endpoint_to_json(const Endpoint& endpoint) {
  // The configuration directory comes from the environment as raw bytes, which JSON text may be
  // unable to hold; checking first turns that into an error before anything is written.
  if (auto writable = json::paths_writable(endpoint); !writable) return fail(writable.error());
  return json::record_to_string(endpoint);
}

Result<Endpoint> endpoint_from_json(json::Value value) {
  auto endpoint = json::read_record<Endpoint>(value);
  if (!endpoint) return fail(std::move(endpoint.error()));
  return std::move(*endpoint);
}

}  // namespace tarvick::docker
