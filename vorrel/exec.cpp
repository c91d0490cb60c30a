#include "vorrel/exec.hpp"

#include <re2/re2.h>

#include <cstring>
#include <mutex>

#include "common/utf8.hpp"
#include "vorrel/call.hpp"
#include "vorrel/modules.hpp"
#include "vorrel/utils.hpp"

namespace tarvick::vorrel::exec {
namespace {

const RE2& stack_overflow_pattern() {
  static const RE2 kPattern("C stack usage [ 0-9]+ is too close to the limit\\n");
  return kPattern;
}

// The call `try_catch_handler(condition)`, left on R's protection stack (R
// resets that stack when it jumps, so nothing leaks). The owners used to
// build it are gone when this returns.
// The owners are built in helper frames under a top-level guard of their
// own, so that a failing allocation cannot jump over them.
SEXP prepare_handler_call(SEXP condition) {
  auto call = top_level_exec([condition] {
    RFunction handler = new_function(std::nullopt, "try_catch_handler");
    handler.add_object("", condition);
    return build_call(handler);
  });
  if (!call) fatal("internal error: the R error handler call could not be built");
  r_api::Rf_protect(call->sexp());
  return call->sexp();
}

// `invokeRestart("abort")`, left on R's protection stack.
SEXP prepare_abort_call() {
  auto call = top_level_exec([] {
    RFunction restart = new_function(std::nullopt, "invokeRestart");
    restart.add("", *object::from_str("abort"));
    return build_call(restart);
  });
  if (!call) fatal("internal error: the R abort call could not be built");
  r_api::Rf_protect(call->sexp());
  return call->sexp();
}

// Reads the four pieces `try_catch_handler` returned and stores the error.
void store_condition(SEXP info, detail::HandlerTarget* target) {
  auto element = [info](R_xlen_t i) { return object::protect(r_api::VECTOR_ELT(info, i)); };
  auto fail_with = [target](const error::Error& cause) {
    target->store(target->slot, error::other_from_message("Internal error in `try_catch()`: " + cause.text()));
  };
  target->recorded = true;
  if (r_api::TYPEOF(info) != VECSXP) {
    fail_with(error::UnexpectedType{static_cast<SEXPTYPE>(r_api::TYPEOF(info)), {VECSXP}});
    return;
  }
  if (const R_xlen_t length = r_api::Rf_xlength(info); length != 4) {
    fail_with(error::UnexpectedLength{static_cast<std::size_t>(length), 4});
    return;
  }
  auto message = object::to_string(element(0));
  if (!message) return fail_with(message.error());
  auto call = object::to_nullable_string(element(1));
  if (!call) return fail_with(call.error());
  auto class_ = object::to_nullable_strings(element(2));
  if (!class_) return fail_with(class_.error());
  auto trace = object::to_string(element(3));
  if (!trace) return fail_with(trace.error());
  target->store(target->slot, error::evaluation_failed(error::EvaluationFailure{
                                  std::move(*message), std::move(*call), std::move(*class_),
                                  std::move(*trace), error::NativeBacktrace::capture()}));
}

}  // namespace

const StandardEnvs& standard_envs() {
  static const StandardEnvs kEnvs{r_api::R_GlobalEnv, r_api::R_BaseEnv, r_api::R_BaseNamespace,
                                 r_api::R_EmptyEnv};
  return kEnvs;
}

std::string read_error_buffer() {
  const char* buffer = r_api::R_curErrorBuf();
  std::string_view text(buffer == nullptr ? "" : buffer);
  if (!tarvick::utf8::is_valid(text)) return std::string();
  return std::string(text);
}

error::Error longjump_error() {
  std::string buffer = read_error_buffer();
  if (RE2::PartialMatch(buffer, stack_overflow_pattern())) buffer = "\nLikely caused by:\n" + buffer;
  return error::UnexpectedLongjump{"Unexpected longjump" + buffer, error::NativeBacktrace::capture()};
}

// Only POD locals live in this frame: R jumps out of it by design.
SEXP try_catch_handler_call(SEXP condition, void* data) noexcept {
  auto* target = static_cast<detail::HandlerTarget*>(data);
  SEXP environment = modules::vorrel_environment();
  if (environment == nullptr) fatal("internal error: an R error was caught before the vorrel environment exists");
  SEXP call = prepare_handler_call(condition);
  SEXP info = r_api::Rf_eval(call, environment);
  r_api::Rf_protect(info);
  store_condition(info, target);
  SEXP abort = prepare_abort_call();
  r_api::Rf_eval(abort, standard_envs().base);
  fatal("internal error: the \"abort\" restart returned");
}

Expected<RValueHandle> safe_eval(SEXP expression, SEXP environment) {
  // The value is kept inside the guard: keeping it allocates, and R's
  // allocation can fail with a jump.
  auto value = try_catch([expression, environment] { return object::protect(r_api::Rf_eval(expression, environment)); });
  if (value) return std::move(*value);
  error::Error& failure = value.error();
  if (failure.is<error::EvaluationFailed>()) {
    auto& record = *failure.as<error::EvaluationFailed>().failure;
    if (!record.call) {
      auto text = utils::format_collapse(expression, "\n");
      if (!text) return std::unexpected(std::move(text.error()));
      record.call = std::move(*text);
    }
  }
  return std::unexpected(std::move(failure));
}

Expected<void> check_stack(std::optional<std::size_t> extra_bytes) {
  auto checked = top_level_exec([extra_bytes] {
    if (extra_bytes) {
      r_api::R_CheckStack2(*extra_bytes);
    } else {
      r_api::R_CheckStack();
    }
  });
  if (checked) return {};
  error::Error& jump = checked.error();
  if (!jump.is<error::UnexpectedLongjump>()) return std::unexpected(std::move(jump));
  auto& longjump = jump.as<error::UnexpectedLongjump>();
  // Going through R's own error handling once puts R's stack limit back.
  RFunction stop = new_function("base", "stop");
  (void)call_function(stop);
  return std::unexpected(error::Error(error::StackOverflow{std::move(longjump.message), std::move(longjump.backtrace)}));
}

}  // namespace tarvick::vorrel::exec
