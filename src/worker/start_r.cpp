#include <pthread.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/io_error.hpp"
#include "r_api/r_api.hpp"
#include "r_environment/environment.hpp"
#include "r_graphics/graphics.hpp"
#include "sql/dbi_bridge.hpp"
#include "vorrel/lib.hpp"
#include "vorrel/parse.hpp"
#include "vorrel/routines.hpp"
#include "worker/console_hooks.hpp"
#include "worker/console_input.hpp"
#include "worker/embedded_r.hpp"
#include "worker/r_symbols.hpp"
#include "worker/shim.hpp"

namespace tarvick::worker::embedded_r {
namespace {

// R keeps pointers into its argument vector for the life of the process.
std::array<char[16], 4> argument_storage{};
std::array<char*, 5> argument_vector{};
bool arguments_initialized = false;

}  // namespace

Result<void> restore_default_sigint() {
  if (::signal(SIGINT, SIG_DFL) == SIG_ERR) return fail(os_error_text(errno));
  sigset_t set;
  if (sigemptyset(&set) != 0 || sigaddset(&set, SIGINT) != 0) return fail(os_error_text(errno));
  if (int code = pthread_sigmask(SIG_UNBLOCK, &set, nullptr); code != 0) return fail(os_error_text(code));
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
  r_api::Rf_initialize_R(4, argument_vector.data());

  r_api::R_Interactive() = TRUE;
  r_api::R_Consolefile() = nullptr;
  r_api::R_Outputfile() = nullptr;
  r_api::ptr_R_WriteConsole() = nullptr;
  r_api::ptr_R_WriteConsoleEx() = &write_console;
  r_api::ptr_R_ReadConsole() = &shim_read_console;
  r_api::ptr_R_ShowMessage() = &show_message;
  r_api::ptr_R_Busy() = &set_busy;

  r_api::setup_Rmainloop();
  vorrel::lib::load_r_constants(library);

  r_graphics::add_routines();
  r_environment::add_routines();
  sql::add_routines();
  vorrel::routines::register_routines();
  vorrel::lib::initialize_modules();

  auto width = vorrel::parse::eval_text("base::options(width = 200L)");
  if (!width) return fail(width.error().text());

  if (auto resolved = resolve_r_symbols(); !resolved) return resolved;

  auto wakeup = input::create_interrupt_wakeup();
  if (!wakeup) return std::unexpected(wakeup.error());
  if (shim_install_r_sigint(&read_console, interrupt_checker(), &r_api::R_interrupts_pending(), *wakeup) != 0) {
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
  auto sql = sql::initialize_dbi_bridge();
  if (!sql) return std::unexpected(sql.error());
  return Bridges{*graphics, *environment, *sql};
}

}  // namespace tarvick::worker::embedded_r
