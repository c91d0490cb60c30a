#pragma once
/// The Python side of the worker as the worker loop sees it: the "Python"
/// R bridge that hooks the worker into reticulate, Python cells, and the
/// preparation of a server-managed Python environment. Python itself starts
/// lazily, when R code or the first Python cell needs it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "python/runtime.hpp"
#include "r_bridge/bridge.hpp"
#include "r_environment/environment.hpp"

namespace tarvick::python {

struct PythonBridge {
  r_bridge::RBridge bridge;
  std::uint64_t cell_counter = 1;  ///< number of the next cell, in its file name
  bool runtime_ready = false;      ///< the bridge's `evaluate` has initialised the runtime
};

/// The bridge source: the template with the bridge environment program and
/// the initialiser installer in place.
std::string bridge_source();

/// Creates the "Python" bridge.
Result<PythonBridge> initialize_bridge();

/// Adds every `.Call` routine of the Python side to the registry; before R's
/// routines are registered.
void add_routines();

/// One Python cell, named "<tarvick:python:e{n}>". Errors of the user's code
/// are printed and are not errors here; the first cell initialises the
/// runtime, and a cell interrupted during that does not run. Where the cell
/// stopped, or nothing when it ran to its end.
Result<std::optional<CellStop>> evaluate_cell(PythonBridge& bridge, std::string_view source);

/// `prepare_python`: adds the packages to the managed requirements with
/// R's interrupts held; an interrupt meanwhile is dropped.
Result<r_environment::PythonPreparationOutcome> prepare_python(PythonBridge& bridge,
                                                               const std::vector<std::string>& packages);

}  // namespace tarvick::python
