#pragma once
/// The constant description of each container backend: its name in
/// messages, the owned thing, the owner subcommand, how its runtime probe
/// runs, and how long the worker client waits for its owner to retire.

#include <chrono>
#include <string_view>

#include "common/process/backend_command.hpp"
#include "settings/target/records.hpp"

namespace tarvick::target_session {

struct ContainerKind {
  /// The target kind in messages: "Docker", "Docker Sandbox".
  std::string_view label;
  /// The owned thing in messages: "container", "microVM".
  std::string_view noun;
  /// The subcommand of this program that owns one container or microVM.
  std::string_view owner_subcommand;
  process::CliOutput probe_output;
  /// How long a cancelled probe's owner gets to retire by itself.
  std::chrono::milliseconds probe_input_grace;
  /// How long the worker client waits for an owner asked to retire.
  std::chrono::milliseconds launcher_retirement_wait;
  /// The sandbox provider the in-target launcher is told.
  settings::Provider provider;
};

/// A Docker owner asked to retire stops its transport, removes its
/// container and confirms the removal by listing before it reports, each
/// step bounded by its own deadline; the wait covers the owner's worst case
/// from the end of its input to its exit, so a slow but successful removal
/// is not counted unconfirmed (which would break the target for good).
extern const ContainerKind kDocker;
extern const ContainerKind kDockerSandbox;

}  // namespace tarvick::target_session
