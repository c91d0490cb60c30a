/*
 * Checks that a Docker owner request survives the trip through its wire form and that bad input is
 * refused with exact messages. A sample request is encoded to a frame, the four bytes before the
 * JSON are cut off, and the rest is compared as text and decoded again. Other tests edit that JSON
 * before decoding, or put a bad path in the request before encoding. No state is shared, as each
 * test builds its own sample.
 */
#include "docker_target/resolve.hpp"
#include "owner_contract/request.hpp"
#include "target_kind/kinds.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvick::owner_contract {
namespace {

using Request = owner_contract::Request<docker_target::Captured>;

Result<std::string> request_frame(const Request& request) { return encode_request_frame(request); }

// The label supplies the word "Docker" in the refusal messages, so changing it changes the text
// expected below.
Result<Request> decode_request(std::string_view payload) {
  return owner_contract::decode_request<docker_target::Captured>(payload, target_kind::kDocker.label);
}

Request sample() {
  settings::target::Docker docker;
  docker.image = "base:tag";
  docker.mounts = {settings::target::Mount{"/stage", "/opt/tarvick", settings::target::MountAccess::ReadOnly}};
  settings::target::Target target;
  target.compute = docker;
  target.workspace = "/work";
  target.command = std::vector<std::string>{"/opt/tarvick/bin/tarvick"};
  Request request;
  request.session =
      docker_target::Captured{target, docker::Endpoint{"unix:///d.sock", {}, std::nullopt}, "sha256:abc", std::nullopt};
  request.name = "tarvick-00ff";
  request.bootstrap.workspace = "/work";
  return request;
}

TEST(DockerOwnerRequest, FrameCarriesTheCapturedTargetAndReadsBack) {
  auto frame = request_frame(sample());
  ASSERT_TRUE(frame) << frame.error().message();
  const std::string payload = frame->substr(4);
  EXPECT_TRUE(payload.starts_with(R"({"session":{"target":{"transport":{"kind":"local"},"compute":{"kind":"docker",)"))
      << payload;
  EXPECT_NE(payload.find(R"("endpoint":{"host":"unix:///d.sock","tls":[],"config":null},"image":"sha256:abc",)"
                         R"("digest":null},"name":"tarvick-00ff","probe":false,"bootstrap":{)"),
            std::string::npos)
      << payload;
  auto back = decode_request(payload);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->session, sample().session);
  EXPECT_EQ(back->name, "tarvick-00ff");
  EXPECT_FALSE(back->probe);
}

TEST(DockerOwnerRequest, CapturedSkipsUndeclaredKeysWhileTheRequestRefusesThem) {
  auto frame = request_frame(sample());
  ASSERT_TRUE(frame);
  std::string payload = frame->substr(4);
  std::string extended = payload;
  // Matching on the value as well as the key avoids the target's own image entry, "base:tag", and
  // places the unknown key in the captured record.
  extended.insert(extended.find(R"("image":"sha256:abc")"), R"("later":{"x":1},)");
  auto read = decode_request(extended);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->session, sample().session);

  std::string refused = payload;
  // Placed before the closing brace, the key belongs to the request itself, where unknown fields
  // are refused.
  refused.insert(refused.size() - 1, R"(,"later":1)");
  auto refusal = decode_request(refused);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().message(),
            "invalid Docker owner request: unknown field `later`, expected one of `session`, `name`, `probe`, "
            "`bootstrap`");
}

TEST(DockerOwnerRequest, ConfigurationDirectoryThatIsNotUtf8CannotBeSent) {
  Request request = sample();
  // A lone ff byte is not valid UTF-8, so the encoder must fail before there is any frame.
  request.session.endpoint.config = std::string("/cfg\xff");
  auto frame = request_frame(request);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tarvick::owner_contract
