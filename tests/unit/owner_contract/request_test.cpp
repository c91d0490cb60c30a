/*
 * Checks the wire form of an owner request: four length bytes, most significant first, followed by
 * a JSON payload. encode_request_frame produces the whole frame, while decode_request takes the
 * payload alone, so the round trip cuts off the length before reading back. The session part comes
 * from two small record types that list their own JSON fields, and sample() supplies the filled
 * request that the round trip and the size test start from. Failures are compared by their text,
 * so rewording a message breaks these tests.
 */
#include "owner_contract/request.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tarvick::owner_contract {
namespace {

// A backend's captured record of the smallest kind: the request is generic
// over it, so what holds here holds for every backend.
struct Session {
  static constexpr std::string_view record_name = "Session";
  std::string target;
  static constexpr auto fields() { return std::tuple{json::field("target", &Session::target)}; }
};

// Differs from Session only in using path_field, which refuses text that is not UTF-8 when the
// request is written.
struct PathSession {
  static constexpr std::string_view record_name = "PathSession";
  std::string root;
  static constexpr auto fields() { return std::tuple{json::path_field("root", &PathSession::root)}; }
};

Request<Session> sample() {
  Request<Session> request;
  request.session.target = "t";
  request.name = "tarvick-0123";
  request.probe = true;
  request.bootstrap.workspace = "/work";
  request.bootstrap.writable_roots = {"/work"};
  return request;
}

// Needs at least four bytes in the frame. Each char goes through unsigned char first, because a
// signed char of 0x80 or more would otherwise sign-extend and spoil the higher bits. Bytes 00 10
// 00 00 give 0x00100000, which is 1048576.
std::uint32_t frame_length(const std::string& frame) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(frame[3]));
}

TEST(OwnerRequest, FrameHoldsTheFieldsInOrderAndReadsBack) {
  auto frame = encode_request_frame(sample());
  ASSERT_TRUE(frame) << frame.error().message();
  const std::string payload = frame->substr(4);
  EXPECT_EQ(frame_length(*frame), payload.size());
  // The sample never sets the provider or environment, yet both are written, with their defaults.
  EXPECT_EQ(payload, R"({"session":{"target":"t"},"name":"tarvick-0123","probe":true,"bootstrap":{"version":4,)"
                     R"("build":"0.0.4","workspace":"/work","policy":{},"writable_roots":["/work"],"no_sandbox":false,)"
                     R"("provider":"native","environment":null}})");
  auto back = decode_request<Session>(payload, "Docker");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->session.target, "t");
  EXPECT_EQ(back->name, "tarvick-0123");
  EXPECT_TRUE(back->probe);
  EXPECT_EQ(back->bootstrap.workspace, "/work");
  EXPECT_EQ(back->bootstrap.writable_roots, std::vector<std::string>{"/work"});
}

TEST(OwnerRequest, ReadingRules) {
  // Leaves out provider and environment, which the accepted rows show to be optional. no_sandbox
  // is true here because the default is false, so the later check proves that the value was read.
  const std::string bootstrap =
      R"({"version":4,"build":"0.0.4","workspace":"/w","policy":{},"writable_roots":[],"no_sandbox":true})";
  struct Case {
    std::string json;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"session":{"target":"t"},"name":"n","probe":false,"bootstrap":)" + bootstrap + "}", ""},
      {R"({"bootstrap":)" + bootstrap + R"(,"probe":false,"name":"n","session":{"target":"t"}})", ""},
      {R"([{"target":"t"},"n",false,)" + bootstrap + "]", ""},
      {R"({"session":{"target":"t"},"name":"n","probe":false,"bootstrap":)" + bootstrap + R"(,"extra":1})",
       "invalid Docker owner request: unknown field `extra`, expected one of `session`, `name`, `probe`, "
       "`bootstrap`"},
      {R"({"session":{"target":"t"},"probe":false,"bootstrap":)" + bootstrap + "}",
       "invalid Docker owner request: missing field `name`"},
      {R"({"session":{"target":"t"},"name":"n","name":"m","probe":false,"bootstrap":)" + bootstrap + "}",
       "invalid Docker owner request: duplicate field `name`"},
      {R"({"session":{"target":"t"},"name":"n","probe":"yes","bootstrap":)" + bootstrap + "}",
       "invalid Docker owner request: invalid type: string \"yes\", expected a boolean"},
      {"[1,2", "invalid Docker owner request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = decode_request<Session>(c.json, "Docker");
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->name, "n");
      EXPECT_TRUE(read->bootstrap.no_sandbox);
    } else {
      ASSERT_FALSE(read);
      // Only the start is compared, which lets the row with broken JSON check the prefix without
      // fixing the parser's own words.
      EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
    }
  }
}

TEST(OwnerRequest, FrameOfExactlyOneMebibyteIsTheLargest) {
  Request<Session> request = sample();
  request.name.clear();
  auto base = encode_request_frame(request);
  ASSERT_TRUE(base);
  const std::size_t base_json = base->size() - 4;
  // An x needs no escaping, so each one adds exactly one byte to the JSON measured with an empty
  // name. The payload therefore lands on 1048576 bytes; the four length bytes do not count towards
  // the limit.
  request.name.assign(1048576 - base_json, 'x');
  auto largest = encode_request_frame(request);
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(frame_length(*largest), 1048576u);
  EXPECT_EQ(largest->size(), 4u + 1048576u);

  request.name.push_back('x');
  auto over = encode_request_frame(request);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "target bootstrap exceeds 1 MiB");
}

TEST(OwnerRequest, PathThatIsNotUtf8CannotBeWritten) {
  Request<PathSession> request;
  // The byte 0xff cannot occur anywhere in UTF-8.
  request.session.root = "/r\xff";
  auto frame = encode_request_frame(request);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tarvick::owner_contract
