/*
 * Builds R environments from source text and calls functions in them by name. `initialize` looks
 * up `R_tryEval`, evaluates the source and returns a bridge holding evaluator and environment,
 * which the other functions take. Each call builds its R objects inside a top-level guard, carries
 * a plain outcome out of it and only then turns failures into error texts. Thus a jump caught by
 * the guard and an error caught by `R_tryEval` are reported separately.
 */
#include "r_bridge/bridge.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "r_api/r_api.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/object.hpp"

namespace tarvick::r_bridge {
namespace {

// Lengths are passed to R as `int`; a size below this bound, at most 2147483647, survives the
// cast.
constexpr std::size_t kMaxRString = std::size_t{1} << 31;

// The result is not protected; the caller must protect it before the next R allocation.
SEXP make_string(std::string_view text) {
  return r_api::Rf_ScalarString(r_api::Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8));
}

}  // namespace

Result<RBridge> initialize(std::string_view source, std::string_view name) {
  dlerror();
  void* symbol = dlsym(RTLD_DEFAULT, "R_tryEval");
  if (symbol == nullptr) {
    const char* why = dlerror();
    return fail(fmt::format("failed to load R_tryEval: {}", why != nullptr ? why : "symbol not found"));
  }
  auto evaluator = reinterpret_cast<TryEval>(symbol);
  if (source.size() >= kMaxRString) return fail(fmt::format("{} bridge exceeds R's maximum string size", name));

  struct Outcome {
    SEXP value;
    int error;
    bool environment;
  };
  const char* data = source.data();
  const int size = static_cast<int>(source.size());
  // The lambda captures only pointers and integers, so a jump out of R skips no destructor of its
  // captures. The call built here is `eval(str2expression(text))`.
  auto ran = vorrel::exec::top_level_exec([evaluator, data, size]() -> Outcome {
    SEXP text = r_api::Rf_protect(r_api::Rf_ScalarString(r_api::Rf_mkCharLenCE(data, size, CE_UTF8)));
    SEXP parse = r_api::Rf_protect(r_api::Rf_lang2(r_api::Rf_install("str2expression"), text));
    SEXP call = r_api::Rf_protect(r_api::Rf_lang2(r_api::Rf_install("eval"), parse));
    int error = 0;
    SEXP value = evaluator(call, r_api::R_BaseEnv, &error);
    const bool is_env = error == 0 && value != nullptr && r_api::TYPEOF(value) == ENVSXP;
    // Must happen before the unprotect: the pointer outlives this frame, and without it the
    // collector could free the environment.
    if (is_env) r_api::R_PreserveObject(value);
    r_api::Rf_unprotect(3);
    return Outcome{value, error, is_env};
  });
  if (!ran) return fail(fmt::format("failed to initialize the {} bridge: {}", name, ran.error().text()));
  // Tested before the null check, because `R_tryEval` also returns null when evaluation fails.
  if (ran->error != 0) return fail(fmt::format("{} bridge initialization failed during R evaluation", name));
  if (ran->value == nullptr) return fail(fmt::format("{} state initialization returned a null R object", name));
  if (!ran->environment) return fail(fmt::format("{} state initialization did not produce an environment", name));
  // The bridge keeps `name` as a view, so the characters behind it must live as long as the
  // bridge.
  return RBridge{evaluator, name, ran->value, 1};
}

Result<std::optional<std::string>> call_with_string(const RBridge& bridge, const char* function,
                                                    std::string_view argument) {
  if (argument.size() >= kMaxRString) {
    return fail(fmt::format("{} bridge argument exceeds R's maximum string size", bridge.name));
  }
  struct Outcome {
    vorrel::RValueHandle value;
    int error;
  };
  const TryEval evaluator = bridge.evaluator;
  SEXP env = bridge.environment;
  const char* data = argument.data();
  const int size = static_cast<int>(argument.size());
  auto ran = vorrel::exec::top_level_exec([evaluator, env, function, data, size]() -> Outcome {
    SEXP text = r_api::Rf_protect(r_api::Rf_ScalarString(r_api::Rf_mkCharLenCE(data, size, CE_UTF8)));
    SEXP call = r_api::Rf_protect(r_api::Rf_lang2(r_api::Rf_install(function), text));
    int error = 0;
    SEXP raw = evaluator(call, env, &error);
    // After an error `raw` is not used, and only the two objects protected so far are released;
    // the normal path below releases three.
    if (error != 0) {
      r_api::Rf_unprotect(2);
      return Outcome{vorrel::RValueHandle(), error};
    }
    SEXP value = r_api::Rf_protect(raw);
    // The handle is made by the frame's last call into R.
    Outcome outcome{vorrel::object::protect(value), 0};
    r_api::Rf_unprotect(3);
    return outcome;
  });
  if (!ran) return fail(fmt::format("failed to call the {} bridge: {}", bridge.name, ran.error().text()));
  if (ran->error != 0) return fail(fmt::format("{} bridge failed during R evaluation", bridge.name));
  // Read outside the guard; the handle keeps the value alive until then. NA passes through as an
  // empty optional and is a success, whereas a value that cannot be read as a string is a failure.
  auto text = vorrel::object::read_string(ran->value.sexp());
  if (!text) return fail(fmt::format("{} bridge returned {}", bridge.name, text.error().text()));
  return std::move(*text);
}

Result<int> call_status(const RBridge& bridge, const char* function) {
  struct Outcome {
    int value;
    int error;
  };
  const TryEval evaluator = bridge.evaluator;
  SEXP env = bridge.environment;
  auto ran = vorrel::exec::top_level_exec([evaluator, env, function]() -> Outcome {
    SEXP call = r_api::Rf_protect(r_api::Rf_lang1(r_api::Rf_install(function)));
    int error = 0;
    SEXP value = evaluator(call, env, &error);
    // `Rf_asInteger` coerces other types and gives `NA_INTEGER` for what it cannot convert; the
    // caller gets that as an ordinary status. The 0 used after an error never reaches the caller,
    // since the error is returned first.
    const int status = error == 0 ? r_api::Rf_asInteger(value) : 0;
    r_api::Rf_unprotect(1);
    return Outcome{status, error};
  });
  if (!ran) return fail(fmt::format("failed to call the {} bridge: {}", bridge.name, ran.error().text()));
  if (ran->error != 0) return fail(fmt::format("{} bridge failed during R evaluation", bridge.name));
  return ran->value;
}

Result<SourceOutcome> evaluate_source(RBridge& bridge, std::string_view source) {
  if (source.size() >= kMaxRString) return fail(fmt::format("{} source exceeds R's maximum string size", bridge.name));
  char id[32];
  // The longest id is "e" with 20 digits and the terminator, 22 bytes, so the buffer cannot
  // truncate it.
  const int id_length = std::snprintf(id, sizeof id, "e%llu", static_cast<unsigned long long>(bridge.evaluation_counter));
  // Advanced before the run, so a failed evaluation uses up its id: if "e1" fails, the next one is
  // "e2".
  ++bridge.evaluation_counter;
  struct Outcome {
    int error;
    bool interrupted;
  };
  const TryEval evaluator = bridge.evaluator;
  SEXP env = bridge.environment;
  const char* data = source.data();
  const int size = static_cast<int>(source.size());
  const char* id_text = id;
  auto ran = vorrel::exec::top_level_exec([evaluator, env, data, size, id_text, id_length]() -> Outcome {
    SEXP source_symbol = r_api::Rf_install("source");
    SEXP text = r_api::Rf_protect(make_string(std::string_view(data, static_cast<std::size_t>(size))));
    r_api::Rf_defineVar(source_symbol, text, env);
    SEXP id_value = r_api::Rf_protect(make_string(std::string_view(id_text, static_cast<std::size_t>(id_length))));
    SEXP call = r_api::Rf_protect(r_api::Rf_lang2(r_api::Rf_install("evaluate"), id_value));
    int error = 0;
    evaluator(call, env, &error);
    bool interrupted = false;
    if (error != 0) {
      // The error flag alone does not tell an interrupt from a plain error, so the bridge's own
      // `interrupted` variable decides. Only this frame is searched, and an unbound variable
      // counts as not interrupted.
      SEXP flag = r_api::Rf_findVarInFrame(env, r_api::Rf_install("interrupted"));
      interrupted = flag != r_api::R_UnboundValue && r_api::Rf_asInteger(flag) == 1;
    }
    // Reached after an R error too, because `R_tryEval` returns instead of jumping. It drops the
    // environment's hold on the source text.
    r_api::Rf_defineVar(source_symbol, r_api::R_NilValue, env);
    r_api::Rf_unprotect(3);
    return Outcome{error, interrupted};
  });
  if (!ran) return fail(fmt::format("failed to call the {} bridge: {}", bridge.name, ran.error().text()));
  if (ran->error == 0) return SourceOutcome::Completed;
  if (ran->interrupted) return SourceOutcome::Interrupted;
  return fail(fmt::format("{} bridge failed during R evaluation", bridge.name));
}

}  // namespace tarvick::r_bridge
