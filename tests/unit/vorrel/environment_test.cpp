// Reading the bindings of an environment the way the size walk does.

#include <gtest/gtest.h>

#include "r_session.hpp"
#include "vorrel/environment.hpp"

namespace tarvick::vorrel::environment {
namespace {

using testing::eval_global;

// Builds one R environment with plain, dotted, active, delayed and compact bindings and checks how
// their names, kinds and lookup errors are reported. SetUp evaluates the R code anew for each
// test, and the handle it stores keeps the environment alive while the tests read from it. The
// promise named lazy would raise an error if it were forced, so reading the bindings must leave it
// alone.
class Bindings : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = eval_global(
        "local({ e <- new.env(); assign('b', 1, e); assign('.hidden', 2, e); assign('A', 3, e); "
        "makeActiveBinding('active', function() 4, e); delayedAssign('lazy', stop('never forced'), assign.env = e); "
        "delayedAssign('constant', 5, assign.env = e); assign('seq', 1:10, e); e })");
  }
  RValueHandle env_;
};

TEST_F(Bindings, NamesAreSortedByteWiseWithDotNames) {
  // By byte value '.' (0x2E) comes before 'A' (0x41) and 'A' before 'a' (0x61); a locale's
  // collation could place "A" and "active" differently.
  EXPECT_EQ(sorted_names(env_.sexp()),
            (std::vector<std::string>{".hidden", "A", "active", "b", "constant", "lazy", "seq"}));
}

TEST_F(Bindings, EachBindingHasItsKind) {
  struct Case {
    const char* name;
    BindingKind kind;
    SEXPTYPE type;
  };
  // An active binding yields its function, not the 4 it would compute. The delayed `constant`
  // counts as a plain value because its expression is the literal 5, which leaves nothing to
  // evaluate, and 1:10 is an ALTREP sequence in R.
  const Case cases[] = {
      {"b", BindingKind::Value, REALSXP},       {"active", BindingKind::Active, CLOSXP},
      {"lazy", BindingKind::Promise, PROMSXP},  {"constant", BindingKind::Value, REALSXP},
      {"seq", BindingKind::Altrep, INTSXP},
  };
  for (const auto& c : cases) {
    auto binding = get_binding(env_.sexp(), r_api::Rf_install(c.name));
    ASSERT_TRUE(binding) << c.name << ": " << binding.error().text();
    EXPECT_EQ(binding->kind, c.kind) << c.name;
    EXPECT_EQ(static_cast<SEXPTYPE>(r_api::TYPEOF(binding->object.sexp())), c.type) << c.name;
  }
  // Seven includes `.hidden`, so names with a leading dot are not dropped here either.
  EXPECT_EQ(bindings(env_.sexp()).size(), 7u);
}

TEST_F(Bindings, MissingBindingsAndNonSymbolsAreErrors) {
  auto missing = get_binding(env_.sexp(), r_api::Rf_install("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Can't find binding `nope` in environment");
  // An integer vector in the symbol's place is reported as a wrong type, not as a binding that
  // could not be found.
  auto not_symbol = get_binding(env_.sexp(), r_api::Rf_ScalarInteger(1));
  ASSERT_FALSE(not_symbol);
  EXPECT_EQ(not_symbol.error().text(), "Unexpected vector type (expected symbol; got integer)");
}

}  // namespace
}  // namespace tarvick::vorrel::environment
