#pragma once
/// The module `_tarvick_services`: Python's standard streams, `input`,
/// figures and SIGINT connected to the worker's console protocol. Five
/// methods implemented here (output, diagnostics, input, plot images,
/// interrupt) and a short embedded hooks source that puts them in place, in
/// the worker process and on its main thread only.

#include "common/error.hpp"
#include "python/library.hpp"

namespace tarvick::python {

/// Installs the services (GIL taken here). The first time: the module, its
/// methods and hooks; every later time only the SIGINT handlers again,
/// because reticulate puts its own back after injecting its hooks.
Result<void> install_services();

/// Hands `set_interrupt` (CPython's `PyErr_SetInterrupt`) to the worker's
/// SIGINT handler; "failed to install Python interrupt handler: {}".
Result<void> install_interrupt_hook(void (*set_interrupt)());

/// Adds the `.Call` routine `tarvick_install_python_services` to the registry.
void add_services_routines();

}  // namespace tarvick::python
