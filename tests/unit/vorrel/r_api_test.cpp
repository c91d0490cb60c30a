// The binding table: look-ups, constants copied after R's set-up, live
// globals, and the fallbacks of the entry points newer R releases add.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "r_api/r_api.hpp"
#include "r_session.hpp"
#include "vorrel/object.hpp"

namespace tarvick::vorrel {
namespace {

using testing::eval_bool;
using testing::eval_global;
using testing::r_library;

TEST(RApiGetSymbol, FindsExportedSymbolsAndReportsMissingOnes) {
  auto found = r_api::get_symbol(r_library(), "Rf_eval");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, ::dlsym(r_library(), "Rf_eval"));

  // glibc reports a missing symbol as a linker error naming it.
  auto missing = r_api::get_symbol(r_library(), "tarvick_no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("tarvick_no_such_symbol"), std::string::npos);

  // The view spans nine characters: seven of the name, the NUL and an x. A C look-up would stop at
  // the NUL and find Rf_eval, so the name has to be refused before it gets that far.
  auto with_nul = r_api::get_symbol(r_library(), std::string_view("Rf_eval\0x", 9));
  EXPECT_FALSE(with_nul);
}

TEST(RApiConstants, AreCopiesOfTheLibrarysValues) {
  // dlsym gives the address of R's variable, not its value, hence the cast to a pointer and the
  // dereference.
  EXPECT_EQ(r_api::R_NilValue, *static_cast<SEXP*>(::dlsym(r_library(), "R_NilValue")));
  EXPECT_EQ(r_api::R_GlobalEnv, *static_cast<SEXP*>(::dlsym(r_library(), "R_GlobalEnv")));
  EXPECT_EQ(r_api::R_NaInt, *static_cast<int*>(::dlsym(r_library(), "R_NaInt")));
  // Presence is recorded apart from the value, so an absent constant can be told from one whose
  // value happens to be zero.
  EXPECT_EQ(r_api::slots.constants.R_NilValue.present, 1);
  EXPECT_EQ(r_api::slots.constants.R_NaString.present, 1);
}

TEST(RApiConstants, AnUnexportedConstantStaysAbsent) {
  // R_XLEN_T_MAX is a macro in R's headers; libR.so does not export it.
  EXPECT_EQ(r_api::slots.constants.R_XLEN_T_MAX.present, 0);
  // Loading again must neither mark the absent constant as present nor lose those already copied.
  r_api::load_r_constant_globals(r_library());
  EXPECT_EQ(r_api::slots.constants.R_XLEN_T_MAX.present, 0);
  EXPECT_EQ(r_api::slots.constants.R_NilValue.present, 1);
}

// Unlike the copied constants, the accessor yields a reference into libR, so an assignment through
// it changes what R code sees at once. The saved value is put back because the session is shared.
TEST(RApiMutableGlobals, WritesReachRsLiveVariable) {
  const Rboolean saved = r_api::R_Interactive();
  r_api::R_Interactive() = FALSE;
  EXPECT_FALSE(eval_bool("interactive()"));
  r_api::R_Interactive() = TRUE;
  EXPECT_TRUE(eval_bool("interactive()"));
  r_api::R_Interactive() = saved;
}

TEST(RApiFunctions, ReloadingRefillsTheGroupAndKeepsMissingSlotsEmpty) {
  const r_api::FunctionSlots saved = r_api::slots.functions;
  // The slot is emptied first so that finding the right address afterwards can only come from the
  // reload.
  r_api::slots.functions.Rf_eval = nullptr;
  r_api::load_r_functions(r_library());
  EXPECT_EQ(reinterpret_cast<void*>(r_api::slots.functions.Rf_eval), ::dlsym(r_library(), "Rf_eval"));
  EXPECT_FALSE(r_api::has_R_ClosureBody());
  // The whole group was copied by value, so one assignment puts back each slot whatever the reload
  // did.
  r_api::slots.functions = saved;
}

TEST(RApiFunctions, MissingSymbolsLeaveEmptySlots) {
  // R 4.2 predates these; the table loads without them.
  EXPECT_FALSE(r_api::has_R_ParentEnv());
  EXPECT_FALSE(r_api::has_ANY_ATTRIB());
  EXPECT_FALSE(r_api::has_R_mapAttrib());
  // This is the control: the presence checks above would prove nothing if they answered false for
  // a loaded function too.
  EXPECT_TRUE(r_api::has_Rf_eval());
}

// Stand-ins for R 4.5's accessors, to tell which path an accessor took.
int newer_calls = 0;
extern "C" SEXP fake_parent_env(SEXP environment) {
  ++newer_calls;
  return r_api::ENCLOS(environment);
}
extern "C" int fake_any_attrib(SEXP object) {
  ++newer_calls;
  return r_api::ATTRIB(object) != r_api::R_NilValue;
}
extern "C" SEXP fake_closure_env(SEXP closure) {
  ++newer_calls;
  return r_api::CLOENV(closure);
}
extern "C" SEXP fake_closure_body(SEXP closure) {
  ++newer_calls;
  return r_api::BODY(closure);
}

class AccessorPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The table is process-wide, so it is saved before the first change; TearDown restores it even
    // when an assertion ends the test early.
    saved_ = r_api::slots.functions;
    newer_calls = 0;
    if (GetParam()) {
      r_api::slots.functions.R_ParentEnv = &fake_parent_env;
      r_api::slots.functions.ANY_ATTRIB = &fake_any_attrib;
      r_api::slots.functions.R_ClosureEnv = &fake_closure_env;
      r_api::slots.functions.R_ClosureBody = &fake_closure_body;
    } else {
      // Emptying the slots explicitly forces the fallback even with an R library that does export
      // these functions.
      r_api::slots.functions.R_ParentEnv = nullptr;
      r_api::slots.functions.ANY_ATTRIB = nullptr;
      r_api::slots.functions.R_ClosureEnv = nullptr;
      r_api::slots.functions.R_ClosureBody = nullptr;
    }
  }
  void TearDown() override { r_api::slots.functions = saved_; }
  r_api::FunctionSlots saved_;
};

TEST_P(AccessorPaths, GiveTheSameAnswers) {
  RValueHandle env = eval_global("local({ e <- new.env(parent = globalenv()); e })");
  EXPECT_EQ(object::parent_env(env.sexp()), r_api::R_GlobalEnv);

  RValueHandle plain = eval_global("c(1, 2)");
  RValueHandle named = eval_global("c(a = 1)");
  EXPECT_FALSE(object::has_attributes(plain.sexp()));
  EXPECT_TRUE(object::has_attributes(named.sexp()));

  // The function is created inside local, so its environment is a fresh one.
  RValueHandle closure = eval_global("local({ f <- function(x) x + 1; f })");
  EXPECT_EQ(r_api::TYPEOF(object::closure_env(closure.sexp())), ENVSXP);
  EXPECT_EQ(object::closure_body(closure.sexp()), r_api::BODY(closure.sexp()));
  EXPECT_EQ(object::closure_env(closure.sexp()), r_api::CLOENV(closure.sexp()));
  EXPECT_EQ(newer_calls > 0, GetParam());
}

// The generator labels the two runs by path, so a failure names the path and not just a parameter
// index.
INSTANTIATE_TEST_SUITE_P(NewerAndFallback, AccessorPaths, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "newer" : "fallback"; });

}  // namespace
}  // namespace tarvick::vorrel
