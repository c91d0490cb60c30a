/*
 * Checks the wire form of a Docker Sandbox owner request in both directions. Each test takes a
 * fresh sample, encodes it and drops the four bytes ahead of the JSON; the payload is then
 * compared, decoded, or edited so that decoding must fail. Refusals are compared word for word, so
 * a change to the field names, their order or the kind's label shows up here.
 */
#include "docker_sandbox/target.hpp"
#include "owner_contract/request.hpp"
#include "target_kind/kinds.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvick::owner_contract {
namespace {

using Request = owner_contract::Request<docker_sandbox::Captured>;

Result<std::string> request_frame(const Request& request) { return encode_request_frame(request); }

// Decoding needs both the captured type, which fixes the session's layout, and the label, which
// goes into the error text.
Result<Request> decode_request(std::string_view payload) {
  return owner_contract::decode_request<docker_sandbox::Captured>(payload, target_kind::kDockerSandbox.label);
}

// The probe flag and the provider are set explicitly, so the round trip has values to bring back
// for both.
Request sample() {
  settings::target::DockerSandbox compute;
  compute.template_reference = "reg/repo@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  compute.mounts = {settings::target::Mount{"/srv/stage", "/srv/stage", settings::target::MountAccess::ReadOnly}};
  settings::target::Target target;
  target.compute = compute;
  target.workspace = "/srv/stage";
  target.command = std::vector<std::string>{"/srv/stage/bin/tarvick"};
  Request request;
  request.session = docker_sandbox::Captured{target, "sbx version: v0.42.1 build-1"};
  request.name = "tarvick-00ff";
  request.probe = true;
  request.bootstrap.workspace = "/srv/stage";
  request.bootstrap.provider = settings::target::Provider::Compute;
  return request;
}

TEST(SandboxOwnerRequest, FrameCarriesTheCapturedTargetAndReadsBack) {
  auto frame = request_frame(sample());
  ASSERT_TRUE(frame) << frame.error().message();
  const std::string payload = frame->substr(4);
  EXPECT_TRUE(
      payload.starts_with(R"({"session":{"target":{"transport":{"kind":"local"},"compute":{"kind":"docker_sandbox",)"))
      << payload;
  EXPECT_NE(payload.find(R"("version":"sbx version: v0.42.1 build-1"},"name":"tarvick-00ff","probe":true,)"
                         R"("bootstrap":{)"),
            std::string::npos)
      << payload;
  auto back = decode_request(payload);
  ASSERT_TRUE(back) << back.error().message();
  // Equality of the sessions covers the template reference, the mount and the version in one
  // check.
  EXPECT_EQ(back->session, sample().session);
  EXPECT_EQ(back->name, "tarvick-00ff");
  EXPECT_TRUE(back->probe);
  EXPECT_EQ(back->bootstrap.provider, settings::target::Provider::Compute);
}

TEST(SandboxOwnerRequest, RefusalsNameTheDockerSandboxOwner) {
  auto frame = request_frame(sample());
  ASSERT_TRUE(frame);
  std::string payload = frame->substr(4);
  std::string refused = payload;
  refused.insert(refused.size() - 1, R"(,"later":1)");
  auto refusal = decode_request(refused);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().message(),
            "invalid Docker Sandbox owner request: unknown field `later`, expected one of `session`, `name`, `probe`, "
            "`bootstrap`");
  // The session is reported although the bootstrap is missing as well; a single missing field is
  // named.
  auto missing = decode_request(R"({"name":"n","probe":false})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid Docker Sandbox owner request: missing field `session`");
}

TEST(SandboxOwnerRequest, SourceThatIsNotUtf8CannotBeSent) {
  Request request = sample();
  // The get must name the alternative that the sample stored; asking for another would throw.
  std::get<settings::target::DockerSandbox>(request.session.target.compute).mounts[0].source = "/srv/\xff";
  auto frame = request_frame(request);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tarvick::owner_contract
