/*
 * Takes over the new-page and close callbacks of R's managed graphics device so that each page
 * file can be sent once its page is complete. The bridge registers a device through
 * plot_started_body, which saves the original callbacks and installs the shim's; the shim gets the
 * saved ones back through the hooks and reports page starts and closes. begin must come first and
 * finish last, and the registry must be empty at both ends of a cell that succeeds. Registry and
 * active flag are shared under one mutex, which is released before a file is read or sent.
 */
#include "r_graphics/graphics.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/io_error.hpp"
#include "common/poison.hpp"
#include "embedded/tarvick_r_graphics_sources.hpp"
#include "vorrel/fatal.hpp"
#include "vorrel/routines.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/shim.hpp"

namespace tarvick::r_graphics {
namespace {

using NewPage = void (*)(const pGEcontext, pDevDesc);
using Close = void (*)(pDevDesc);

struct ManagedDevice {
  std::string prefix;
  std::string suffix;
  NewPage saved_new_page;
  Close saved_close;
  pDevDesc device;
  // Pages started so far, which is also the number of the page now being drawn; 0 means there is
  // no file to publish yet.
  unsigned page_count = 0;
};

// Guards cell_active and registry. It must not be held while the bridge runs, because the device
// callbacks lock it too.
PoisonableMutex state_mutex;
bool cell_active = false;
std::vector<ManagedDevice> registry;

void check(PoisonableMutex::Guard& guard) {
  if (guard.poisoned()) vorrel::fatal("R graphics output lock should not be poisoned");
}

// The caller must hold state_mutex and must not keep the iterator past a change to registry.
// Callers use the result without testing it, so a device that is not registered has to end in
// fatal.
std::vector<ManagedDevice>::iterator find_device(pDevDesc device) {
  auto found = std::find_if(registry.begin(), registry.end(), [device](const ManagedDevice& d) { return d.device == device; });
  if (found == registry.end()) vorrel::fatal("managed graphics callback should belong to a managed device");
  return found;
}

// Must yield the name R made from the same pattern: prefix "plot-", page 3 and suffix ".png" give
// "plot-000003.png".
std::string page_file(const ManagedDevice& device, unsigned page) {
  return fmt::format("{}{:06d}{}", device.prefix, page, device.suffix);
}

NewPage saved_new_page(pDevDesc device) {
  auto guard = state_mutex.lock();
  check(guard);
  return find_device(device)->saved_new_page;
}

Close saved_close(pDevDesc device) {
  auto guard = state_mutex.lock();
  check(guard);
  return find_device(device)->saved_close;
}

// On the first page the count goes from 0 to 1 and nothing is sent; on the second, page 1 is sent
// and the count becomes 2. Exceptions are caught here because they must not leave a noexcept
// callback.
void page_started(pDevDesc device) noexcept {
  try {
    std::optional<std::string> finished;
    {
      auto guard = state_mutex.lock();
      check(guard);
      auto entry = find_device(device);
      if (entry->page_count > 0) finished = page_file(*entry, entry->page_count);
      ++entry->page_count;
    }
    publish_plot(finished);
  } catch (...) {
    vorrel::fatal("managed plot page could not be published");
  }
}

// Publishes the page no later page start will report, then forgets the device. The saved close
// callback has to be fetched before this, since a lookup after the erase is fatal.
void device_closed(pDevDesc device) noexcept {
  try {
    std::optional<std::string> last;
    {
      auto guard = state_mutex.lock();
      check(guard);
      auto entry = find_device(device);
      if (entry->page_count > 0) last = page_file(*entry, entry->page_count);
      registry.erase(entry);
    }
    publish_plot(last);
  } catch (...) {
    vorrel::fatal("managed plot page could not be published");
  }
}

/// Registers the current device as managed and puts the trampolines in
/// place of its new-page and close callbacks.
vorrel::Expected<SEXP> plot_started_body(SEXP path_value) {
  // R is asked for the device first, so that no owning value lives while R runs.
  pGEDevDesc current = r_api::GEcurrentDevice();
  const int version = r_api::R_GE_getVersion();
  auto path = vorrel::object::read_string(path_value);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::unexpected(vorrel::error::Error(vorrel::error::MissingValue{}));
  if (current == nullptr || current->dev == nullptr) vorrel::fatal("managed graphics device should be current");
  // Checked before the device's own fields are read or replaced below.
  if (version < 13 || version > 17) vorrel::fatal(fmt::format("R graphics engine version {} is unsupported", version));
  pDevDesc device = current->dev;
  auto guard = state_mutex.lock();
  check(guard);
  if (!cell_active) vorrel::fatal("managed plot should start during a cell");
  // A second registration would save the shim's callbacks as if they were the originals.
  if (std::any_of(registry.begin(), registry.end(), [device](const ManagedDevice& d) { return d.device == device; })) {
    vorrel::fatal("managed graphics device should be registered once");
  }
  if (device->newPage == nullptr) vorrel::fatal("managed PNG device should provide a new-page callback");
  if (device->close == nullptr) vorrel::fatal("managed PNG device should provide a close callback");
  const std::size_t placeholder = (*path)->find("%06d");
  if (placeholder == std::string::npos) vorrel::fatal("managed plot path should contain its page placeholder");
  // The 4 is the length of "%06d": "plot-%06d.png" splits into "plot-" and ".png". The original
  // callbacks are copied here, before the next lines overwrite them.
  registry.push_back(ManagedDevice{(*path)->substr(0, placeholder), (*path)->substr(placeholder + 4), device->newPage,
                                   device->close, device, 0});
  device->newPage = &worker_core::shim_new_page;
  device->close = &worker_core::shim_close_device;
  return r_api::R_NilValue;
}

SEXP tarvick_plot_started(SEXP path) {
  return vorrel::exec::guard_call([path] { return plot_started_body(path); });
}

}  // namespace

std::string_view bridge_source() { return tarvick_r_graphics_sources::graphics_R; }

void add_routines() {
  vorrel::routines::add_routine(
      vorrel::RoutineEntry{"tarvick_plot_started", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&tarvick_plot_started)), 1});
  worker_core::shim_set_graphics_hooks(
      worker_core::GraphicsHooks{&saved_new_page, &saved_close, &page_started, &device_closed});
}

// The bridge goes first, so when it fails the cell stays inactive and the error is simply
// returned.
Result<void> begin(const r_bridge::RBridge& bridge) {
  auto status = r_bridge::call_status(bridge, "begin");
  if (!status) return std::unexpected(status.error());
  auto guard = state_mutex.lock();
  check(guard);
  if (cell_active) vorrel::fatal("R graphics output cell should not be active");
  if (!registry.empty()) vorrel::fatal("R graphics devices should be empty before a cell");
  cell_active = true;
  return {};
}

// The bridge runs before the lock is taken, because closing devices re-enters device_closed, which
// needs the lock and removes their entries.
Result<void> finish(const r_bridge::RBridge& bridge) {
  auto status = r_bridge::call_status(bridge, "finish");
  auto guard = state_mutex.lock();
  check(guard);
  if (!status) {
    // Entries left by a failed finish are dropped, or the next begin would find the registry
    // filled and be fatal.
    registry.clear();
  } else if (!registry.empty()) {
    vorrel::fatal("R graphics devices should be empty after a cell");
  }
  cell_active = false;
  if (!status) return std::unexpected(status.error());
  return {};
}

// An empty optional means no page was finished, and nothing is sent.
void publish_plot(const std::optional<std::string>& page_file) {
  if (!page_file) return;
  std::ifstream in(*page_file, std::ios::binary);
  std::string bytes;
  if (in.is_open()) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    worker_core::send_image_failure(
        fmt::format("failed to read managed plot `{}`: {}", *page_file, os_error_text(errno)));
    return;
  }
  in.close();
  // Removal precedes sending, so a page whose file cannot be removed is reported as a failure and
  // its image is not sent.
  if (::unlink(page_file->c_str()) != 0) {
    worker_core::send_image_failure(
        fmt::format("failed to remove managed plot `{}`: {}", *page_file, os_error_text(errno)));
    return;
  }
  worker_core::send_image(base64::encode(bytes));
}

}  // namespace tarvick::r_graphics
