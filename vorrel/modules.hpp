#pragma once
/// The library's own R modules: four R source files compiled into the
/// program and installed into one private environment, the vorrel
/// environment, once R is set up.

#include <optional>
#include <string_view>

#include "vorrel/error.hpp"

namespace tarvick::vorrel::modules {

/// The vorrel environment, or nullptr before `initialize` made it.
SEXP vorrel_environment();

/// Creates the vorrel environment (enclosed by R's base environment, kept for
/// the life of the process) and installs the modules: init.R under the plain
/// top-level guard first, then every module under the full guard. Once per
/// process, after R's set-up and the routine registration.
Expected<void> initialize();

/// The bytes of the embedded module `path` (backslashes read as slashes),
/// looked up exactly by name.
std::optional<std::string_view> find_asset(std::string_view path);

/// Installs init.R into `environment` under `R_ToplevelExec` only: it must
/// not need `try_catch_handler`, which it defines.
Expected<void> run_init(SEXP environment);

/// Installs the module `name` into `environment` under the full guard.
Expected<void> source_asset(std::string_view name, SEXP environment);

/// Parses `text` and sources its expressions into `environment` with
/// `base::source` under the full guard.
Expected<void> source_text(std::string_view text, SEXP environment);

}  // namespace tarvick::vorrel::modules
