#include "worker/quit.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include "r_api/r_api.hpp"
#include "worker_core/core_senders.hpp"

namespace tarvick::worker::embedded_r {
namespace {

// R's clean-up steps are exported by libR but are not part of the API
// table; they are found when R quits. Only POD lives in these frames: R
// may jump out of `.Last` or out of the save question.
template <class F>
F find(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

SA_TYPE ask_to_save() {
  for (;;) {
    unsigned char answer[128] = {};
    if (r_api::ptr_R_ReadConsole()("Save workspace image? [y/n/c]: ", answer, sizeof answer, 0) == 0) {
      return SA_NOSAVE;
    }
    switch (answer[0]) {
      case 'y':
      case 'Y':
        return SA_SAVE;
      case 'n':
      case 'N':
        return SA_NOSAVE;
      case 'c':
      case 'C':
        // Cancelling the quit goes back to R's top level, as R's own does.
        if (auto jump = find<void (*)()>("Rf_jump_to_toplevel")) jump();
        return SA_NOSAVE;
      default:
        break;
    }
  }
}

}  // namespace

void quit_r(SA_TYPE save, int status, int run_last) {
  if (save == SA_DEFAULT) {
    auto* configured = find<SA_TYPE*>("SaveAction");
    save = configured != nullptr ? *configured : SA_NOSAVE;
  }
  if (save == SA_SAVEASK) save = ask_to_save();
  if (save == SA_SAVE || save == SA_NOSAVE) {
    if (run_last != 0) {
      if (auto last = find<void (*)()>("R_dot_Last")) last();
    }
  }
  if (save == SA_SAVE && r_api::R_DirtyImage() != 0) {
    if (auto save_image = find<void (*)()>("R_SaveGlobalEnv")) save_image();
  }
  if (auto finalizers = find<void (*)()>("R_RunExitFinalizers")) finalizers();
  if (save != SA_SUICIDE) {
    if (auto devices = find<void (*)()>("Rf_KillAllDevices")) devices();
  }
  if (auto clean = find<void (*)()>("R_CleanTempDir")) clean();
  worker_core::flush_console_output(true);
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tarvick::worker::embedded_r
