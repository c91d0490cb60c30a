#pragma once
/// How the worker process ends when R code calls `quit()` / `q()`.

#include "r_api/r_headers.hpp"

namespace tarvick::worker::embedded_r {

/// R's `ptr_R_CleanUp`. R's own clean-up ends with `exit()` deep inside R's
/// frames, which runs the process's C++ static destructors under R's feet.
/// This one takes R's steps (the save action, asking on the console when it
/// is "ask", `.Last`, exit finalizers, devices, the session temporary
/// directory), sends the collected console text, and ends the process with
/// `_exit` and R's status.
[[noreturn]] void quit_r(SA_TYPE save, int status, int run_last);

}  // namespace tarvick::worker::embedded_r
