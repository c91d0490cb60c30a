#pragma once
/// Native routines that R code calls with `.Call`: the registry they are
/// added to, its hand-over to R, and the guard every routine runs inside.
///
/// The guard is the mirror of the guards in exec.hpp and obeys the same rule
/// (see there): `guard_call`'s own frame holds only POD, so that raising the
/// R error with `Rf_errorcall` and taking a pending interrupt, which both
/// jump out of it, skip nothing that owns anything.

#include <type_traits>

#include "r_api/r_api.hpp"
#include "vorrel/exec.hpp"

namespace tarvick::vorrel {

/// One registered routine, laid out as R's `R_CallMethodDef`: its name (a
/// static text), its native entry and its number of arguments.
using RoutineEntry = R_CallMethodDef;

namespace routines {

/// Appends `entry` to the registry. Every routine must be added before
/// `register_routines` runs. The library's own routines are in it from the
/// start.
void add_routine(RoutineEntry entry);

/// Hands the registry to R as `.Call` routines of the embedding program. Once,
/// after R's set-up.
void register_routines();

}  // namespace routines

namespace exec {
namespace detail {

/// What the guarded routine produced: its value, or the R string (on R's
/// protection stack) of its error's text.
struct GuardOutcome {
  SEXP value;
  SEXP message;
};

/// Ends the process: an R error or jump escaped from a routine body.
[[noreturn]] void routine_escaped(const error::Error& error) noexcept;
/// The CHARSXP of the error's text, kept on R's protection stack.
SEXP routine_error_message(const error::Error& error);

template <class F>
GuardOutcome run_guarded_routine(F& closure, Rboolean saved_suspended) {
  Slot<SEXP> slot;
  bool recorded = false;
  std::optional<error::Error> jumped = run_try_catch<F, SEXP>(closure, slot, recorded);
  r_api::R_interrupts_suspended() = saved_suspended;
  if (!slot) {
    if (jumped) routine_escaped(*jumped);
    routine_escaped(error::other_from_message("Unreachable"));
  }
  if (recorded) routine_escaped(slot->error());
  if (*slot) return GuardOutcome{**slot, nullptr};
  return GuardOutcome{nullptr, routine_error_message(slot->error())};
}

}  // namespace detail

/// Runs a routine body (returning SEXP or Expected<SEXP>) for R. Returns the
/// value to R; a body error becomes an R error without a call whose message
/// is the error's text; interrupts are held until the body is done.
template <class F>
SEXP guard_call(F&& closure) {
  static_assert(std::is_trivially_destructible_v<std::remove_reference_t<F>>,
                "R may jump out of guard_call's frame: its closure must not own anything");
  Rboolean& suspended = r_api::R_interrupts_suspended();
  const Rboolean saved = suspended;
  suspended = TRUE;
  const detail::GuardOutcome outcome = detail::run_guarded_routine(closure, saved);
  if (outcome.message != nullptr) r_api::Rf_errorcall(r_api::R_NilValue, r_api::R_CHAR(outcome.message));
  // The interrupt check may run event handlers that allocate.
  r_api::Rf_protect(outcome.value);
  r_api::R_CheckUserInterrupt();
  r_api::Rf_unprotect(1);
  return outcome.value;
}

}  // namespace exec
}  // namespace tarvick::vorrel
