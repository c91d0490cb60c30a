// The Python resolver waits, with the tests playing the relay: the request
// on the wire and every answer's classification, refusals recorded as the
// worker failure and the host's own failures not.

#include <gtest/gtest.h>

#include "sideband_pair.hpp"
#include "worker_core/core_slots.hpp"
#include "worker_core/python_resolver_wait.hpp"

namespace tarvick::worker_core {
namespace {

using testing::send_line;
using testing::take_written;

// One row of the table. `version_wait` picks the call under test, `answer` is the only line the
// relay sends, and the prefix in `expected` keeps a success apart from an error with the same
// text.
struct PythonWaitCase {
  const char* name;
  bool version_wait;
  const char* answer;
  const char* expected;  // "ok:<text>" or "error:<message>"
  // Whether the error must also be left in the worker's failure slot, where take_failure finds it.
  bool recorded;
};

class PythonWaitTest : public ::testing::TestWithParam<PythonWaitCase> {
 protected:
  // The sideband is shared by the whole test process, so bytes or a failure left by an earlier
  // test would break the exact comparisons below.
  void SetUp() override { testing::start_quiet(); }
  // Empties the slot even when the body did not get that far, so no failure leaks into the next
  // test.
  void TearDown() override { take_failure(); }
};

TEST_P(PythonWaitTest, AnswerIsClassified) {
  const PythonWaitCase& c = GetParam();
  // The answer has to be in the pipe before the call. The resolver waits on this same thread, so a
  // line sent after it would never be reached.
  send_line(c.answer);
  Result<std::string> result;
  if (c.version_wait) {
    result = resolve_python_version({{">=3.10"}});
    EXPECT_EQ(take_written(), R"({"kind":"resolve_python_version","request":{"constraints":[">=3.10"]}})"
                              "\n");
  } else {
    python_records::PythonResolveRequest request;
    request.requirements.packages = {"numpy"};
    request.retained_requirements.packages = {"numpy"};
    request.import_resolution = python_records::PythonImportResolution{"PIL", "pillow"};
    result = resolve_python(std::move(request));
    // Compared as text, so field order and the closing newline count too. Reading without blocking
    // is enough here because the request was written before the resolver returned.
    EXPECT_EQ(take_written(),
              R"({"kind":"resolve_python","request":{"requirements":{"packages":["numpy"]},)"
              R"("retained_requirements":{"packages":["numpy"]},)"
              R"("import_resolution":{"module":"PIL","distribution":"pillow"}}})"
              "\n");
  }
  EXPECT_EQ(result ? "ok:" + *result : "error:" + result.error().message(), c.expected);
  auto failure = take_failure();
  EXPECT_EQ(failure.has_value(), c.recorded);
  if (c.recorded) {
    // The slot holds the bare message, so the prefix is added before it is compared.
    EXPECT_EQ("error:" + *failure, c.expected);
  }
}

// Each wait gets a fitting answer, a failure of its own kind, and answers meant for other waits. A
// failure of the wrong kind, as in PythonAnswerToVersion, counts as a wrong answer: its message
// "m" is not passed on. The names become test name suffixes, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, PythonWaitTest,
    ::testing::Values(
        PythonWaitCase{"Resolved", false, R"({"kind":"python_resolved","python":"/env/bin/python"})",
                       "ok:/env/bin/python", false},
        PythonWaitCase{"HostFailure", false, R"({"kind":"python_resolution_failed","message":"no uv"})",
                       "error:no uv", false},
        PythonWaitCase{"VersionAnswerToPython", false, R"({"kind":"python_version_resolved","version":"3.12"})",
                       "error:worker received a Python version response while resolving Python", true},
        PythonWaitCase{"RAnswerToPython", false, R"({"kind":"r_resolved","library":"/lib"})",
                       "error:worker received an R environment response while resolving Python", true},
        PythonWaitCase{"VersionResolved", true, R"({"kind":"python_version_resolved","version":"3.12.1"})",
                       "ok:3.12.1", false},
        PythonWaitCase{"VersionHostFailure", true,
                       R"({"kind":"python_version_resolution_failed","message":"none fits"})", "error:none fits",
                       false},
        PythonWaitCase{"PythonAnswerToVersion", true, R"({"kind":"python_resolution_failed","message":"m"})",
                       "error:worker received a Python environment response while resolving a Python version",
                       true},
        PythonWaitCase{"RAnswerToVersion", true,
                       R"({"kind":"r_resolution_failed","failure":"host","message":"m"})",
                       "error:worker received an R environment response while resolving a Python version", true}),
    [](const auto& test_info) { return test_info.param.name; });

}  // namespace
}  // namespace tarvick::worker_core
