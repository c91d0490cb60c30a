#pragma once
/// The private Python runtime `_tarvick` (installed once per process from
/// embedded source, out of the user's `__main__`), the call that runs one
/// cell through it, and the routines of environment preparation.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace tarvick::python {

/// Where a Python cell stopped before its end: its source before byte `end`
/// ran, none after it did; `failed` when the statement ending there raised
/// the error that stopped it.
struct CellStop {
  std::uint64_t end = 0;
  bool failed = false;
};

namespace library {

/// Installs the runtime once per process; later calls do nothing.
Result<void> install_runtime(std::string_view source);

/// Calls `_tarvick.eval_cell(source, file_name)`: where the cell stopped, or
/// nothing when it ran to its end. The cell's own exceptions are printed by
/// the runtime and are not errors here; a runtime that fails, or a stop it
/// cannot tell, is a stop before anything of the cell.
Result<std::optional<CellStop>> run_cell(std::string_view source, std::string_view file_name);

/// Flushes Python's standard streams and their buffers (once the runtime is
/// installed: `_tarvick.flush_standard_streams`), then C's standard output
/// and error, so that what a cell wrote through them leaves the process
/// before the cell ends. A failure of Python's part is printed and passed by.
void flush_standard_streams();

}  // namespace library

/// A module that rides on the private runtime (it may import `_tarvick`),
/// installed by `tarvick_install_python_runtime` right after the runtime, on
/// every call of the routine, in the order added. Libraries above this one
/// hand theirs in here, so the dependency points one way.
using RuntimeExtension = Result<void> (*)();
/// Before R's routines are registered.
void add_runtime_extension(RuntimeExtension extension);

/// `tarvick_install_python_runtime`.
void add_runtime_routines();

/// `tarvick_resolve_python`, `tarvick_python_activated`,
/// `tarvick_resolve_python_version`.
void add_preparation_routines();

}  // namespace tarvick::python
