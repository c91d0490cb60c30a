/*
 * Wraps R's start-up steps so that a caller holds one library handle and passes it to each loading
 * stage in turn.
 */
#include "vorrel/lib.hpp"

#include "r_api/r_api.hpp"
#include "vorrel/fatal.hpp"
#include "vorrel/modules.hpp"

namespace tarvick::vorrel::lib {

library::LibraryHandle open_r_library(const std::filesystem::path& home) {
  return library::open_library(library::find_r_library(home, "R"));
}

void load_r_api(const library::LibraryHandle& library) {
  r_api::load_r_functions(library.get());
  r_api::load_r_variadic_functions(library.get());
  r_api::load_r_mutable_globals(library.get());
}

// Separate from `load_r_api` because R fills in these globals during its own set-up; copies taken
// earlier would hold unset values.
void load_r_constants(const library::LibraryHandle& library) { r_api::load_r_constant_globals(library.get()); }

void initialize_modules() {
  if (auto initialised = modules::initialize(); !initialised) {
    fatal("failed to load the R modules of the R interface library: " + initialised.error().text());
  }
}

}  // namespace tarvick::vorrel::lib
