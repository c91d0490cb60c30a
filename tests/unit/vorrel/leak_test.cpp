// Failing evaluations, many times over: nothing stays kept and memory stays flat.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "r_session.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/parse.hpp"

namespace tarvick::vorrel {
namespace {

// Resident set size in kB, from /proc.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Leaks, RepeatedFailuresLeaveNothingBehind) {
  auto expressions = parse::parse_exprs("stop('boom'); .Call('vorrel_test_fail', 'failed'); gc()");
  ASSERT_TRUE(expressions);
  SEXP failing_eval = r_api::VECTOR_ELT(expressions->sexp(), 0);
  SEXP failing_call = r_api::VECTOR_ELT(expressions->sexp(), 1);
  SEXP collect = r_api::VECTOR_ELT(expressions->sexp(), 2);
  SEXP global = exec::standard_envs().global;
  const std::size_t kept_before = object::precious_count();
  EXPECT_EQ(kept_before, 1u) << "only the parsed expressions are kept";

  auto round = [&](int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_FALSE(exec::safe_eval(failing_eval, global));
      EXPECT_FALSE(exec::safe_eval(failing_call, global));
    }
    (void)exec::safe_eval(collect, global);
  };
  round(1000);  // let R's heap and caches reach their working size
  const long before = resident_kb();
  round(10000);
  const long after = resident_kb();
  EXPECT_EQ(object::precious_count(), kept_before);
  *expressions = RValueHandle();
  EXPECT_EQ(object::precious_count(), 0u);
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer holds freed memory in quarantine, so only the plain
  // build can tell growth from a leak.)
  EXPECT_LT(after - before, 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
#else
  (void)before;
  (void)after;
#endif
}

}  // namespace
}  // namespace tarvick::vorrel
