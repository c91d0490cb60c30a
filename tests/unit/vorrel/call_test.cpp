// Building and evaluating calls of R functions.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "r_session.hpp"
#include "vorrel/call.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/utils.hpp"

namespace tarvick::vorrel {
namespace {

using testing::eval_global;

// Turns RFunction descriptions into R calls and checks the calls' text, their pairlist structure
// and the outcome of evaluating them. A test adds arguments to a function, then either inspects
// the unevaluated call from build_call or runs it in one step with call_function, which gives a
// kept value or an error. R helper functions and variables are created beforehand in the global
// environment by eval_global, where the evaluated calls find them. A failed conversion to text is
// recorded as a test failure and yields an empty string, so the remaining checks still run.
std::string deparse(SEXP object) {
  auto text = utils::format_collapse(object, "\n");
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

struct ReferenceCase {
  std::optional<std::string_view> package;
  bool internal;
  const char* expected;
};

TEST(NewFunction, BuildsTheFunctionReference) {
  const ReferenceCase cases[] = {
      {"base", false, "base::stop()"},
      {"base", true, "base:::stop()"},
      {std::nullopt, false, "stop()"},
      {"", false, "stop()"},  // an empty package is no package
  };
  for (const auto& c : cases) {
    RFunction function = exec::new_function(c.package, "stop", c.internal);
    // The expectation is computed from the case: for the package "" has_value() is true but
    // empty() is too, so the function must count as unqualified, just like the one with nullopt.
    EXPECT_EQ(function.qualified(), c.package.has_value() && !c.package->empty());
    RValueHandle call = exec::build_call(function);
    EXPECT_EQ(deparse(call.sexp()), c.expected);
  }
  RFunction qualified = exec::new_function("base", "stop");
  // The head of a call is its function position. For a qualified function that head is itself a
  // call, `::`(base, stop), so its first three elements are the operator, the package and the
  // name.
  SEXP reference = r_api::CAR(exec::build_call(qualified).sexp());
  // R keeps one symbol object per name, so comparing pointers with the result of Rf_install is a
  // full comparison.
  EXPECT_EQ(r_api::CAR(reference), r_api::Rf_install("::"));
  EXPECT_EQ(r_api::CADR(reference), r_api::Rf_install("base"));
  EXPECT_EQ(r_api::CADDR(reference), r_api::Rf_install("stop"));
}

TEST(BuildCall, KeepsArgumentOrderAndNames) {
  RFunction function = exec::new_function(std::nullopt, "list");
  function.add_i32("", 1);
  function.add_f64("b", 2.5);
  ASSERT_TRUE(function.add_text("c", "three"));
  RValueHandle call = exec::build_call(function);
  SEXP first = r_api::CDR(call.sexp());
  // An empty argument name has to leave the cell without a tag; a tag made from "" would be a
  // different object from R_NilValue.
  EXPECT_EQ(r_api::TAG(first), r_api::R_NilValue);
  EXPECT_EQ(r_api::TAG(r_api::CDR(first)), r_api::Rf_install("b"));
  EXPECT_EQ(deparse(call.sexp()), "list(1L, b = 2.5, c = \"three\")");
}

TEST(CallFunction, EvaluatesAFreshCallEachTime) {
  // The function changes its counter with `<<-`, whose value is the number assigned, so the result
  // of a call shows how many evaluations took place.
  eval_global("vorrel_test_counter <- 0; vorrel_test_count <- function(by) vorrel_test_counter <<- vorrel_test_counter + by");
  RFunction count = exec::new_function(std::nullopt, "vorrel_test_count");
  count.add_f64("by", 2);
  ASSERT_TRUE(exec::call_function(count));
  auto second = exec::call_function(count);
  ASSERT_TRUE(second);
  // Starting from 0, the two evaluations give 2 and then 4. A result of 2 here would mean that the
  // first outcome had been reused.
  EXPECT_EQ(r_api::REAL_ELT(second->sexp(), 0), 4.0);
}

TEST(CallFunction, ReportsRErrors) {
  RFunction missing = exec::new_function(std::nullopt, "vorrel_no_such_function");
  auto result = exec::call_function(missing);
  ASSERT_FALSE(result);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // rest of R's message, with the function name in quotes, is left open.
  EXPECT_EQ(result.error().text().rfind("Error evaluating 'vorrel_no_such_function()': could not find function", 0),
            0u)
      << result.error().text();

  RFunction stop = exec::new_function("base", "stop");
  ASSERT_TRUE(stop.add_text("", "from native"));
  auto stopped = exec::call_function(stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().as<error::EvaluationFailed>().failure->message, "from native");
}

TEST(QuoteArg, PassesSymbolsAndCallsUnevaluated) {
  eval_global("vorrel_test_x <- 'the value'");
  RFunction identity = exec::new_function("base", "identity");
  identity.add("", exec::quote_arg(r_api::Rf_install("vorrel_test_x")));
  auto symbol = exec::call_function(identity);
  ASSERT_TRUE(symbol);
  // Unquoted, the symbol would be looked up as a variable and identity would return the string
  // 'the value'. Getting a symbol back shows that the argument was not evaluated.
  EXPECT_EQ(r_api::TYPEOF(symbol->sexp()), SYMSXP);

  // A number evaluates to itself, so quote_arg has to hand it over as the plain double and not
  // wrapped in a quoting call.
  RValueHandle one = exec::quote_arg(r_api::Rf_ScalarReal(1));
  EXPECT_EQ(r_api::TYPEOF(one.sexp()), REALSXP);
  RFunction identity_of_one = exec::new_function("base", "identity");
  identity_of_one.add("", std::move(one));
  auto value = exec::call_function(identity_of_one);
  ASSERT_TRUE(value);
  EXPECT_EQ(r_api::REAL_ELT(value->sexp(), 0), 1.0);
}

TEST(AddText, RefusesTextsOf2GiBAndMore) {
  // 2^31 is 2147483648, one more than the largest int, and R stores the length of a single string
  // as an int.
  const std::size_t size = std::size_t{1} << 31;
  // Anonymous pages that are not reserved give 2 GiB of readable zero bytes without that much
  // memory being set aside.
  void* range = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(range, MAP_FAILED);
  RFunction function = exec::new_function(std::nullopt, "nchar");
  // The result is stored first so that the mapping is released before the assertions, which may
  // leave the test early. Nothing may read the string view after that.
  auto added = function.add_text("", std::string_view(static_cast<const char*>(range), size));
  ::munmap(range, size);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is<error::ValueOutOfRange>());
  // A refused text must not leave a half-added argument behind; the function stays as it was
  // before the call.
  EXPECT_TRUE(function.arguments().empty());
}

}  // namespace
}  // namespace tarvick::vorrel
