// What reading one MCP line costs in memory: every allocation of this test
// program is counted. A line is checked and classified before anything of it
// is built, so a long line of small values that is no message, or a payload
// over the value limit, costs only the words of its answer; a payload within
// the limit costs a few MiB at most, and a long text one copy of itself.

#include <gtest/gtest.h>

#include "counted_allocations.hpp"
#include "repeated_text.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "mcp/message.hpp"

using tarvick::testing_support::allocated_bytes;

namespace tarvick::mcp {
namespace {

using testing_support::repeated;

TEST(FramingMemory, ALineCostsAtMostItsTextAndAFewMiB) {
  constexpr std::size_t many = 100000;
  constexpr std::size_t words = 8192;
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":[)";
  struct Case {
    std::string line;
    ParsedLine::Kind kind;
    std::size_t most;  // bytes that reading it may allocate
  } cases[] = {
      {repeated(request, "1", many, "]}}"), ParsedLine::Kind::Refused, words},
      {repeated(request, R"({"a":1})", many, "]}}"), ParsedLine::Kind::Refused, words},
      {repeated("[", "1", many, "]"), ParsedLine::Kind::Invalid, words},
      {repeated(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"x":[)", "1", many, "]}}"),
       ParsedLine::Kind::Skip, words},
      {repeated(R"({"jsonrpc":"2.0","id":1,"result":[)", "1", many, "]}"), ParsedLine::Kind::Skip, words},
      {repeated(R"({"jsonrpc":"2.0","id":1,"extra":0,"method":"ping","params":[)", "1", many, "]}"),
       ParsedLine::Kind::Invalid, words},
      // Within the limit, the payload is built.
      {repeated(request, "1", kMaxMessageValues - 2, "]}}"), ParsedLine::Kind::Session, 4u << 20},
      {repeated(request, R"({"a":1})", kMaxMessageValues / 2 - 1, "]}}"), ParsedLine::Kind::Session, 4u << 20},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" + std::string(4 * many, 'x') + R"("}})",
       ParsedLine::Kind::Session, 4 * many + words},
  };
  for (const Case& c : cases) {
    std::size_t before = allocated_bytes.load();
    ParsedLine parsed = parse_line(c.line);
    std::size_t used = allocated_bytes.load() - before;
    EXPECT_EQ(parsed.kind, c.kind) << c.line.substr(0, 70);
    EXPECT_LE(used, c.most) << "allocated " << used << " bytes for a line of " << c.line.size() << ": "
                            << c.line.substr(0, 70);
  }
}

}  // namespace
}  // namespace tarvick::mcp
