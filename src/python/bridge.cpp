/*
 * Joins R to an embedded Python: it builds the bridge's R source, registers the native routines R
 * calls, and runs cells. The routines convert their R arguments and hand over to the library
 * functions. A cell first makes sure Python has started, by evaluating an empty source through the
 * bridge, and then runs through library::run_cell.
 */
#include "python/bridge.hpp"

#include <fmt/format.h>

#include "embedded/tarvick_python_sources.hpp"
#include "python/library.hpp"
#include "python/routine_support.hpp"
#include "python/runtime.hpp"
#include "python/services.hpp"
#include "worker_core/core_senders.hpp"

namespace tarvick::python {
namespace {

SEXP initialize_python_routine(SEXP python, SEXP libpython, SEXP pythonhome) {
  // Arguments are converted before anything is initialized, so a bad one is reported with the
  // interpreter untouched.
  return vorrel::exec::guard_call([python, libpython, pythonhome]() -> vorrel::Expected<SEXP> {
    auto program = string_argument(python);
    if (!program) return std::unexpected(std::move(program.error()));
    auto home = string_argument(pythonhome);
    if (!home) return std::unexpected(std::move(home.error()));
    auto path = libpython_argument(libpython);
    if (!path) return std::unexpected(std::move(path.error()));
    auto owned = library::initialize_interpreter(*path, *program, *home);
    if (!owned) return routine_error(owned.error());
    return r_api::Rf_ScalarLogical(*owned ? 1 : 0);
  });
}

SEXP load_python_library_routine(SEXP libpython) {
  return vorrel::exec::guard_call([libpython]() -> vorrel::Expected<SEXP> {
    auto path = libpython_argument(libpython);
    if (!path) return std::unexpected(std::move(path.error()));
    auto owned = library::attach_interpreter(*path);
    if (!owned) return routine_error(owned.error());
    return r_api::Rf_ScalarLogical(*owned ? 1 : 0);
  });
}

SEXP finish_python_initialization_routine() {
  return vorrel::exec::guard_call([]() -> vorrel::Expected<SEXP> {
    if (auto finished = library::finish_initialization(); !finished) return routine_error(finished.error());
    return r_api::R_NilValue;
  });
}

}  // namespace

std::string bridge_source() {
  // Doubled braces are fmt's escape for literal ones. The first source must be a single R
  // expression, as it sits in parentheses and its value becomes `state`; the second runs in the
  // same environment and can use `state`, which is the result.
  return fmt::format(
      "base::local(\n  {{\n    state <- ({})\n{}\n    state\n  }},\n  envir = base::new.env(parent = base::baseenv())\n)",
      tarvick_python_sources::bridge_R, tarvick_python_sources::installer_R);
}

Result<PythonBridge> initialize_bridge() {
  auto bridge = r_bridge::initialize(bridge_source(), "Python");
  if (!bridge) return std::unexpected(bridge.error());
  return PythonBridge{*bridge};
}

void add_routines() {
  // The number is the routine's argument count and must match its parameter list.
  add_routine("tarvick_initialize_python", &initialize_python_routine, 3);
  add_routine("tarvick_load_python_library", &load_python_library_routine, 1);
  add_routine("tarvick_finish_python_initialization", &finish_python_initialization_routine, 0);
  add_runtime_routines();
  add_services_routines();
  add_preparation_routines();
}

Result<std::optional<CellStop>> evaluate_cell(PythonBridge& bridge, std::string_view source) {
  // The name takes the counter before it is raised: at 4 the cell is "<tarvick:python:e4>" and the
  // next gets 5, even if this one never runs.
  const std::string file_name = fmt::format("<tarvick:python:e{}>", bridge.cell_counter);
  ++bridge.cell_counter;
  // The flag is set only after a confirmed start, so a failed or interrupted one is tried again by
  // the next cell.
  if (!bridge.runtime_ready) {
    auto outcome = r_bridge::evaluate_source(bridge.bridge, "");
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == r_bridge::SourceOutcome::Interrupted) {
      worker_core::send_console_output(worker_core::Stream::Diagnostic,
                                       "KeyboardInterrupt: Python's start was interrupted; cell was not run\n");
      // The default stop has end 0 and failed false: no byte of the source ran.
      return CellStop{};
    }
    // A Python that could not be started was reported as the cell's error.
    auto ready = r_bridge::call_status(bridge.bridge, "runtime_ready");
    if (!ready) return std::unexpected(ready.error());
    if (*ready != 1) return CellStop{};
    bridge.runtime_ready = true;
  }
  return library::run_cell(source, file_name);
}

}  // namespace tarvick::python
