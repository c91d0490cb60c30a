// Routines called from R through `.Call`, and the guard around them.

#include <gtest/gtest.h>

#include "r_session.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/parse.hpp"

namespace tarvick::vorrel {
namespace {

using testing::eval_bool;
using testing::eval_double;
using testing::eval_global;
using testing::eval_string;

// The percent sequences must come back untouched, which would fail if the text were passed to R as
// a format string. The condition carries no call, so users see the message alone.
TEST(CallGuard, ABodyErrorBecomesAnRErrorWithExactlyItsText) {
  EXPECT_EQ(eval_string("tryCatch(.Call('vorrel_test_fail', '100% done'), error = conditionMessage)"), "100% done");
  EXPECT_EQ(eval_string("tryCatch(.Call('vorrel_test_fail', '%s %n %d'), error = conditionMessage)"), "%s %n %d");
  EXPECT_TRUE(eval_bool("is.null(tryCatch(.Call('vorrel_test_fail', 'x'), error = conditionCall))"));
}

TEST(CallGuard, InterruptsAreSuspendedInsideAndRestoredAfter) {
  // Starting from both values shows that the guard restores what it found and does not simply
  // clear the flag. The failing routine covers the same on the error path.
  for (Rboolean before : {FALSE, TRUE}) {
    r_api::R_interrupts_suspended() = before;
    EXPECT_TRUE(eval_bool(".Call('vorrel_test_suspended')"));
    EXPECT_EQ(r_api::R_interrupts_suspended(), before);
    eval_global("try(.Call('vorrel_test_fail', 'x'), silent = TRUE)");
    EXPECT_EQ(r_api::R_interrupts_suspended(), before);
    r_api::R_interrupts_suspended() = FALSE;
  }
}

// The routine leaves an interrupt pending and finishes. The handler's value then wins over
// 'returned', so the interrupt was taken before the next expression, and the pending flag is
// cleared by that.
TEST(CallGuard, AnInterruptDuringTheRoutineIsTakenAfterIt) {
  EXPECT_EQ(eval_string("tryCatch({ .Call('vorrel_test_interrupt'); 'returned' }, interrupt = function(c) 'interrupted')"),
            "interrupted");
  EXPECT_EQ(r_api::R_interrupts_pending(), 0);
}

TEST(CallGuard, ARoutineCalledWhileInterruptsAreSuspendedReturnsItsValue) {
  r_api::R_interrupts_suspended() = TRUE;
  EXPECT_EQ(eval_double(".Call('vorrel_test_interrupt')"), 1.0);
  EXPECT_EQ(r_api::R_interrupts_pending(), 1);
  // With interrupts suspended the request stays pending, so it is dropped by hand before the
  // suspension is lifted; otherwise a later check would raise it in unrelated code.
  r_api::R_interrupts_pending() = 0;
  r_api::R_interrupts_suspended() = FALSE;
}

// An event handler run by the interrupt check that collects garbage and
// reuses the freed memory, as a busy event loop might.
int polled_events = 0;
// The call object is protected because evaluating it collects garbage. The vectors allocated
// afterwards are filled with -1 and have as many elements as the routine's result, which makes it
// likely that a freed result is overwritten visibly.
void collect_and_reuse() {
  ++polled_events;
  SEXP gc = r_api::Rf_lang1(r_api::Rf_install("gc"));
  r_api::Rf_protect(gc);
  r_api::Rf_eval(gc, r_api::R_BaseEnv);
  r_api::Rf_unprotect(1);
  for (int i = 0; i < 1000; ++i) {
    SEXP garbage = r_api::Rf_allocVector(REALSXP, 4);
    for (int j = 0; j < 4; ++j) r_api::REAL(garbage)[j] = -1;
  }
}

TEST(CallGuard, TheResultSurvivesGarbageCollectionInTheInterruptCheck) {
  auto saved = r_api::R_PolledEvents();
  r_api::R_PolledEvents() = &collect_and_reuse;
  polled_events = 0;
  const std::string value = eval_string("paste(.Call('vorrel_test_fresh'), collapse = ' ')");
  r_api::R_PolledEvents() = saved;
  // Without this the value check could pass simply because the handler was not run.
  EXPECT_GT(polled_events, 0);
  EXPECT_EQ(value, "1 2 3 4");
}

// The routine takes one argument and gets none. R compares the count with the registered one and
// raises an ordinary error, which try can catch.
TEST(CallGuard, WrongArityIsRejectedByR) {
  EXPECT_TRUE(eval_bool("inherits(try(.Call('ps_obj_size'), silent = TRUE), 'try-error')"));
}

using CallGuardDeathTest = ::testing::Test;

TEST_F(CallGuardDeathTest, AnRErrorEscapingTheBodyEndsTheProcess) {
  // An R error leaves by a long jump, which would skip the destructors of the C++ frames it
  // crosses, so the process ends with a message instead. The death test runs this in a forked
  // child, and the shared session lives on.
  EXPECT_DEATH((void)parse::eval_text(".Call('vorrel_test_escape', 'stop(\"escaped\")')"),
               "Unexpected longjump while `\\.Call\\(\\)`ing back into Tarvick: .*escaped");
}

// Calling by name from R shows that each routine is registered with the right number of arguments,
// which a direct C++ call would not.
TEST(Routines, EveryLibraryRoutineIsCallable) {
  EXPECT_EQ(eval_double(".Call('ps_obj_size', NULL)"), 0.0);
  EXPECT_EQ(eval_string("class(.Call('ps_obj_address', 1))"), "character");
  EXPECT_TRUE(eval_bool(".Call('vorrel_is_valid_symbol', 'a')"));
  for (const char* routine : {"vorrel_log_error", "vorrel_log_warning", "vorrel_log_trace"}) {
    EXPECT_TRUE(eval_bool(std::string("is.null(.Call('") + routine + "', 'message'))")) << routine;
  }
}

}  // namespace
}  // namespace tarvick::vorrel
