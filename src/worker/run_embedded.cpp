#include "python/library.hpp"
#include "sql/dbi_bridge.hpp"
#include "worker_core/process_environment.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"
#include "worker/embedded_r.hpp"
#include "worker/r_symbols.hpp"

namespace tarvick::worker::embedded_r {
namespace {

/// Everything after R has started; R's temporary directory outlives none of
/// its ways out.
Result<void> run_started(sideband::WorkerSideband sideband) {
  auto temp = session_temp_directory();
  if (!temp) return std::unexpected(temp.error());
  if (auto prepared = worker_core::prepare_process_environment(*temp); !prepared) return prepared;
  sideband::SidebandWriter writer = sideband.writer;
  if (auto installed = worker_core::install_sideband(std::move(sideband.reader), std::move(sideband.writer));
      !installed) {
    return installed;
  }
  if (auto started = worker_core::start_console_flusher(); !started) return started;
  auto bridges = initialize_bridges();
  if (!bridges) return std::unexpected(bridges.error());
  auto python_bridge = python::initialize_bridge();
  if (!python_bridge) return std::unexpected(python_bridge.error());
  // The SQL bridge comes after Python's: its tools environment reaches
  // Python's main module. Every bridge exists before `ready`, so a bridge
  // that cannot be made fails the start instead of a worker already counted
  // as ready.
  auto sql_bridge = sql::initialize_dbi_bridge();
  if (!sql_bridge) return std::unexpected(sql_bridge.error());
  if (auto sent = worker_core::send_message(protocol::WorkerMessage(protocol::Ready{})); !sent) return sent;
  if (auto released = release_sigint(); !released) return released;
  EmbeddedWorker worker{bridges->graphics, bridges->environment, *sql_bridge, std::move(writer), std::move(*python_bridge)};
  Result<void> result = run_worker(worker);
  // The main thread holds the GIL again while the process ends.
  if (auto released = python::library::release_at_exit(); !released) return released;
  return result;
}

}  // namespace

Result<void> run_embedded(const std::filesystem::path& r_home, sideband::WorkerSideband sideband) {
  Result<void> result = start_r(r_home);
  if (result) result = run_started(std::move(sideband));
  worker_core::flush_console_output(true);
  clean_temp_dir();
  return result;
}

}  // namespace tarvick::worker::embedded_r
