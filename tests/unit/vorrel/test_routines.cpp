/*
 * Defines routines whose bodies run inside `exec::guard_call` and leave it in different ways: with
 * an error value, with a plain result, with an interrupt pending, or through an R error raised in
 * mid-body. The last function hands each one to the registry as a name, an untyped pointer and an
 * argument count.
 */
#include "test_routines.hpp"

#include "vorrel/parse.hpp"
#include "vorrel/routines.hpp"

namespace tarvick::vorrel::testing {
namespace {

Expected<SEXP> fail_body(SEXP text) {
  auto message = object::to_string(object::protect(text));
  if (!message) return std::unexpected(std::move(message.error()));
  return std::unexpected(error::other_from_message(*message));
}

SEXP vorrel_test_fail(SEXP text) {
  return exec::guard_call([text] { return fail_body(text); });
}

SEXP vorrel_test_suspended() {
  return exec::guard_call([] { return r_api::Rf_ScalarLogical(r_api::R_interrupts_suspended() ? 1 : 0); });
}

SEXP vorrel_test_interrupt() {
  return exec::guard_call([] {
    r_api::R_interrupts_pending() = 1;
    // Suspended: the interrupt stays pending instead of leaving the body.
    r_api::R_CheckUserInterrupt();
    return r_api::Rf_ScalarInteger(1);
  });
}

SEXP vorrel_test_escape(SEXP code) {
  return exec::guard_call([code] {
    ParseStatus status = PARSE_NULL;
    SEXP expressions = r_api::R_ParseVector(code, -1, &status, r_api::R_NilValue);
    return r_api::Rf_eval(r_api::VECTOR_ELT(expressions, 0), r_api::R_GlobalEnv);
  });
}

SEXP vorrel_test_fresh() {
  return exec::guard_call([] {
    // Filling the vector allocates nothing on the R heap, so it cannot be collected between its
    // creation and the return.
    SEXP value = r_api::Rf_allocVector(REALSXP, 4);
    for (int i = 0; i < 4; ++i) r_api::REAL(value)[i] = i + 1;
    return value;
  });
}

template <class F>
DL_FUNC as_dl(F function) {
  // `DL_FUNC` drops the signature, so the count registered beside the pointer must match the
  // function's real parameters.
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

void add_test_routines() {
  routines::add_routine({"vorrel_test_fail", as_dl(&vorrel_test_fail), 1});
  routines::add_routine({"vorrel_test_suspended", as_dl(&vorrel_test_suspended), 0});
  routines::add_routine({"vorrel_test_interrupt", as_dl(&vorrel_test_interrupt), 0});
  routines::add_routine({"vorrel_test_escape", as_dl(&vorrel_test_escape), 1});
  routines::add_routine({"vorrel_test_fresh", as_dl(&vorrel_test_fresh), 0});
}

}  // namespace tarvick::vorrel::testing
