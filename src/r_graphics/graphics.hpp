#pragma once
/// Plot capture: R opens a managed PNG device whenever a plot needs a device
/// during a cell; the worker takes over the device's new-page and close
/// callbacks and publishes each finished page file as an `image` message at
/// once, in order with the cell's console output, then removes the file.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "r_bridge/bridge.hpp"

namespace tarvick::r_graphics {

/// The embedded source of the "R graphics" bridge.
std::string_view bridge_source();

/// Adds `tarvick_plot_started` to the routine registry and hands the
/// trampolines their hooks. Before R's routines are registered.
void add_routines();

/// Opens a graphics bracket: the bridge's `begin`, then the worker state
/// becomes active with no devices.
Result<void> begin(const r_bridge::RBridge& bridge);
/// Closes it: the bridge's `finish` closes the bracket's devices, whose
/// close callbacks publish their last pages.
Result<void> finish(const r_bridge::RBridge& bridge);

/// Reads, removes and sends one page file; failures are recorded.
void publish_plot(const std::optional<std::string>& page_file);

}  // namespace tarvick::r_graphics
