/*
 * Lists and classifies the bindings of a single environment frame without running R code held in
 * them. read_binding does the classification and returns raw pointers, get_binding wraps its
 * result in owning handles, and bindings applies that to each sorted name. Enclosing environments
 * are not searched.
 */
#include "vorrel/environment.hpp"

#include <algorithm>

#include "vorrel/call.hpp"
#include "vorrel/utils.hpp"

namespace tarvick::vorrel::environment {

std::vector<std::string> sorted_names(SEXP environment) {
  // TRUE includes dot names and FALSE skips R's own sorting, because the order is set by the
  // byte-wise sort below.
  auto names = object::to_strings(object::protect(r_api::R_lsInternal3(environment, TRUE, FALSE)));
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// When the result is false, out may still have been overwritten, so callers must not use it.
bool read_binding(SEXP environment, SEXP symbol, BindingView& out) {
  if (r_api::TYPEOF(symbol) != SYMSXP || !r_api::R_existsVarInFrame(environment, symbol)) return false;
  out = BindingView{symbol, BindingKind::Value, nullptr, nullptr, nullptr};
  // This test must come before the value is read, since Rf_findVarInFrame would call an active
  // binding's function.
  if (r_api::R_BindingIsActive(symbol, environment)) {
    out.kind = BindingKind::Active;
    out.object = r_api::R_ActiveBindingFunction(symbol, environment);
    return true;
  }
  SEXP value = r_api::Rf_findVarInFrame(environment, symbol);
  if (value == r_api::R_UnboundValue) return false;
  if (r_api::ALTREP(value)) {
    out.kind = BindingKind::Altrep;
    out.object = value;
    out.data1 = r_api::R_altrep_data1(value);
    out.data2 = r_api::R_altrep_data2(value);
    return true;
  }
  if (r_api::TYPEOF(value) == PROMSXP) {
    // A forced promise is reported as its value, with the kind still Value.
    if (r_api::PRVALUE(value) != r_api::R_UnboundValue) {
      out.object = r_api::PRVALUE(value);
      return true;
    }
    SEXP code = r_api::PRCODE(value);
    const int type = r_api::TYPEOF(code);
    // For an unforced argument in f(1) the code is the constant 1, so the binding is a Value
    // holding 1. For f(a + b) the code is a call, so the promise itself is reported and stays
    // unevaluated.
    out.kind = type == SYMSXP || type == LANGSXP ? BindingKind::Promise : BindingKind::Value;
    out.object = out.kind == BindingKind::Promise ? value : code;
    return true;
  }
  out.object = value;
  return true;
}

Expected<Binding> get_binding(SEXP environment, SEXP symbol) {
  if (auto checked = utils::check_type(symbol, {SYMSXP}); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  BindingView view{};
  if (!read_binding(environment, symbol, view)) {
    return std::unexpected(error::Error(error::MissingBinding{utils::char_to_string(r_api::PRINTNAME(symbol))}));
  }
  Binding binding{symbol, view.kind, object::protect(view.object), {}, {}};
  // For other kinds data1 and data2 are null pointers in the view, so the handles stay empty.
  if (view.kind == BindingKind::Altrep) {
    binding.data1 = object::protect(view.data1);
    binding.data2 = object::protect(view.data2);
  }
  return binding;
}

std::vector<Binding> bindings(SEXP environment) {
  std::vector<Binding> out;
  for (const std::string& name : sorted_names(environment)) {
    // A name whose binding cannot be read is left out, so the result may be shorter than the name
    // list.
    if (auto binding = get_binding(environment, exec::install(name))) out.push_back(std::move(*binding));
  }
  return out;
}

}  // namespace tarvick::vorrel::environment
