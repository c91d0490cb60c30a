#pragma once
/// Protected execution: every call into R that may fail runs under one of
/// these guards, which end every R long jump at a context they set up and
/// turn what happened into a value.
///
/// THE RULE OF THIS LIBRARY. R reports errors, interrupts and restarts with
/// longjmp: C++ frames between the error and R's target context are skipped,
/// destructors do not run, and a C++ exception thrown through R's C frames is
/// undefined behaviour. Therefore:
///   - no object that owns anything (std::string, container, lock guard,
///     smart pointer, RValueHandle) may be alive in a frame R can jump over;
///   - closures reach R's guards through POD payloads that live on the
///     guard's own frame (which R never jumps over);
///   - an owning value is made only after the last call into R of its frame,
///     or in a helper frame that has returned before R is entered again;
///   - `r_api::Rf_errorcall` and any evaluation that is meant to jump are
///     called only from a frame whose non-trivial locals are gone;
///   - no exception may leave a closure run by a guard.
///
///   Good:  SEXP value = r_api::Rf_eval(expr, env);   // only POD alive
///          return object::protect(value);             // owner made after R
///   Bad:   std::string name = describe(x);            // owner alive ...
///          r_api::Rf_eval(expr, env);                 // ... R may jump over it
///
/// Each guard keeps its outcome in slots of its own frame, so guards nest to
/// any depth without touching each other's state.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "r_api/r_api.hpp"
#include "vorrel/error.hpp"
#include "vorrel/fatal.hpp"
#include "vorrel/object.hpp"

namespace tarvick::vorrel::exec {

/// R's four standard environments, copied once after R's set-up.
struct StandardEnvs {
  SEXP global;
  SEXP base;
  SEXP base_namespace;
  SEXP empty;
};
/// Must not be called before R's set-up has finished.
const StandardEnvs& standard_envs();

/// R's current error message buffer; empty when it is not valid UTF-8.
std::string read_error_buffer();

/// `UnexpectedLongjump` for a jump that just ended at a guard: "Unexpected
/// longjump" directly followed by R's error buffer, which is preceded by
/// "\nLikely caused by:\n" when it reports a C stack overflow.
error::Error longjump_error();

namespace detail {

template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<Expected<T>> {
  using type = T;
};
/// The value type a closure yields: T for T and for Expected<T>.
template <class F>
using ValueOf = typename Unwrap<std::invoke_result_t<F&>>::type;

template <class T>
using Slot = std::optional<Expected<T>>;

/// Runs the closure and stores its outcome: plain values, void and
/// Expected values all end up as Expected<T>.
template <class F, class T>
void run_into(F& closure, Slot<T>& slot) noexcept {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    closure();
    slot.emplace();
  } else {
    slot.emplace(closure());
  }
}

template <class F, class T>
struct TopLevelPayload {
  F* closure;
  Slot<T>* slot;
};

template <class F, class T>
void top_level_callback(void* data) noexcept {
  auto* payload = static_cast<TopLevelPayload<F, T>*>(data);
  F* closure = std::exchange(payload->closure, nullptr);
  if (closure == nullptr) fatal("internal error: a guarded closure was run twice");
  run_into(*closure, *payload->slot);
}

/// Where the calling error handler puts what it recorded.
struct HandlerTarget {
  void* slot;
  void (*store)(void* slot, error::Error error);
  bool recorded;
};

}  // namespace detail

/// The calling error handler (R calls it for every error condition signalled
/// in the body of a `try_catch`): turns the condition into `EvaluationFailed`
/// with `try_catch_handler` of the vorrel environment, records it through
/// `target` (a `detail::HandlerTarget`) and jumps to the enclosing top-level
/// context with the "abort" restart. Never returns.
SEXP try_catch_handler_call(SEXP condition, void* target) noexcept;

namespace detail {

template <class T>
void store_error(void* slot, error::Error error) {
  static_cast<Slot<T>*>(slot)->emplace(std::unexpected(std::move(error)));
}

template <class F, class T>
struct TryCatchPayload {
  F* closure;
  Slot<T>* slot;
  HandlerTarget* target;
  bool completed;
};

template <class F, class T>
SEXP try_catch_body(void* data) noexcept {
  auto* payload = static_cast<TryCatchPayload<F, T>*>(data);
  F* closure = std::exchange(payload->closure, nullptr);
  if (closure == nullptr) fatal("internal error: a guarded closure was run twice");
  run_into(*closure, *payload->slot);
  return r_api::R_NilValue;
}

template <class F, class T>
void try_catch_frame(void* data) noexcept {
  auto* payload = static_cast<TryCatchPayload<F, T>*>(data);
  r_api::R_withCallingErrorHandler(&try_catch_body<F, T>, data, &exec::try_catch_handler_call,
                                   static_cast<void*>(payload->target));
  payload->completed = true;
}

/// The shared frame of `try_catch` and the `.Call` guard: `R_ToplevelExec`
/// around `R_withCallingErrorHandler`. Fills `slot` (closure value or
/// recorded error; `recorded` tells which) and returns the longjump error
/// when R jumped out, or nothing when the protected call completed.
template <class F, class T>
std::optional<error::Error> run_try_catch(F& closure, Slot<T>& slot, bool& recorded) {
  HandlerTarget target{&slot, &store_error<T>, false};
  TryCatchPayload<F, T> payload{&closure, &slot, &target, false};
  r_api::R_ToplevelExec(&try_catch_frame<F, T>, static_cast<void*>(&payload));
  recorded = target.recorded;
  if (payload.completed) return std::nullopt;
  return longjump_error();
}

}  // namespace detail

/// Runs `closure` under `R_ToplevelExec`. Its result (a value, or an error it
/// returned) is passed through; a jump out of it is `UnexpectedLongjump`.
template <class F>
Expected<detail::ValueOf<F>> top_level_exec(F&& closure) {
  using T = detail::ValueOf<F>;
  using C = std::remove_reference_t<F>;
  static_assert(std::is_trivially_destructible_v<C>, "R may jump over the closure: it must not own anything");
  detail::Slot<T> slot;
  detail::TopLevelPayload<C, T> payload{&closure, &slot};
  r_api::R_ToplevelExec(&detail::top_level_callback<C, T>, static_cast<void*>(&payload));
  if (slot) return std::move(*slot);
  return std::unexpected(longjump_error());
}

/// Runs `closure` under `R_ToplevelExec` with R's calling error handler: an
/// R error becomes `EvaluationFailed` (message, call, class, R backtrace); any
/// other jump `UnexpectedLongjump`.
template <class F>
Expected<detail::ValueOf<F>> try_catch(F&& closure) {
  using T = detail::ValueOf<F>;
  using C = std::remove_reference_t<F>;
  static_assert(std::is_trivially_destructible_v<C>, "R may jump over the closure: it must not own anything");
  detail::Slot<T> slot;
  bool recorded = false;
  std::optional<error::Error> jumped = detail::run_try_catch<C, T>(closure, slot, recorded);
  if (slot) return std::move(*slot);
  if (jumped) return std::unexpected(std::move(*jumped));
  return std::unexpected(error::other_from_message("Unreachable"));
}

/// Evaluates `expression` in `environment` under `try_catch`. An
/// `EvaluationFailed` without a call gets the formatted expression as call.
Expected<RValueHandle> safe_eval(SEXP expression, SEXP environment);

/// Tests the remaining C stack (with `extra_bytes` more when given): nothing,
/// or `StackOverflow`, after which R is usable again.
Expected<void> check_stack(std::optional<std::size_t> extra_bytes = std::nullopt);

}  // namespace tarvick::vorrel::exec
