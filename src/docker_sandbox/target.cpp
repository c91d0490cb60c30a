/*
 * Runs `sbx version` to accept or refuse the installed CLI, and pairs the target with the version
 * text it printed. That pair is later rendered as a JSON description of the target, so the version
 * shown there is the one found at the check, not a new query.
 */
#include "docker_sandbox/target.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/process/command.hpp"
#include "common/internal_failure.hpp"
#include "common/utf8.hpp"
#include "settings/target/write.hpp"

namespace tarvick::docker_sandbox {
namespace {

constexpr std::chrono::seconds kVersionDeadline{10};

// The target must hold Docker Sandbox compute settings; another kind ends in an internal failure,
// not an error the caller can handle.
const settings::target::DockerSandbox& sandbox_compute(const settings::target::Target& target) {
  const auto* compute = std::get_if<settings::target::DockerSandbox>(&target.compute);
  if (compute == nullptr) internal_failure("entered unreachable code");
  return *compute;
}

}  // namespace

Result<Captured> check_sbx_version(settings::target::Target target, const process::CancellationPipe& cancellation) {
  tarvick::process::Command command("sbx");
  command.arg("version");
  auto output = process::run_cli(std::move(command), cancellation, std::chrono::steady_clock::now() + kVersionDeadline,
                                 process::CliOutput::CaptureStdout);
  // A command that could not deliver its output, for example one past the 10 s deadline, is
  // reported with the runner's text first and the installation advice after it.
  if (!output) {
    return fail(fmt::format(
        "{}; install standalone sbx {} and complete Docker login and policy setup before starting Tarvick; see "
        "docs/DOCKER_SANDBOX.md",
        output.error().message(), kSupportedRelease));
  }
  // Checked before the text is used, because it goes into an error message or into the JSON
  // description.
  if (!utf8::is_valid(*output)) return fail("stream did not contain valid UTF-8");
  std::string trimmed(utf8::trim_white_space(*output));
  // The prefix is compared with the untrimmed output, so white space before it is refused; the
  // trimmed copy serves only the message and the stored version.
  if (!output->starts_with(kVersionPrefix)) {
    return fail(fmt::format("Docker Sandbox requires supported sbx {}; received {}", kSupportedRelease, trimmed));
  }
  return Captured{std::move(target), std::move(trimmed)};
}

Result<json::Value> describe_target(const Captured& captured) {
  const settings::target::DockerSandbox& compute = sandbox_compute(captured.target);
  // Converted first because it is the one step here whose error is passed on; after it the members
  // are only assembled.
  auto mounts = settings::target::mounts_to_value(compute.mounts);
  if (!mounts) return std::unexpected(mounts.error());
  json::Object described;
  described.push_back(
      {json::String::owned("kind"), json::Value::string(std::string(settings::target::DockerSandbox::kind))});
  described.push_back({json::String::owned("template"), json::Value::string(compute.template_reference)});
  // The template is pinned by its digest, so the reference is its identity.
  described.push_back({json::String::owned("template_identity"), json::Value::string(compute.template_reference)});
  described.push_back({json::String::owned("mounts"), std::move(*mounts)});
  described.push_back({json::String::owned("cli_version"), json::Value::string(captured.version)});

  json::Object description;
  description.push_back(
      {json::String::owned("transport"), settings::target::transport_to_value(captured.target.transport)});
  description.push_back({json::String::owned("workspace"), json::Value::string(captured.target.workspace)});
  description.push_back({json::String::owned("compute"), json::Value(std::move(described))});
  return json::Value(std::move(description));
}

}  // namespace tarvick::docker_sandbox
