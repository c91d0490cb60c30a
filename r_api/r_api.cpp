/*
 * Fills the process-wide `slots` table through `dlsym` and supplies the wrappers that need a fixed
 * format string. The four loaders expand the lists of symbol_lists.hpp, so one list entry becomes
 * one lookup and one store. The wrappers call through their slots without a test, so
 * `load_r_variadic_functions` must have run before them.
 */
#include "r_api/r_api.hpp"

#include <dlfcn.h>

#include <string>

namespace tarvick::r_api {
namespace {

// The table sizes are part of the contract with the rest of the program.
#define TARVICK_COUNT(...) +1
static_assert(0 TARVICK_R_FUNCTIONS(TARVICK_COUNT) == 160);
static_assert(0 TARVICK_R_VARIADIC_FUNCTIONS(TARVICK_COUNT) == 3);
static_assert(0 TARVICK_R_MUTABLE_GLOBALS(TARVICK_COUNT) == 23);
static_assert(0 TARVICK_R_CONSTANT_GLOBALS(TARVICK_COUNT) == 60);
#undef TARVICK_COUNT

void* lookup_or_null(void* library, std::string_view name) {
  auto address = get_symbol(library, name);
  return address ? *address : nullptr;
}

// POSIX lets a `dlsym` result be converted to a function pointer; the slot's own type supplies the
// target, and a null address stays null.
template <class Slot>
void store_function(Slot& slot, void* address) {
  slot = reinterpret_cast<Slot>(address);
}

}  // namespace

Result<void*> get_symbol(void* library, std::string_view name) {
  // `c_str()` would end at the first NUL, so a longer name would silently look up its shorter
  // prefix.
  if (name.find('\0') != std::string_view::npos) {
    return fail(std::string("symbol name contains a NUL byte: ") +
                std::string(name.substr(0, name.find('\0'))));
  }
  // A string_view need not end in NUL, which `dlsym` requires. The `dlerror` call then discards an
  // older error, so that the check after the lookup sees this lookup's result.
  const std::string terminated(name);
  ::dlerror();
  void* address = ::dlsym(library, terminated.c_str());
  if (address != nullptr) return address;
  if (const char* description = ::dlerror(); description != nullptr) {
    // glibc reports an unexported symbol as an error too; it only counts as
    // a missing symbol for the loaders, which drop the description.
    return fail(description);
  }
  return nullptr;
}

void load_r_functions(void* library) {
#define TARVICK_LOAD(name) store_function(slots.functions.name, lookup_or_null(library, #name));
  TARVICK_R_FUNCTIONS(TARVICK_LOAD)
#undef TARVICK_LOAD
}

void load_r_variadic_functions(void* library) {
#define TARVICK_LOAD(name) store_function(slots.functions.name, lookup_or_null(library, #name));
  TARVICK_R_VARIADIC_FUNCTIONS(TARVICK_LOAD)
#undef TARVICK_LOAD
}

void load_r_mutable_globals(void* library) {
#define TARVICK_LOAD(name)                                                     \
  if (auto address = get_symbol(library, #name)) {                             \
    slots.mutable_globals.name = static_cast<decltype(&::name)>(*address);     \
  }
  TARVICK_R_MUTABLE_GLOBALS(TARVICK_LOAD)
#undef TARVICK_LOAD
}

void load_r_constant_globals(void* library) {
#define TARVICK_LOAD(type, name)                                    \
  if (auto address = get_symbol(library, #name); address && *address) { \
    slots.constants.name.value = *static_cast<const type*>(*address);   \
    slots.constants.name.present = 1;                                   \
  }
  TARVICK_R_CONSTANT_GLOBALS(TARVICK_LOAD)
#undef TARVICK_LOAD
}

// R leaves by a long jump, so control does not come back; reaching `__builtin_unreachable` would
// be undefined behaviour.
void Rf_errorcall(SEXP call, const char* message) {
  slots.functions.Rf_errorcall(call, "%s", message);
  __builtin_unreachable();
}

void Rf_error(const char* message) {
  slots.functions.Rf_error("%s", message);
  __builtin_unreachable();
}

void Rprintf(const char* message) { slots.functions.Rprintf("%s", message); }

}  // namespace tarvick::r_api
