#pragma once
/// The start-up operations of the R interface library, in the order the
/// worker runs them: open the R library from the R home, resolve the API,
/// (start R), copy R's constants, (register routines), install the modules.

#include <filesystem>

#include "vorrel/library.hpp"

namespace tarvick::vorrel::lib {

/// Opens `{home}/lib/libR.so`. Fatal when it is missing or cannot be opened.
library::LibraryHandle open_r_library(const std::filesystem::path& home);

/// Resolves R's functions, variadic functions and mutable globals. Before
/// `Rf_initialize_R`.
void load_r_api(const library::LibraryHandle& library);

/// Copies R's constants. Only after `setup_Rmainloop` has returned.
void load_r_constants(const library::LibraryHandle& library);

/// Creates the vorrel environment and installs the R modules; fatal on failure.
void initialize_modules();

}  // namespace tarvick::vorrel::lib
