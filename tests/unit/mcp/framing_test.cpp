// One line of input as a message: what is a message, what is passed over
// and what is answered as an invalid request; and the order of revisions.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mcp/message.hpp"
#include "mcp/protocol.hpp"

namespace tarvick::mcp {
namespace {

using Kind = ParsedLine::Kind;

// Checks how parse_line sorts one line of input and how messages are written back. Lines takes
// small lines through the kinds Session, Skip and Invalid; ValueLimit adds Refused, the outcome of
// a request whose payload holds more values than kMaxMessageValues, and compares what
// write_message makes of the parsed message. The later tests cover the written form of responses
// and errors, request ids as numbers and strings, the comparison of protocol revisions, and the
// required _meta fields of a request.
struct LineCase {
  std::string line;
  Kind kind;
};

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, Classified) { EXPECT_EQ(parse_line(GetParam().line).kind, GetParam().kind) << GetParam().line; }

// A method outside MCP is kept when it has an id and passed over when it has none, while
// `notifications/vendor` is passed over even with an id. `ping` without an id is invalid, and so
// is a wrong version whatever the method. Known methods have their parameters checked too:
// tools/call needs a name and takes no array as arguments, but `vendor/custom` may carry an array
// as its parameters.
INSTANTIATE_TEST_SUITE_P(
    Table, Lines,
    ::testing::Values(
        LineCase{R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::Session},
        LineCase{R"({"jsonrpc":"2.0","id":"a","method":"vendor/custom","params":[1]})", Kind::Session},
        LineCase{R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Session},
        LineCase{R"({"jsonrpc":"2.0","id":3,"result":{}})", Kind::Session},
        LineCase{R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"m"}})", Kind::Session},
        // Passed over: not JSON, not UTF-8, notifications of no MCP method.
        LineCase{"{", Kind::Skip},
        LineCase{"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}", Kind::Skip},
        LineCase{R"({"jsonrpc":"2.0","method":"vendor/notice"})", Kind::Skip},
        LineCase{R"({"method":"vendor/notice","id":1,"jsonrpc":"1.0"})", Kind::Invalid},
        LineCase{R"({"jsonrpc":"2.0","id":1,"method":"notifications/vendor"})", Kind::Skip},
        // Valid JSON that is no message.
        LineCase{R"({"jsonrpc":"2.0","id":1})", Kind::Invalid},
        LineCase{R"([1,2])", Kind::Invalid},
        LineCase{R"({"id":1,"method":"ping"})", Kind::Invalid},
        LineCase{R"({"jsonrpc":"2.0","method":"ping"})", Kind::Invalid},
        LineCase{R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Kind::Invalid},
        LineCase{R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":1})", Kind::Invalid},
        LineCase{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})", Kind::Invalid},
        LineCase{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send","arguments":[]}})",
                 Kind::Invalid},
        LineCase{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x"}})",
                 Kind::Invalid}));

/// An array holding `count` values in all, itself included.
std::string values(std::size_t count) {
  std::string out = "[";
  // Starts at 1 because the array is itself a value: a count of 1 gives `[]` and 3 gives `[1,1]`.
  // A count of 0 would also give `[]`, so callers must ask for at least 1.
  for (std::size_t i = 1; i < count; ++i) out += i == 1 ? "1" : ",1";
  return out + "]";
}

struct LimitCase {
  std::string name;
  std::string line;
  Kind kind;
};

class ValueLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ValueLimit, Classified) {
  const LimitCase& c = GetParam();
  ParsedLine parsed = parse_line(c.line);
  // This has to stop the test on a mismatch: the branches below follow the parsed kind, and two of
  // them dereference the message.
  ASSERT_EQ(parsed.kind, c.kind) << c.name;
  if (parsed.kind == Kind::Session) {
    // Built whole: the message writes back as the line it was read from.
    EXPECT_EQ(write_message(*parsed.message), c.line) << c.name;
  } else if (parsed.kind == Kind::Refused) {
    // The error carries the id of the request, so every refused line in the table uses id 7. The
    // limit stands in this text as digits and has to change along with kMaxMessageValues.
    EXPECT_EQ(write_message(*parsed.message),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,)"
              R"("message":"request parameters hold more than 16384 JSON values"}})")
        << c.name;
  } else {
    EXPECT_FALSE(parsed.message.has_value()) << c.name;
  }
}

// The payload (parameters, result or error object) at the limit, its
// object counting one value: `{"x":[...]}` with an array of limit - 1.
const std::string kAt = R"({"x":)" + values(kMaxMessageValues - 1) + "}";
// The object and an array of 16384 make 16385 values, one over the limit. The member name `x` is
// not counted.
const std::string kOver = R"({"x":)" + values(kMaxMessageValues) + "}";

// The limit covers the whole payload, not one array in it. In `error at` the object, the code and
// the message are three values, which leaves limit - 3 for the data array; one more tips it over.
// `send over` holds the parameters object, the name, the arguments object and an array of 16384,
// which makes 16387.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueLimit,
    ::testing::Values(
        LimitCase{"request at", R"({"jsonrpc":"2.0","id":7,"method":"ping","params":)" + kAt + "}", Kind::Session},
        LimitCase{"request over", R"({"jsonrpc":"2.0","id":7,"method":"ping","params":)" + kOver + "}", Kind::Refused},
        LimitCase{"send over",
                  R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"send","arguments":{"r":)" +
                      values(kMaxMessageValues) + "}}}",
                  Kind::Refused},
        LimitCase{"unknown method over", R"({"jsonrpc":"2.0","id":7,"method":"vendor/x","params":)" + kOver + "}",
                  Kind::Refused},
        // What is no valid message stays so, however many values it holds.
        LimitCase{"extra member over",
                  R"({"jsonrpc":"2.0","id":7,"method":"ping","params":)" + kOver + R"(,"x":1})", Kind::Invalid},
        LimitCase{"fractional id over", R"({"jsonrpc":"2.0","id":7.5,"method":"ping","params":)" + kOver + "}",
                  Kind::Invalid},
        LimitCase{"params no object over", R"({"jsonrpc":"2.0","id":7,"method":"ping","params":)" + values(20000) + "}",
                  Kind::Invalid},
        LimitCase{"id over", R"({"jsonrpc":"2.0","id":)" + values(20000) + R"(,"method":"ping"})", Kind::Invalid},
        LimitCase{"top level array", values(20000), Kind::Invalid},
        LimitCase{"vendor notification over", R"({"jsonrpc":"2.0","method":"vendor/x","params":)" + kOver + "}",
                  Kind::Skip},
        // Notifications and responses are passed over: nothing is answered to
        // them, and nothing the server does with them needs their payload.
        LimitCase{"notification at", R"({"jsonrpc":"2.0","method":"notifications/progress","params":)" + kAt + "}",
                  Kind::Session},
        LimitCase{"notification over",
                  R"({"jsonrpc":"2.0","method":"notifications/progress","params":)" + kOver + "}", Kind::Skip},
        LimitCase{"response at", R"({"jsonrpc":"2.0","id":3,"result":)" + kAt + "}", Kind::Session},
        LimitCase{"response over", R"({"jsonrpc":"2.0","id":3,"result":)" + kOver + "}", Kind::Skip},
        LimitCase{"error at",
                  R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m","data":)" +
                      values(kMaxMessageValues - 3) + "}}",
                  Kind::Session},
        LimitCase{"error over",
                  R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m","data":)" +
                      values(kMaxMessageValues - 2) + "}}",
                  Kind::Skip},
        // Long texts are few values.
        LimitCase{"long text", R"({"jsonrpc":"2.0","id":7,"method":"vendor/x","params":{"t":")" +
                                   std::string(1 << 20, 'x') + R"("}})",
                  Kind::Session}),
    [](const ::testing::TestParamInfo<LimitCase>& row) {
      // GoogleTest takes letters, digits and underscores in a test name, so `request at` becomes
      // `request_at`. The names must still differ from each other after this change.
      std::string name = row.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(Messages, WrittenCompactlyInEnvelopeOrder) {
  EXPECT_EQ(write_message(Response{RequestId(7), json::Value(json::Object{})}),
            R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // The id member is left out altogether here, not written as null.
  EXPECT_EQ(write_message(invalid_request_error()),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})");
  EXPECT_EQ(write_message(ErrorResponse{RequestId("x"), error(code::kMethodNotFound, "m")}),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"m"}})");
}

TEST(Messages, RequestIdsKeepTheirKind) {
  auto parsed = parse_line(R"({"jsonrpc":"2.0","id":-9,"method":"ping"})");
  ASSERT_EQ(parsed.kind, Kind::Session);
  EXPECT_EQ(std::get<Request>(*parsed.message).id, RequestId(-9));
  // The quotes in the displayed form keep the string id 9 apart from the number 9, which is a
  // different id.
  EXPECT_EQ(RequestId("9").display(), "\"9\"");
  EXPECT_FALSE(RequestId("9") == RequestId(9));
}

TEST(ProtocolVersions, NewestRevisionComparison) {
  // The results fit a comparison of the plain text, in which a longer text sorts after its own
  // prefix: `2026-07-28x` passes, while `2026-07-2` in the list below does not. The form of the
  // date is not checked.
  for (const char* yes : {"2026-07-28", "2027-01-01", "2026-07-28x", "2026-07-29"}) {
    EXPECT_TRUE(supports_protocol_2026_07_28(std::string_view(yes))) << yes;
  }
  for (const char* no : {"2025-11-25", "2026-07-2", "", "2026-07-27"}) {
    EXPECT_FALSE(supports_protocol_2026_07_28(std::string_view(no))) << no;
  }
  EXPECT_FALSE(supports_protocol_2026_07_28(std::nullopt));
}

TEST(ProtocolVersions, MetaFieldsListedInOrder) {
  // Works for lines that parse to a request, since the message is dereferenced and read as a
  // Request. It is returned by value because the parsed line is gone once the call ends.
  auto request = [](const std::string& line) { return std::get<Request>(*parse_line(line).message); };
  EXPECT_EQ(missing_meta_fields(request(R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})")),
            (std::vector<std::string_view>{kMetaVersionKey, kMetaCapabilitiesKey}));
  // The capabilities are present but malformed, as `roots` is `true`; a malformed field is listed
  // just like a missing one.
  EXPECT_EQ(missing_meta_fields(request(
                R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{)"
                R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                R"("io.modelcontextprotocol/clientCapabilities":{"roots":true}}}})")),
            (std::vector<std::string_view>{kMetaCapabilitiesKey}));
  // An empty capabilities object is enough, and the version may be a text that is no revision,
  // such as `x`.
  EXPECT_TRUE(missing_meta_fields(request(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{)"
                                          R"("io.modelcontextprotocol/protocolVersion":"x",)"
                                          R"("io.modelcontextprotocol/clientCapabilities":{}}}})"))
                  .empty());
  EXPECT_EQ(meta_fields_error({kMetaVersionKey, kMetaCapabilitiesKey}).message,
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
            "io.modelcontextprotocol/clientCapabilities");
}

}  // namespace
}  // namespace tarvick::mcp
