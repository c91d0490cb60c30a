#pragma once
/// Requirement lists: the rules a `send` call's `requirements` and the
/// worker's automatic R requests pass before anything resolves them with the
/// server's rights, and the merge of one request into the session's sets.
/// Everything here is pure: it reads its input and returns a result.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "resolver/execution.hpp"
#include "server/send_arguments.hpp"
#include "python_records/records.hpp"
#include "resolver/managed_r/records.hpp"
#include "resolver/managed_r/resolver.hpp"
#include "resolver/managed_r/uv_environment.hpp"

namespace tarvick::worker_client::requirements {

/// A call's `requirements` are the argument record's own; the session's
/// automatic requests use the same record.
using server::Requirements;

/// Whether the session prepares requirements: it does, it cannot (no
/// resolver, or the built-in environment could not be prepared), or the
/// server was started with dynamic resolution turned off.
enum class Resolution { Available, Unavailable, TurnedOff };

/// The checks of one call's requirements, in their fixed order; nothing or
/// the message. Without resolution it says why: unavailable, with what to
/// install; or turned off, naming what was asked for: "dynamic environment
/// resolution is turned off (TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION is not
/// 1), so `requirements` are not prepared[: r: a, b; python: c; duckdb: d];
/// install them where the worker runs" (only the lists that hold names).
std::optional<std::string> check_send_requirements(const server::SendArguments& call, Resolution resolution);

/// The list rules, in their fixed order; nothing or the message.
std::optional<std::string> validate_requirements(const Requirements& requirements);

/// Package names the worker asks for on its own (1 to 64 plain R names).
std::optional<std::string> validate_automatic_r_packages(const std::vector<std::string>& names);

/// The state of the session's R package resolver, as far as the merge needs it.
enum class ResolverStage { Undiscovered, BuiltInBootstrap, Configured, Unavailable };

/// The session's managed Python, as far as the merge needs it.
struct PythonResolved {
  python_records::ManagedPython python;
};
struct PythonUserSelected {
  std::string selection;
};
struct PythonNotResolved {};
struct PythonUnavailable {};
using ManagedPythonState = std::variant<PythonResolved, PythonUserSelected, PythonNotResolved, PythonUnavailable>;

/// What the session's environment holds and how it may grow: the state the
/// worker client keeps under its "worker environment lock".
struct SessionRequirementState {
  ResolverStage resolver = ResolverStage::Undiscovered;
  /// RETICULATE_PYTHON when one was given.
  std::optional<std::string> python_selection;
  ManagedPythonState python = PythonUnavailable{};
  /// The R environment the worker uses now.
  std::optional<resolver::managed_r::ResolvedManagedR> current_r;
  std::set<std::string> duckdb;
  bool custom_worker = false;
  /// Python cells are enabled (`TARVICK_LANGUAGES`): without them the
  /// built-in defaults prepare no Python.
  bool python_cells = true;

  /// The libraries the session's worker has activated, one entry per path.
  std::vector<resolver::managed_r::ResolvedManagedR> activated_r;
  /// While `BuiltInBootstrap` on this host: the resolver not yet checked.
  std::optional<resolver::managed_r::BootstrapResolver> bootstrap;
  /// While `Configured` on this host: the checked resolver.
  std::optional<resolver::managed_r::RPackageResolver> configured;
  /// The `uv` the session uses for Python, and its settings.
  resolver::managed_r::UvEnvironment uv;
  /// The SSH target's preparation session: when present the resolver and
  /// the `uv` live there, not here.
  std::shared_ptr<resolver::execution::SshPreparation> ssh;
};

/// One request merged into the session's sets.
struct MergedRequirements {
  std::vector<std::string> r;  ///< sorted, without duplicates
  std::optional<python_records::PythonRequirementManifest> python;
  std::vector<std::string> duckdb;  ///< sorted, without duplicates
  std::vector<std::string> python_additions;
  bool duckdb_changed = false;
  bool r_changed = false;

  /// Whether the request asks for nothing the session lacks.
  bool unchanged() const { return !duckdb_changed && !r_changed && !python; }
};

/// A Python selection is managed when it is absent, empty or "managed".
bool python_selection_is_managed(const std::optional<std::string>& selection);

/// The session prepares nothing: no resolver, and the worker's Python is
/// the one selected, or none while the selection is the managed one.
void set_without_resolution(SessionRequirementState& state);

/// The session's resolved managed Python, or why it has none: a
/// user-selected Python, no resolver ("dynamic environment resolution is
/// unavailable"), or no managed Python at all.
std::expected<const python_records::ManagedPython*, std::string> managed_python_for_worker(
    const SessionRequirementState& state);

/// The merge: fails only when Python is asked of a session that cannot have
/// managed Python.
std::expected<MergedRequirements, std::string> merge_session_requirements(const SessionRequirementState& state,
                                                                          Requirements request);

}  // namespace tarvick::worker_client::requirements
