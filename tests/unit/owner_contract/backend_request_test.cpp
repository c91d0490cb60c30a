// The owner request of each backend: its captured record in the frame the
// server writes, read back by the owner of that kind.
#include <string>

#include <gtest/gtest.h>

#include "owner_requests.hpp"

namespace tarvick::owner_contract {
namespace {

using DockerRequest = Request<docker_target::Captured>;
using SandboxRequest = Request<docker_sandbox::Captured>;

// Builds a new request on each call, so a test can change its copy and still compare with a fresh
// sample. The target names the image by tag, while the captured record holds "sha256:abc". The
// probe flag is left at its default, which the frame shows as false.
DockerRequest docker_sample() {
  settings::target::Docker docker;
  docker.image = "base:tag";
  docker.mounts = {settings::target::Mount{"/stage", "/opt/tarvick", settings::target::MountAccess::ReadOnly}};
  settings::target::Target target;
  target.compute = docker;
  target.workspace = "/work";
  target.command = std::vector<std::string>{"/opt/tarvick/bin/tarvick"};
  DockerRequest request;
  request.session =
      docker_target::Captured{target, docker::Endpoint{"unix:///d.sock", {}, std::nullopt}, "sha256:abc", std::nullopt};
  request.name = "tarvick-00ff";
  request.bootstrap.workspace = "/work";
  return request;
}

TEST(DockerOwnerRequest, FrameCarriesTheCapturedTargetAndReadsBack) {
  auto frame = encode_request_frame(docker_sample());
  ASSERT_TRUE(frame) << frame.error().message();
  // The JSON starts after the frame's first four bytes.
  const std::string payload = frame->substr(4);
  EXPECT_TRUE(payload.starts_with(R"({"session":{"target":{"transport":{"kind":"local"},"compute":{"kind":"docker",)"))
      << payload;
  // This text pins the order of the keys and shows that an absent optional is written as null
  // rather than left out.
  EXPECT_NE(payload.find(R"("endpoint":{"host":"unix:///d.sock","tls":[],"config":null},"image":"sha256:abc",)"
                         R"("digest":null},"name":"tarvick-00ff","probe":false,"bootstrap":{)"),
            std::string::npos)
      << payload;
  auto back = testing_support::decode_owner_request<docker_target::Captured>(payload);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->session, docker_sample().session);
  EXPECT_EQ(back->name, "tarvick-00ff");
  EXPECT_FALSE(back->probe);
}

// The two levels differ in strictness: an extra key inside the session is skipped and the session
// still compares equal, but the same key beside the session is an error.
TEST(DockerOwnerRequest, CapturedSkipsUndeclaredKeysWhileTheRequestRefusesThem) {
  auto frame = encode_request_frame(docker_sample());
  ASSERT_TRUE(frame);
  std::string payload = frame->substr(4);
  std::string extended = payload;
  // The search includes the value because the target has an image key too, with "base:tag"; this
  // way the new key lands in the captured record and not in the target.
  extended.insert(extended.find(R"("image":"sha256:abc")"), R"("later":{"x":1},)");
  auto read = testing_support::decode_owner_request<docker_target::Captured>(extended);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->session, docker_sample().session);

  std::string refused = payload;
  // Inserting before the final brace puts the key at the top level of the request.
  refused.insert(refused.size() - 1, R"(,"later":1)");
  auto refusal = testing_support::decode_owner_request<docker_target::Captured>(refused);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().message(),
            "invalid Docker owner request: unknown field `later`, expected one of `session`, `name`, `probe`, "
            "`bootstrap`");
}

// The byte ff cannot occur in UTF-8. Encoding reports an error instead of sending an altered path,
// so no frame is produced.
TEST(DockerOwnerRequest, ConfigurationDirectoryThatIsNotUtf8CannotBeSent) {
  DockerRequest request = docker_sample();
  request.session.endpoint.config = std::string("/cfg\xff");
  auto frame = encode_request_frame(request);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "path contains invalid UTF-8 characters");
}

// Unlike the Docker sample, this one sets the probe flag and a provider, so the round trip covers
// both values of the flag. The mount has the same path on both sides, and that path is also the
// workspace.
SandboxRequest sandbox_sample() {
  settings::target::DockerSandbox compute;
  compute.template_reference = "reg/repo@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  compute.mounts = {settings::target::Mount{"/srv/stage", "/srv/stage", settings::target::MountAccess::ReadOnly}};
  settings::target::Target target;
  target.compute = compute;
  target.workspace = "/srv/stage";
  target.command = std::vector<std::string>{"/srv/stage/bin/tarvick"};
  SandboxRequest request;
  request.session = docker_sandbox::Captured{target, "sbx version: v0.42.1 build-1"};
  request.name = "tarvick-00ff";
  request.probe = true;
  request.bootstrap.workspace = "/srv/stage";
  request.bootstrap.provider = settings::target::Provider::Compute;
  return request;
}

TEST(SandboxOwnerRequest, FrameCarriesTheCapturedTargetAndReadsBack) {
  auto frame = encode_request_frame(sandbox_sample());
  ASSERT_TRUE(frame) << frame.error().message();
  const std::string payload = frame->substr(4);
  EXPECT_TRUE(
      payload.starts_with(R"({"session":{"target":{"transport":{"kind":"local"},"compute":{"kind":"docker_sandbox",)"))
      << payload;
  // The version string closes the session object, and its spaces must come through unchanged.
  EXPECT_NE(payload.find(R"("version":"sbx version: v0.42.1 build-1"},"name":"tarvick-00ff","probe":true,)"
                         R"("bootstrap":{)"),
            std::string::npos)
      << payload;
  auto back = testing_support::decode_owner_request<docker_sandbox::Captured>(payload);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing whole sessions covers the nested target and its mount as well as the version.
  EXPECT_EQ(back->session, sandbox_sample().session);
  EXPECT_EQ(back->name, "tarvick-00ff");
  EXPECT_TRUE(back->probe);
  EXPECT_EQ(back->bootstrap.provider, settings::target::Provider::Compute);
}

// Both owner kinds refuse the same things, so the kind's name in the message is what tells a
// reader which owner spoke.
TEST(SandboxOwnerRequest, RefusalsNameTheDockerSandboxOwner) {
  auto frame = encode_request_frame(sandbox_sample());
  ASSERT_TRUE(frame);
  std::string payload = frame->substr(4);
  std::string refused = payload;
  refused.insert(refused.size() - 1, R"(,"later":1)");
  auto refusal = testing_support::decode_owner_request<docker_sandbox::Captured>(refused);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().message(),
            "invalid Docker Sandbox owner request: unknown field `later`, expected one of `session`, `name`, `probe`, "
            "`bootstrap`");
  // This payload lacks both the session and the bootstrap, yet the message names just the session:
  // one missing field is reported, not a list.
  auto missing = testing_support::decode_owner_request<docker_sandbox::Captured>(R"({"name":"n","probe":false})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid Docker Sandbox owner request: missing field `session`");
}

// The bad path sits in a mount, deep inside the target, and must stop the encoding with the same
// message as a bad path in the Docker endpoint.
TEST(SandboxOwnerRequest, SourceThatIsNotUtf8CannotBeSent) {
  SandboxRequest request = sandbox_sample();
  std::get<settings::target::DockerSandbox>(request.session.target.compute).mounts[0].source = "/srv/\xff";
  auto frame = encode_request_frame(request);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tarvick::owner_contract
