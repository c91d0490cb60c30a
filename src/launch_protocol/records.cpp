/*
 * Decodes launch records from JSON, fills the bootstrap record and compares protocol versions.
 * Whole payloads go straight to the shared record reader, while the two readers with an output
 * parameter handle single values that need their own rules, and write to that parameter only when
 * they succeed. Failures come back as message texts for the caller to report.
 */
#include "launch_protocol/records.hpp"

#include <fmt/format.h>

#include "common/json/describe.hpp"
#include "common/json/reader.hpp"

namespace tarvick::launch_protocol {

namespace {

constexpr std::string_view kOsStringVariants[] = {"Unix", "Windows"};

}  // namespace

// Accepts an object with the single key "Unix" and an array of byte values:
// {"Unix":[47,116,109,112]} gives "/tmp". The bytes are not checked as UTF-8, so other byte
// strings pass through unchanged.
json::Status read_os_string(json::Value& value, OsString& out) {
  if (value.is(json::Kind::String)) {
    // A variant named bare is a unit variant; both variants hold bytes.
    const std::string_view variant = value.as_string();
    if (variant != "Unix" && variant != "Windows") {
      return std::unexpected(json::unknown_variant(variant, kOsStringVariants));
    }
    return std::unexpected(json::invalid_type("unit variant", "newtype variant"));
  }
  // An empty object or one with two keys is refused here, which makes the front() below valid.
  if (!value.is(json::Kind::Object) || value.as_object().size() != 1) {
    return std::unexpected(json::invalid_type(json::describe(value), "enum OsString"));
  }
  json::Member& member = value.as_object().front();
  const std::string_view variant = member.key.view();
  // Tested before the unknown-variant check, so that this known but unusable variant gets its own
  // message.
  if (variant == "Windows") return std::unexpected(std::string("cannot deserialize Windows OS string on Unix"));
  if (variant != "Unix") return std::unexpected(json::unknown_variant(variant, kOsStringVariants));
  if (!member.value.is(json::Kind::Array)) {
    return std::unexpected(json::invalid_type(json::describe(member.value), "a sequence"));
  }
  std::string bytes;
  for (const json::Value& element : member.value.as_array()) {
    // Separates a wrong type from a wrong value: a string element is refused here, while 256 or a
    // Signed number passes and is refused below as out of range.
    if (!element.is(json::Kind::Unsigned) && !element.is(json::Kind::Signed)) {
      return std::unexpected(json::invalid_type(json::describe(element), "u8"));
    }
    if (!element.is(json::Kind::Unsigned) || element.as_unsigned() > 255) {
      return std::unexpected(json::invalid_value(json::describe(element), "u8"));
    }
    bytes.push_back(static_cast<char>(element.as_unsigned()));
  }
  // Assigned only after the last element was accepted, so a refused array leaves `out` as it was.
  out.bytes = std::move(bytes);
  return {};
}

std::expected<SandboxIdentity, std::string> read_sandbox_identity_value(json::Value& value) {
  return json::read_record<SandboxIdentity>(value);
}

// Null is a valid answer meaning no sandbox and clears `out`; an identity that does not decode
// leaves `out` untouched.
json::Status read_sandbox_identity(json::Value& value, std::optional<SandboxIdentity>& out) {
  if (value.is(json::Kind::Null)) {
    out.reset();
    return {};
  }
  auto identity = read_sandbox_identity_value(value);
  if (!identity) return std::unexpected(std::move(identity.error()));
  out = std::move(*identity);
  return {};
}

bool runs_native_sandbox(bool no_sandbox, settings::target::Provider provider) {
  return !no_sandbox && provider == settings::target::Provider::Native;
}

Bootstrap launch_bootstrap(std::string workspace, json::Object policy, std::vector<std::string> writable_roots,
                           bool no_sandbox, settings::target::Provider provider,
                           std::optional<WorkerEnvironment> environment,
                           const std::optional<std::string>& repository_ledger) {
  Bootstrap bootstrap;
  bootstrap.workspace = std::move(workspace);
  bootstrap.policy = std::move(policy);
  bootstrap.writable_roots = std::move(writable_roots);
  bootstrap.no_sandbox = no_sandbox;
  bootstrap.provider = provider;
  bootstrap.environment = std::move(environment);
  // Only the ledger's length enters the record, not its text: a ledger of 300 bytes gives 300.
  // Without a ledger, or when no native sandbox runs, the field keeps its initial value.
  if (repository_ledger && runs_native_sandbox(no_sandbox, provider)) {
    bootstrap.repository_ledger = repository_ledger->size();
  }
  return bootstrap;
}

std::expected<Bootstrap, std::string> read_bootstrap(std::string_view payload) {
  return json::read_record_text<Bootstrap>(payload);
}

std::expected<Hello, std::string> read_hello(std::string_view payload) {
  return json::read_record_text<Hello>(payload);
}

std::expected<Retired, std::string> read_retired(std::string_view payload) {
  return json::read_record_text<Retired>(payload);
}

Result<void> check_compatible(std::string_view label, std::uint32_t version, std::string_view build) {
  // Both must match exactly, so a peer with the same protocol number but another build text is
  // refused too.
  if (version == kProtocolVersion && build == kProtocolBuild) return {};
  return fail(
      fmt::format("incompatible {} bootstrap: expected protocol {}, Tarvick {}; received protocol {}, Tarvick {}",
                  label, kProtocolVersion, kProtocolBuild, version, build));
}

}  // namespace tarvick::launch_protocol
