#pragma once
/// The decisions a `send` makes from its arguments alone: the refusals
/// checked before anything runs, which of the four paths it takes, its cell,
/// and how long it waits.

#include <chrono>
#include <optional>
#include <string>

#include "server/send_arguments.hpp"
#include "server/worker_client.hpp"
#include "worker_client/requirements/requirements.hpp"
#include "worker_client/send/cell.hpp"

namespace tarvick::worker_client::send {

/// More than one cell, or a cell in a language `TARVICK_LANGUAGES` left out;
/// answered with the message alone.
std::optional<std::string> check_cell_arguments(const server::SendArguments& arguments,
                                                const EnabledLanguages& languages);

/// The requirement checks: a container target refuses requirements
/// (`container_kind` names it), then the requirement rules of the call.
std::optional<std::string> check_requirement_arguments(const server::SendArguments& arguments,
                                                       const std::optional<std::string>& container_kind,
                                                       requirements::Resolution resolution);

enum class SendPath {
  /// `control` given.
  Control,
  /// Requirements without a cell.
  RequirementsOnly,
  /// Requirements and a cell.
  RequirementsWithCell,
  /// A cell, stdin, or nothing.
  Plain,
};
SendPath choose_path(const server::SendArguments& arguments);

/// The cell of the call, if it has one (the first of `r`, `python`, `sql`),
/// its source moved out of the arguments.
std::optional<Cell> take_cell(server::SendArguments& arguments);

/// `timeout_ms` as a duration, saturating at the longest one.
std::chrono::nanoseconds send_timeout(std::uint64_t timeout_ms);

}  // namespace tarvick::worker_client::send
