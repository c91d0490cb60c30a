// What reading a protocol line costs in memory: every allocation of this test
// program is counted. A line forged by a worker (a sandboxed cell can write
// one) costs no more than a small multiple of its length, whatever shape of
// many small values it has: one copy of a long text, one std::string per
// element of a list of texts, and only the failure's words for a list of
// values where the message has a few fields.

#include <gtest/gtest.h>

#include "counted_allocations.hpp"
#include "repeated_text.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/messages.hpp"

using tarvick::testing_support::allocated_bytes;

namespace tarvick::protocol {
namespace {

using testing_support::repeated;

TEST(ProtocolReadMemory, ALineCostsItsTextNotOneValuePerSmallValue) {
  constexpr std::size_t many = 100000;
  // The words of a failure, whatever the size of the line.
  constexpr std::size_t words = 8192;
  struct Case {
    std::string line;
    bool read;  // whether it is an event
    std::size_t most;  // bytes that reading it may allocate
  } cases[] = {
      {repeated(R"({"kind":"console_output","data":[)", "1", many, "]}"), false, words},
      {repeated(R"(["console_output",)", "1", many, "]"), false, words},
      {repeated(R"({"kind":"console_output",)", R"("a":1)", many, "}"), false, words},
      {repeated("{", R"("a":1)", many, R"(,"kind":"stdout"})"), false, words},
      {repeated(R"({"kind":"resolve_python","request":[[)", "1", many, "]]}"), false, words},
      // A list of texts is read in place, counted in advance.
      {repeated(R"({"kind":"resolve_python","request":{"requirements":{"packages":[)", R"("a")", many, "]}}}"),
       false, many * sizeof(std::string) + words},
      {repeated(R"({"kind":"evaluate","language":{"r":[)", "1", many, "]}}"), false, words},
      // A long text is one copy of itself.
      {R"({"kind":"console_output","data":")" + std::string(2 * many, 'x') + R"("})", true, 2 * many + words},
  };
  for (const Case& c : cases) {
    std::size_t before = allocated_bytes.load();
    bool read = read_relay_event(c.line).has_value();
    std::size_t used = allocated_bytes.load() - before;
    EXPECT_EQ(read, c.read) << c.line.substr(0, 60);
    EXPECT_LE(used, c.most) << "allocated " << used << " bytes for a line of " << c.line.size() << ": "
                            << c.line.substr(0, 60);
  }
}

}  // namespace
}  // namespace tarvick::protocol
