#pragma once
/// The bindings of an R environment, in byte-wise name order, as the object
/// size walk sees them.

#include <string>
#include <vector>

#include "vorrel/error.hpp"
#include "vorrel/object.hpp"

namespace tarvick::vorrel::environment {

enum class BindingKind {
  Active,   ///< an active binding: its function
  Promise,  ///< an unevaluated promise whose code is a symbol or call: the promise
  Altrep,   ///< an ALTREP value: the object (its data1 and data2 held too)
  Value,    ///< any other value, an evaluated promise's value, or a constant promise code
};

/// A binding read without keeping anything: valid while the environment lives
/// and is not changed. Used where owning objects must not be held.
struct BindingView {
  SEXP symbol;
  BindingKind kind;
  SEXP object;
  SEXP data1;
  SEXP data2;
};

struct Binding {
  SEXP symbol;
  BindingKind kind;
  RValueHandle object;
  RValueHandle data1;  ///< ALTREP only
  RValueHandle data2;  ///< ALTREP only
};

/// All names bound in the environment's frame (dot names too), sorted
/// byte-wise; empty when they cannot be read.
std::vector<std::string> sorted_names(SEXP environment);

/// Reads one binding without keeping it. Returns false when the symbol is
/// not bound in the frame.
bool read_binding(SEXP environment, SEXP symbol, BindingView& out);

/// One binding, kept; `MissingBinding` when unbound (`UnexpectedType` when
/// `symbol` is not a symbol).
Expected<Binding> get_binding(SEXP environment, SEXP symbol);

/// Every binding that can be read, in `sorted_names` order.
std::vector<Binding> bindings(SEXP environment);

}  // namespace tarvick::vorrel::environment
