/*
 * Checks that a captured Docker target survives a trip through JSON text and that the reader
 * accepts and refuses the right shapes. One test writes a filled value, parses the text and
 * compares the result with the original. The other feeds handwritten text to the same reader and
 * compares values or exact error messages. The tests share no state: each builds its own input.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "docker_target/resolve.hpp"

namespace tarvick::docker_target {
namespace {

// Mounts, pull policy, workspace and command all get non-empty values, so one dropped by the
// writer or the reader would make the equality check fail.
Captured sample() {
  settings::target::Docker docker;
  docker.image = "base:tag";
  docker.pull = settings::target::PullPolicy::Never;
  docker.mounts = {settings::target::Mount{"/stage", "/opt/tarvick", settings::target::MountAccess::ReadOnly}};
  settings::target::Target target;
  target.compute = docker;
  target.workspace = "/work";
  target.command = std::vector<std::string>{"/opt/tarvick/bin/tarvick"};
  return Captured{target, docker::Endpoint{"unix:///d.sock", {}, "/cfg"}, "sha256:abc", "base@sha256:1"};
}

TEST(DockerCaptured, WrittenAndReadBackIsEqual) {
  for (auto digest : {std::optional<std::string>("base@sha256:1"), std::optional<std::string>()}) {
    Captured captured = sample();
    captured.digest = digest;
    auto text = captured_to_json(captured);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_TRUE(text->starts_with(R"({"target":{"transport":{"kind":"local"},"compute":{"kind":"docker",)")) << *text;
    // An absent digest is written as an explicit null, not left out.
    EXPECT_TRUE(text->ends_with(digest ? R"("image":"sha256:abc","digest":"base@sha256:1"})"
                                       : R"("image":"sha256:abc","digest":null})"))
        << *text;
    auto back = captured_from_json(*json::parse(*text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, captured);
  }
}

TEST(DockerCaptured, ReadingRules) {
  const std::string endpoint = R"({"host":"h","tls":[]})";
  struct Case {
    std::string json;
    const char* error;  // empty: accepted
  };
  // The fields may come as an object or, as in the second row, as an array in the order target,
  // endpoint, image. An unknown outer field is skipped, while one inside the target is an error.
  const Case cases[] = {
      {R"({"target":{},"endpoint":)" + endpoint + R"(,"image":"sha256:x","extra":[1]})", ""},
      {R"([{},)" + endpoint + R"(,"sha256:x"])", ""},
      {R"({"endpoint":)" + endpoint + R"(,"image":"sha256:x"})", "missing field `target`"},
      {R"({"target":{},"image":"sha256:x"})", "missing field `endpoint`"},
      {R"({"target":{},"endpoint":)" + endpoint + R"(})", "missing field `image`"},
      {R"({"target":{},"endpoint":)" + endpoint + R"(,"image":"a","image":"b"})", "duplicate field `image`"},
      {R"({"target":{"bogus":1},"endpoint":)" + endpoint + R"(,"image":"sha256:x"})",
       "unknown field `bogus`, expected one of `transport`, `compute`, `workspace`, `command`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = captured_from_json(*json::parse(c.json));
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->image, "sha256:x");
      EXPECT_EQ(read->target, settings::target::Target{});
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvick::docker_target
