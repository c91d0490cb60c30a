#include <dlfcn.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/io_error.hpp"
#include "r_api/r_api.hpp"
#include "r_environment/environment.hpp"
#include "python/bridge.hpp"
#include "r_graphics/graphics.hpp"
#include "vorrel/exec.hpp"
#include "sql/dbi_bridge.hpp"
#include "vorrel/lib.hpp"
#include "vorrel/parse.hpp"
#include "vorrel/routines.hpp"
#include "worker_core/console_hooks.hpp"
#include "worker_core/console_input.hpp"
#include "worker/cell.hpp"
#include "worker/embedded_r.hpp"
#include "worker/quit.hpp"
#include "worker/r_symbols.hpp"
#include "worker_core/shim.hpp"

namespace tarvick::worker::embedded_r {
namespace {

// R keeps pointers into its argument vector for the life of the process.
std::array<char[16], 4> argument_storage{};
std::array<char*, 5> argument_vector{};
bool arguments_initialized = false;

Result<sigset_t> sigint_set() {
  sigset_t set;
  if (sigemptyset(&set) != 0 || sigaddset(&set, SIGINT) != 0) return fail(os_error_text(errno));
  return set;
}

/// Everything the worker sends is UTF-8 and cell source arrives as UTF-8;
/// R takes its character encoding from the locale it inherits. A character
/// locale of another encoding (the C locale when LANG is unset) becomes
/// C.UTF-8; the other categories keep what they inherited.
void use_utf8_character_locale() {
  bool utf8 = false;
  if (locale_t inherited = ::newlocale(LC_CTYPE_MASK, "", nullptr)) {
    const char* codeset = ::nl_langinfo_l(CODESET, inherited);
    utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
    ::freelocale(inherited);
  }
  if (utf8) return;
  locale_t probe = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (probe == nullptr) return;
  ::freelocale(probe);
  // LC_ALL overrides every category: it is handed to the categories one by
  // one so that LC_CTYPE alone can change.
  if (const char* all = std::getenv("LC_ALL"); all != nullptr && *all != '\0') {
    const std::string value = all;
    for (const char* name : {"LC_COLLATE", "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LC_MESSAGES", "LC_PAPER",
                             "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"}) {
      ::setenv(name, value.c_str(), 1);
    }
    ::unsetenv("LC_ALL");
  }
  ::setenv("LC_CTYPE", "C.UTF-8", 1);
}

/// The height of R's protection stack, for checks that many cells leave it
/// where it was (the worker's long-running tests).
SEXP tarvick_protection_height() {
  return vorrel::exec::guard_call([]() -> vorrel::Expected<SEXP> {
    const auto* top = static_cast<const int*>(dlsym(RTLD_DEFAULT, "R_PPStackTop"));
    return r_api::Rf_ScalarInteger(top != nullptr ? *top : -1);
  });
}

/// R's SIGPIPE handler raises an R error from inside the signal handler;
/// with none, SIGPIPE would end the worker. A handler that does nothing
/// lets the write fail with EPIPE instead, and programs the worker starts
/// get the default action back when they exec.
void ignore_sigpipe(int) {}

}  // namespace

Result<void> restore_default_sigint() {
  if (::signal(SIGINT, SIG_DFL) == SIG_ERR) return fail(os_error_text(errno));
  auto set = sigint_set();
  if (!set) return std::unexpected(set.error());
  if (int code = pthread_sigmask(SIG_BLOCK, &*set, nullptr); code != 0) return fail(os_error_text(code));
  return {};
}

Result<void> release_sigint() {
  auto set = sigint_set();
  if (!set) return std::unexpected(set.error());
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1) {
    // An interrupt of the start-up has nothing to interrupt any more.
    const timespec now{0, 0};
    while (sigtimedwait(&*set, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  if (int code = pthread_sigmask(SIG_UNBLOCK, &*set, nullptr); code != 0) return fail(os_error_text(code));
  return {};
}

Result<void> start_r(const std::filesystem::path& r_home) {
  vorrel::library::LibraryHandle library = vorrel::lib::open_r_library(r_home);
  vorrel::lib::load_r_api(library);

  if (arguments_initialized) return fail("R arguments were already initialized");
  arguments_initialized = true;
  const char* arguments[] = {"tarvick", "--quiet", "--interactive", "--vanilla"};
  for (std::size_t i = 0; i < 4; ++i) {
    std::strncpy(argument_storage[i], arguments[i], sizeof argument_storage[i] - 1);
    argument_vector[i] = argument_storage[i];
  }
  use_utf8_character_locale();
  // R's own handlers for SIGSEGV, SIGILL, SIGBUS, SIGPIPE and SIGUSR1/2 run
  // R code, or R's interactive crash menu, from inside the signal handler.
  // Without them a crash ends the worker with its signal at once; R's
  // recovery from a C stack overflow in R code is R's own stack check and
  // stays. SIGINT is the worker's handler below.
  r_api::R_SignalHandlers() = 0;
  r_api::Rf_initialize_R(4, argument_vector.data());

  r_api::R_Interactive() = TRUE;
  r_api::R_Consolefile() = nullptr;
  r_api::R_Outputfile() = nullptr;
  r_api::ptr_R_WriteConsole() = nullptr;
  r_api::ptr_R_WriteConsoleEx() = &worker_core::write_console;
  r_api::ptr_R_ReadConsole() = &worker_core::shim_read_console;
  r_api::ptr_R_ShowMessage() = &worker_core::show_message;
  r_api::ptr_R_Busy() = &worker_core::set_busy;
  r_api::ptr_R_CleanUp() = &quit_r;

  r_api::setup_Rmainloop();
  vorrel::lib::load_r_constants(library);
  struct sigaction pipe_action{};
  pipe_action.sa_handler = &ignore_sigpipe;
  sigemptyset(&pipe_action.sa_mask);
  pipe_action.sa_flags = SA_RESTART;
  if (sigaction(SIGPIPE, &pipe_action, nullptr) != 0) return fail(os_error_text(errno));

  r_graphics::add_routines();
  r_environment::add_routines();
  vorrel::routines::add_routine({"tarvick_protection_height",
                                 reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&tarvick_protection_height)), 0});
  add_cell_routines();
  python::add_routines();
  sql::add_routines();
  vorrel::routines::register_routines();
  vorrel::lib::initialize_modules();

  auto width = vorrel::parse::eval_text("base::options(width = 200L)");
  if (!width) return fail(width.error().text());

  if (auto resolved = resolve_r_symbols(); !resolved) return resolved;

  auto wakeup = worker_core::create_interrupt_wakeup();
  if (!wakeup) return std::unexpected(wakeup.error());
  if (worker_core::shim_install_r_sigint(&worker_core::read_console, interrupt_checker(),
                                         &r_api::R_interrupts_pending(), *wakeup) != 0) {
    return fail(os_error_text(errno));
  }
  return {};
}

Result<std::string> session_temp_directory() {
  auto value = vorrel::parse::eval_text("base::tempdir()");
  if (!value) return fail(value.error().text());
  auto text = vorrel::object::to_string(std::move(*value));
  if (!text) return fail(text.error().text());
  return std::move(*text);
}

Result<Bridges> initialize_bridges() {
  auto graphics = r_bridge::initialize(r_graphics::bridge_source(), "R graphics");
  if (!graphics) return std::unexpected(graphics.error());
  auto environment = r_bridge::initialize(r_environment::bridge_source(), "R environment");
  if (!environment) return std::unexpected(environment.error());
  return Bridges{*graphics, *environment};
}

}  // namespace tarvick::worker::embedded_r
