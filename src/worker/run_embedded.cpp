#include "worker/core_senders.hpp"
#include "worker/core_slots.hpp"
#include "worker/embedded_r.hpp"
#include "worker/r_symbols.hpp"

namespace tarvick::worker::embedded_r {
namespace {

/// Everything after R has started; R's temporary directory outlives none of
/// its ways out.
Result<void> run_started(sideband::WorkerSideband sideband) {
  auto temp = session_temp_directory();
  if (!temp) return std::unexpected(temp.error());
  sideband::SidebandWriter writer = sideband.writer;
  if (auto installed = core::install_sideband(std::move(sideband.reader), std::move(sideband.writer)); !installed) {
    return installed;
  }
  auto bridges = initialize_bridges();
  if (!bridges) return std::unexpected(bridges.error());
  if (auto sent = core::send_message(worker_relay::WorkerMessage(worker_relay::Ready{})); !sent) return sent;
  EmbeddedWorker worker{bridges->graphics, bridges->environment, bridges->sql, std::move(writer)};
  return run_worker(worker);
}

}  // namespace

Result<void> run_embedded(const std::filesystem::path& r_home, sideband::WorkerSideband sideband) {
  if (auto restored = restore_default_sigint(); !restored) return restored;
  Result<void> result = start_r(r_home);
  if (result) result = run_started(std::move(sideband));
  clean_temp_dir();
  return result;
}

}  // namespace tarvick::worker::embedded_r
