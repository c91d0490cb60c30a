#pragma once
/// The process-wide table of R's C API entry points, resolved by name from the
/// R library opened at run time. Every access to R goes through it, under the
/// names R's headers give the entry points: `r_api::Rf_eval(...)`,
/// `r_api::CAR(...)`, `r_api::R_NilValue`.
///
/// The slots are plain storage: written once on the thread that runs R before
/// anything reads them, read without locks afterwards.

#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "r_api/r_headers.hpp"
#include "r_api/symbol_lists.hpp"

namespace tarvick::r_api {

/// A constant copied out of the R library at load time.
template <class T>
struct ConstantSlot {
  T value{};
  unsigned char present = 0;  ///< 1 once `value` has been copied
};

struct FunctionSlots {
#define TARVICK_R_SLOT(name) decltype(&::name) name = nullptr;
  TARVICK_R_FUNCTIONS(TARVICK_R_SLOT)
  TARVICK_R_VARIADIC_FUNCTIONS(TARVICK_R_SLOT)
#undef TARVICK_R_SLOT
};

/// Addresses of R's live variables (not copies of their values).
struct MutableGlobalSlots {
#define TARVICK_R_SLOT(name) decltype(&::name) name = nullptr;
  TARVICK_R_MUTABLE_GLOBALS(TARVICK_R_SLOT)
#undef TARVICK_R_SLOT
};

struct ConstantSlots {
#define TARVICK_R_SLOT(type, name) ConstantSlot<type> name;
  TARVICK_R_CONSTANT_GLOBALS(TARVICK_R_SLOT)
#undef TARVICK_R_SLOT
};

struct RApiSlots {
  FunctionSlots functions;
  MutableGlobalSlots mutable_globals;
  ConstantSlots constants;
};

/// The one table of the process; empty until the loaders below run.
inline RApiSlots slots;

/// Looks `name` up in the opened R library. An address; nullptr when the
/// library does not export the symbol (the linker reported nothing); or an
/// error with the dynamic linker's description (also for a name with an
/// embedded NUL byte).
Result<void*> get_symbol(void* library, std::string_view name);

/// Each fills one group symbol by symbol in table order. Functions: a missing
/// symbol leaves an empty slot. Mutable globals: an error leaves the slot as
/// it was. Constants: a found symbol is read, copied and flagged present;
/// anything else leaves the slot untouched. Constants must be loaded only
/// after `setup_Rmainloop` has returned.
void load_r_functions(void* library);
void load_r_variadic_functions(void* library);
void load_r_mutable_globals(void* library);
void load_r_constant_globals(void* library);

// Call wrappers: one indirect call through the slot, no test.
#define TARVICK_R_WRAPPER(name)                                \
  template <class... Args>                                     \
  inline decltype(auto) name(Args&&... args) {                 \
    return slots.functions.name(std::forward<Args>(args)...);  \
  }                                                            \
  inline bool has_##name() { return slots.functions.name != nullptr; }
TARVICK_R_FUNCTIONS(TARVICK_R_WRAPPER)
#undef TARVICK_R_WRAPPER

/// Raises an R error attributed to `call` with `message` as its text; the
/// text is handed to R as the argument of a fixed "%s" format, never as the
/// format. R unwinds the C stack: see the rule in vorrel/exec.hpp.
[[noreturn]] void Rf_errorcall(SEXP call, const char* message);
/// As `Rf_errorcall`, attributed to the current call.
[[noreturn]] void Rf_error(const char* message);
/// Prints `message` verbatim on R's console.
void Rprintf(const char* message);

// Readers of R's live variables, through their addresses.
#define TARVICK_R_GLOBAL(name) \
  inline auto& name() { return *slots.mutable_globals.name; }
TARVICK_R_MUTABLE_GLOBALS(TARVICK_R_GLOBAL)
#undef TARVICK_R_GLOBAL

// Readers of the copied constants: a plain memory read.
#define TARVICK_R_CONSTANT(type, name) inline const type& name = slots.constants.name.value;
TARVICK_R_CONSTANT_GLOBALS(TARVICK_R_CONSTANT)
#undef TARVICK_R_CONSTANT

}  // namespace tarvick::r_api
