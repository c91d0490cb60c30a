/*
 * Collects a function reference and its arguments, turns them into an R call object and evaluates
 * it. Values are held by handles in the RFunction until build_call links them into a pairlist,
 * which then keeps them reachable itself. The same RFunction can be called repeatedly, since each
 * call_function builds a new call object.
 */
#include "vorrel/call.hpp"

#include "vorrel/exec.hpp"

namespace tarvick::vorrel {

RFunction& RFunction::add(std::string_view name, RValueHandle value) {
  arguments_.push_back(RArgument{std::string(name), std::move(value)});
  return *this;
}

// The object is placed in the call as it is, so a symbol or call added here is evaluated when the
// call runs. Pass it through exec::quote_arg first to deliver it unevaluated.
RFunction& RFunction::add_object(std::string_view name, SEXP object) {
  return add(name, object::protect(object));
}

// On failure the argument list is left unchanged.
Expected<void> RFunction::add_text(std::string_view name, std::string_view text) {
  auto value = object::from_str(text);
  if (!value) return std::unexpected(std::move(value.error()));
  add(name, std::move(*value));
  return {};
}

RFunction& RFunction::add_f64(std::string_view name, double value) {
  return add(name, object::protect(r_api::Rf_ScalarReal(value)));
}

RFunction& RFunction::add_i32(std::string_view name, std::int32_t value) {
  return add(name, object::protect(r_api::Rf_ScalarInteger(value)));
}

namespace exec {

// Rf_install needs a NUL-terminated string, which a string_view does not promise, hence the copy.
SEXP install(std::string_view text) {
  const std::string terminated(text);
  return r_api::Rf_install(terminated.c_str());
}

RFunction new_function(std::optional<std::string_view> package, std::string_view name, bool internal) {
  if (package && package->empty()) package.reset();
  if (!package) return RFunction(object::protect(install(name)), false);
  SEXP op = install(internal ? ":::" : "::");
  SEXP package_symbol = install(*package);
  SEXP name_symbol = install(name);
  // Symbols are not garbage collected, so the three parts need no protection before this
  // allocation.
  return RFunction(object::protect(r_api::Rf_lang3(op, package_symbol, name_symbol)), true);
}

RValueHandle quote_arg(SEXP object) {
  const int type = r_api::TYPEOF(object);
  if (type != SYMSXP && type != LANGSXP) return object::protect(object);
  RFunction quote = new_function("base", "quote");
  quote.add_object("", object);
  return build_call(quote);
}

RValueHandle build_call(const RFunction& function) {
  RValueHandle call = object::protect(r_api::Rf_lcons(function.function().sexp(), r_api::R_NilValue));
  SEXP tail = call.sexp();
  for (const RArgument& argument : function.arguments()) {
    // The new cell is linked to the protected call at once, so the allocations of later cells and
    // tags cannot free it.
    r_api::SETCDR(tail, r_api::Rf_cons(argument.value.sexp(), r_api::R_NilValue));
    tail = r_api::CDR(tail);
    if (!argument.name.empty()) r_api::SET_TAG(tail, install(argument.name));
  }
  return call;
}

Expected<RValueHandle> call_function(const RFunction& function) {
  const StandardEnvs& envs = standard_envs();
  // Base is enough to find `::` or `:::`, and a definition in the global environment cannot mask
  // them there. Bare names need the global environment to see user objects and attached packages.
  SEXP environment = function.qualified() ? envs.base : envs.global;
  RValueHandle call = build_call(function);
  return safe_eval(call.sexp(), environment);
}

}  // namespace exec
}  // namespace tarvick::vorrel
