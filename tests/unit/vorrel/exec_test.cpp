// The guards: R errors and jumps become error values, nested guards keep
// to themselves, and R stays usable afterwards.

#include <gtest/gtest.h>

#include "r_session.hpp"
#include "vorrel/call.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/modules.hpp"
#include "vorrel/parse.hpp"

namespace tarvick::vorrel {
namespace {

using testing::eval_global;

// The first expression of `code`, kept.
RValueHandle expression(std::string_view code) {
  // The parsed expressions sit in an R vector that is kept only as long as this handle. The first
  // element therefore gets protection of its own before the function returns.
  auto expressions = parse::parse_exprs(code);
  // The code passed in has to parse and hold at least one expression, because element 0 is read
  // next.
  EXPECT_TRUE(expressions);
  return object::protect(r_api::VECTOR_ELT(expressions->sexp(), 0));
}

Expected<RValueHandle> safe_eval_text(std::string_view code) {
  // The evaluation receives a bare SEXP, so this handle has to stay in scope until it is over.
  RValueHandle expr = expression(code);
  return exec::safe_eval(expr.sexp(), exec::standard_envs().global);
}

// The error must hold EvaluationFailed. The result refers to data owned by the error and can be
// used only while that error exists.
const error::EvaluationFailure& failure_of(const error::Error& error) {
  return *error.as<error::EvaluationFailed>().failure;
}

TEST(SafeEval, ReturnsTheValue) {
  auto value = safe_eval_text("1 + 2");
  ASSERT_TRUE(value);
  EXPECT_EQ(r_api::REAL_ELT(value->sexp(), 0), 3.0);
}

struct FailureCase {
  const char* code;
  const char* message;
  // The deparsed call expected in the failure. When R's condition names no call, the evaluated
  // expression takes its place, so each case here has one.
  const char* call;
};

TEST(SafeEval, TurnsRErrorsIntoEvaluationFailed) {
  eval_global("vorrel_test_f <- function() stop('in f'); vorrel_test_g <- function() stop('bare', call. = FALSE)");
  const FailureCase cases[] = {
      {"stop(\"boom\")", "boom", "stop(\"boom\")"},                      // no call: the expression
      {"vorrel_test_f()", "in f", "vorrel_test_f()"},                    // the condition's call
      {"vorrel_test_g()", "bare", "vorrel_test_g()"},                    // signalled without call
      {"vorrel_undefined_variable", "object 'vorrel_undefined_variable' not found", "vorrel_undefined_variable"},
      {"vorrel_undefined_function()", "could not find function \"vorrel_undefined_function\"",
       "vorrel_undefined_function()"},
  };
  for (const auto& c : cases) {
    auto value = safe_eval_text(c.code);
    ASSERT_FALSE(value) << c.code;
    ASSERT_TRUE(value.error().is<error::EvaluationFailed>()) << value.error().text();
    const auto& failure = failure_of(value.error());
    EXPECT_EQ(failure.message, c.message) << c.code;
    EXPECT_EQ(failure.call, std::optional<std::string>(c.call)) << c.code;
    EXPECT_TRUE(failure.backtrace.has_value());
    // Only the beginning is compared, as the backtrace sections follow the message in the full
    // text.
    EXPECT_EQ(value.error().text().rfind(std::string("Error evaluating '") + c.call + "': " + c.message, 0), 0u)
        << value.error().text();
  }
}

TEST(SafeEval, CarriesTheConditionClassAndRBacktrace) {
  eval_global("vorrel_test_outer <- function() vorrel_test_inner(); vorrel_test_inner <- function() stop('deep')");
  auto value = safe_eval_text("vorrel_test_outer()");
  ASSERT_FALSE(value);
  const auto& failure = failure_of(value.error());
  ASSERT_TRUE(failure.class_);
  // R lists classes from the most specific to the most general, and that order is kept.
  EXPECT_EQ(*failure.class_, (std::vector<std::string>{"simpleError", "error", "condition"}));
  // The error arises in the inner function, so finding the outer call shows that the trace reaches
  // beyond the frame that failed.
  EXPECT_NE(failure.trace.find("vorrel_test_outer()"), std::string::npos) << failure.trace;
}

TEST(TopLevelExec, PassesValuesAndErrorsThrough) {
  // A callable that returns a plain int has its value wrapped in an Expected.
  auto value = exec::top_level_exec([] { return 42; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  // A callable that already returns an Expected is not wrapped a second time: its error comes out
  // directly as the guard's error.
  auto error = exec::top_level_exec([]() -> Expected<int> { return std::unexpected(error::Error(error::MissingValue{})); });
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().is<error::MissingValue>());
}

TEST(TopLevelExec, AnInterruptBecomesUnexpectedLongjump) {
  // An interrupt leaves R's error buffer as it was: give it a known text, so
  // what an earlier test left there (a stack overflow's, which the message
  // would introduce differently) does not decide the expectation.
  ASSERT_TRUE(safe_eval_text("try(stop('before the interrupt'), silent = TRUE)"));
  ASSERT_NE(exec::read_error_buffer().find("before the interrupt"), std::string::npos) << exec::read_error_buffer();
  // Setting the pending flag makes the next check act as if the user had interrupted. R jumps out
  // of R_CheckUserInterrupt, so the return is not reached, and the callable holds no object whose
  // destructor the jump would skip.
  auto interrupted = exec::top_level_exec([] {
    r_api::R_interrupts_pending() = 1;
    r_api::R_CheckUserInterrupt();
    return 1;
  });
  ASSERT_FALSE(interrupted);
  ASSERT_TRUE(interrupted.error().is<error::UnexpectedLongjump>());
  const std::string& message = interrupted.error().as<error::UnexpectedLongjump>().message;
  // The fixed words and the buffer's text are joined without a separator. Both sides read the same
  // buffer, so its exact wording does not matter.
  EXPECT_EQ(message, "Unexpected longjump" + exec::read_error_buffer());
  // A flag left at 1 would interrupt the next piece of R code that checks it, such as the
  // evaluation below.
  EXPECT_EQ(r_api::R_interrupts_pending(), 0);
  EXPECT_TRUE(safe_eval_text("1"));
}

TEST(TopLevelExec, NotesAStackOverflowInTheMessage) {
  // A request for 2^40 bytes, 1 TiB, exceeds any usual stack limit, so R raises its stack error
  // without the stack really being used up.
  auto jumped = exec::top_level_exec([] { r_api::R_CheckStack2(std::size_t{1} << 40); });
  ASSERT_FALSE(jumped);
  const std::string& message = jumped.error().as<error::UnexpectedLongjump>().message;
  // When the error buffer speaks of the stack limit, the message introduces it as the likely cause
  // instead of simply appending it.
  EXPECT_EQ(message.rfind("Unexpected longjump\nLikely caused by:\n", 0), 0u) << message;
  EXPECT_NE(message.find("is too close to the limit"), std::string::npos);
  EXPECT_TRUE(exec::check_stack());  // puts R's limit back
}

TEST(Guards, NestedGuardsKeepTheirOwnOutcome) {
  RValueHandle failing = expression("stop('inner')");
  SEXP inner_expression = failing.sexp();
  std::string inner_text;
  // The callable captures only plain pointers. A jump by R does not run C++ destructors, so
  // captured strings or handles would be at risk in code that may jump.
  std::string* inner = &inner_text;
  auto outer = exec::try_catch([inner_expression, inner] {
    auto nested = exec::safe_eval(inner_expression, r_api::R_GlobalEnv);
    // The nested error is gone when the callable returns, so its message is copied to a string
    // that outlives the outer guard.
    if (!nested) *inner = nested.error().as<error::EvaluationFailed>().failure->message;
    return 7;
  });
  ASSERT_TRUE(outer) << outer.error().text();
  // The inner failure was turned into a value before the outer guard could see it, so the outer
  // callable goes on and returns its 7.
  EXPECT_EQ(*outer, 7);
  EXPECT_EQ(inner_text, "inner");

  bool nested_ok = false;
  bool* nested_result = &nested_ok;
  auto outer_fails = exec::try_catch([nested_result] {
    {
      // Owning values live only in this block, which ends before R may jump.
      auto nested = exec::top_level_exec([] { return 1; });
      *nested_result = nested.has_value();
    }
    // Here R jumps while only the outer guard is active. The nested guard has finished by then and
    // must have put the outer one's state back for this error to arrive in the right place.
    return r_api::Rf_eval(r_api::Rf_lang2(r_api::Rf_install("stop"), r_api::Rf_mkString("outer")), r_api::R_GlobalEnv);
  });
  ASSERT_FALSE(outer_fails);
  EXPECT_EQ(failure_of(outer_fails.error()).message, "outer");
  EXPECT_TRUE(nested_ok);
}

// Replaces the vorrel environment's try_catch_handler for one test.
class BrokenHandler : public ::testing::Test {
 protected:
  void replace(const char* definition) {
    SEXP env = modules::vorrel_environment();
    SEXP symbol = r_api::Rf_install("try_catch_handler");
    // The present handler is saved before anything can fail, since TearDown writes it back even if
    // the assertion below ends this function early. TearDown does so unconditionally, so each test
    // of this fixture has to call replace.
    saved_ = object::protect(r_api::Rf_findVarInFrame(env, symbol));
    auto replacement = parse::parse_eval(definition, env);
    ASSERT_TRUE(replacement);
    // From here on the environment itself keeps the new function reachable, so the local handle
    // may go.
    r_api::Rf_defineVar(symbol, replacement->sexp(), env);
  }
  void TearDown() override {
    r_api::Rf_defineVar(r_api::Rf_install("try_catch_handler"), saved_.sexp(), modules::vorrel_environment());
  }
  RValueHandle saved_;
};

TEST_F(BrokenHandler, AnUnreadableResultIsAnInternalError) {
  // The first element of the handler's result is the message. An NA there cannot be converted to a
  // string, and that conversion error is what the internal error reports.
  replace("function(cnd) list(NA_character_, NULL, NULL, '')");
  auto value = safe_eval_text("stop('x')");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "Internal error in `try_catch()`: Missing value");
}

TEST_F(BrokenHandler, AnErrorInsideTheHandlerIsUnexpectedLongjump) {
  // A handler that fails has no result to hand back, so the outcome can only be described as a
  // jump, not as an evaluation failure with message and call.
  replace("function(cnd) stop('handler broke')");
  auto value = safe_eval_text("stop('x')");
  ASSERT_FALSE(value);
  ASSERT_TRUE(value.error().is<error::UnexpectedLongjump>()) << value.error().text();
  EXPECT_EQ(value.error().as<error::UnexpectedLongjump>().message.rfind("Unexpected longjump", 0), 0u);
}

TEST(CheckStack, HugeRequestIsStackOverflowAndRStaysUsable) {
  EXPECT_TRUE(exec::check_stack());
  EXPECT_TRUE(exec::check_stack(1024));
  // The same request of 2^40 bytes as in the test of the bare R function, but check_stack turns
  // the jump into its own kind of error.
  auto overflow = exec::check_stack(std::size_t{1} << 40);
  ASSERT_FALSE(overflow);
  EXPECT_TRUE(overflow.error().is<error::StackOverflow>());
  EXPECT_EQ(overflow.error().text(), "C stack usage too close to the limit");
  // R's wording, which includes the figures, is kept in the message field, while the text above
  // stays the same for every overflow.
  EXPECT_NE(overflow.error().as<error::StackOverflow>().message.find("too close to the limit"), std::string::npos);

  // Evaluating code after the overflow shows that R's stack limit is back in place. The numbers 1
  // to 10 add up to 55, and R sums integers to an integer, hence INTEGER_ELT.
  auto after = safe_eval_text("sum(1:10)");
  ASSERT_TRUE(after);
  EXPECT_EQ(r_api::INTEGER_ELT(after->sexp(), 0), 55);
  EXPECT_TRUE(exec::check_stack());
}

}  // namespace
}  // namespace tarvick::vorrel
