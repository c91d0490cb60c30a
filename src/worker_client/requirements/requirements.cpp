/*
 * Checks the R, Python and DuckDB names a session may be asked to prepare, and works out what one
 * request adds to the sets it already holds. check_send_requirements first answers for sessions
 * without resolution, then for calls whose parts do not fit together, and hands the lists to
 * validate_requirements. merge_session_requirements repeats none of the list rules, so names must
 * be checked before they reach it. It reads the state without changing it and returns the unions
 * with flags for what is new; storing them is left to the caller.
 */
#include "worker_client/requirements/requirements.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8.hpp"
#include "resolver/managed_python/validate.hpp"

namespace tarvick::worker_client::requirements {

namespace {

// Applies to each list on its own, so a request may hold 64 R, 64 Python and 64 DuckDB names
// together. validate_requirements writes the number out in its messages, so a change here must be
// made there too.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxDuckdbName = 64;

// Plain ASCII ranges keep the name rules independent of the locale, and no byte of a multi-byte
// UTF-8 character can match them.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// The first character has the tighter rule, so `h3` passes while `3h` and `_json` fail. The empty
// test must come first because name[0] is read right after it.
bool valid_duckdb_name(std::string_view name) {
  if (name.empty() || !lower(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return lower(c) || digit(c) || c == '_'; });
}

// Both ends are tested before the scan: `R6` and `data.table` pass, `x.` fails on its last
// character, and `my_pkg` fails in the scan because of the underscore.
bool valid_automatic_name(std::string_view name) {
  if (name.empty() || !letter(name[0])) return false;
  if (!letter(name.back()) && !digit(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return letter(c) || digit(c) || c == '.'; });
}

// Returns a reference to one static list. The merge takes begin() and end() from two separate
// calls, which form a valid range only because both calls give the same vector.
const std::vector<std::string>& built_in_r_defaults() {
  static const std::vector<std::string> kDefaults{"tidyverse", "reticulate", "DBI", "duckdb", "arrow", "nanoarrow"};
  return kDefaults;
}

const std::vector<std::string>& custom_worker_r_defaults() {
  static const std::vector<std::string> kDefaults{"DBI", "duckdb", "jsonlite"};
  return kDefaults;
}

// The starting manifest while no Python is resolved; additions are appended to these two packages
// and do not replace them.
python_records::PythonRequirementManifest python_default() {
  python_records::PythonRequirementManifest manifest;
  manifest.packages = {"numpy", "pandas"};
  return manifest;
}

// Returns the reason why Python packages cannot be added, or nothing when they can. The order
// matters: a custom worker is refused whatever its Python state is.
std::optional<std::string> python_compatibility(const SessionRequirementState& state) {
  constexpr std::string_view user_selected =
      "managed Python requirements are disabled because the session uses a user-selected Python environment";
  if (state.custom_worker) return "Python requirements are unavailable with a custom worker";
  // During bootstrap only the selection decides. The state's Python still has its default,
  // PythonUnavailable, until something sets it, so going on to the tests below could refuse a
  // session whose Python is yet to be prepared.
  if (state.resolver == ResolverStage::BuiltInBootstrap) {
    if (!python_selection_is_managed(state.python_selection)) return std::string(user_selected);
    return std::nullopt;
  }
  if (std::holds_alternative<PythonUnavailable>(state.python)) return "managed Python environment is unavailable";
  if (std::holds_alternative<PythonUserSelected>(state.python)) return std::string(user_selected);
  if (std::holds_alternative<PythonNotResolved>(state.python)) return "dynamic environment resolution is unavailable";
  return std::nullopt;
}

/// Resolution turned off by whoever started the server: a resolver would
/// change nothing, the packages asked for are what the user must install.
std::string turned_off(const Requirements& requirements) {
  std::string asked;
  // The first list that holds names opens with ": " and later ones with "; ", so r = dplyr and
  // duckdb = spatial give ": r: dplyr; duckdb: spatial". If all lists are empty the text stays
  // empty and the sentence closes up around it.
  auto add = [&asked](std::string_view label, const std::vector<std::string>& names) {
    if (names.empty()) return;
    asked += fmt::format("{}{}: {}", asked.empty() ? ": " : "; ", label, fmt::join(names, ", "));
  };
  add("r", requirements.r);
  add("python", requirements.python);
  add("duckdb", requirements.duckdb);
  return fmt::format(
      "dynamic environment resolution is turned off (TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION is not 1), so "
      "`requirements` are not prepared{}; install them where the worker runs",
      asked);
}

}  // namespace

std::expected<const python_records::ManagedPython*, std::string> managed_python_for_worker(
    const SessionRequirementState& state) {
  // The pointer refers into `state` itself, so it is valid only while that state lives and its
  // Python alternative is not replaced.
  if (const auto* resolved = std::get_if<PythonResolved>(&state.python)) return &resolved->python;
  if (std::holds_alternative<PythonUserSelected>(state.python)) {
    return std::unexpected(
        "managed Python requirements are disabled because the session uses a user-selected Python environment");
  }
  if (std::holds_alternative<PythonNotResolved>(state.python)) {
    return std::unexpected("dynamic environment resolution is unavailable");
  }
  return std::unexpected("managed Python environment is unavailable");
}

bool python_selection_is_managed(const std::optional<std::string>& selection) {
  return !selection || selection->empty() || *selection == "managed";
}

void set_without_resolution(SessionRequirementState& state) {
  state.resolver = ResolverStage::Unavailable;
  if (python_selection_is_managed(state.python_selection)) {
    state.python = PythonNotResolved{};
  } else {
    // Reading the selection needs no further test: an absent one counts as managed and took the
    // other branch.
    state.python = PythonUserSelected{*state.python_selection};
  }
}

std::optional<std::string> check_send_requirements(const server::SendArguments& call, Resolution resolution) {
  if (!call.requirements) return std::nullopt;
  if (resolution == Resolution::TurnedOff) return turned_off(*call.requirements);
  if (resolution == Resolution::Unavailable) {
    return "dynamic environment resolution is unavailable; install `ir` or `uv` and restart Tarvick";
  }
  // Only a call with neither cell nor control is refused for its stdin, and empty stdin text
  // counts as none. Requirements with "" go on to the list rules; requirements with "1\n" stop
  // here.
  if (!call.has_cell() && !call.control && call.stdin_text && !call.stdin_text->empty()) {
    return "requirements-only `send` performs standalone preparation and cannot also queue stdin";
  }
  if (call.control == server::SendControl::Interrupt) {
    if (!call.has_cell()) return "`requirements` with `control = \"interrupt\"` requires a code cell";
    // Checked after the interrupt was delivered, by the cell's submission.
    return std::nullopt;
  }
  return validate_requirements(*call.requirements);
}

// Each rule runs over a whole list before the next rule starts, so the message depends on the
// order of the rules and not on the order of the entries. With `Bad` followed by a name of 65
// characters, the length is reported, not the capital letter.
std::optional<std::string> validate_requirements(const Requirements& requirements) {
  if (requirements.duckdb.size() > kMaxEntries) return "`requirements.duckdb` accepts at most 64 extensions";
  if (requirements.r.empty() && requirements.python.empty() && requirements.duckdb.empty()) {
    return "at least one of `requirements.r`, `requirements.python`, or `requirements.duckdb` is required";
  }
  for (const std::string& name : requirements.duckdb) {
    if (name.size() > kMaxDuckdbName) return "DuckDB extension names must be at most 64 ASCII characters";
  }
  for (const std::string& name : requirements.duckdb) {
    if (!valid_duckdb_name(name)) {
      return "DuckDB extension names must start with a lowercase ASCII letter and contain only lowercase ASCII "
             "letters, digits, and underscores";
    }
  }
  if (requirements.r.size() > kMaxEntries) return "`requirements.r` accepts at most 64 requirements";
  for (const std::string& entry : requirements.r) {
    if (utf8::trim_white_space(entry).empty()) return "R requirement strings must not be empty";
  }
  for (const std::string& entry : requirements.r) {
    // The explicit length of 3 is needed because the set starts with NUL; built from the bare
    // literal, the view would be empty and match nothing.
    if (entry.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return "R requirement strings must not contain NUL or line breaks";
    }
  }
  for (const std::string& entry : requirements.r) {
    // `ir` would read an entry that starts with "-" as one of its options.
    if (entry.starts_with('-')) {
      return fmt::format("R requirement `{}` is not accepted: R requirement strings must not start with \"-\"",
                         entry);
    }
  }
  if (requirements.python.size() > kMaxEntries) return "`requirements.python` accepts at most 64 requirements";
  return resolver::managed_python::validate_python_requirements(requirements.python);
}

std::optional<std::string> validate_automatic_r_packages(const std::vector<std::string>& names) {
  if (names.empty()) return "automatic R package resolution requires at least one package";
  if (names.size() > kMaxEntries) {
    return fmt::format("automatic R package resolution accepts at most {} packages", kMaxEntries);
  }
  for (const std::string& name : names) {
    if (!valid_automatic_name(name)) {
      return fmt::format(
          "automatic R package name `{}` is not accepted: names must start with an ASCII letter, end with an ASCII "
          "letter or digit, and contain only ASCII letters, digits, and dots",
          name);
    }
  }
  return std::nullopt;
}

// Python is tested first and only if the request names Python packages, so a session without
// managed Python can still add R packages and DuckDB extensions.
std::expected<MergedRequirements, std::string> merge_session_requirements(const SessionRequirementState& state,
                                                                          Requirements request) {
  if (!request.python.empty()) {
    if (auto refused = python_compatibility(state)) return std::unexpected(std::move(*refused));
  }
  MergedRequirements merged;
  bool bootstrap = state.resolver == ResolverStage::BuiltInBootstrap;

  std::set<std::string> duckdb(std::make_move_iterator(request.duckdb.begin()),
                               std::make_move_iterator(request.duckdb.end()));
  if (bootstrap) duckdb.insert({"icu", "json"});
  // std::includes needs sorted ranges, which the sets provide. With icu and json in the session, a
  // request for json and spatial sets the flag because of spatial, and the union becomes icu,
  // json, spatial. During bootstrap icu and json are part of the request, so even an empty one
  // sets the flag while the session lacks them.
  merged.duckdb_changed = !std::includes(state.duckdb.begin(), state.duckdb.end(), duckdb.begin(), duckdb.end());
  duckdb.insert(state.duckdb.begin(), state.duckdb.end());
  merged.duckdb.assign(duckdb.begin(), duckdb.end());

  std::set<std::string> r(std::make_move_iterator(request.r.begin()), std::make_move_iterator(request.r.end()));
  if (bootstrap) r.insert(built_in_r_defaults().begin(), built_in_r_defaults().end());
  if (state.custom_worker) r.insert(custom_worker_r_defaults().begin(), custom_worker_r_defaults().end());
  std::set<std::string> current;
  if (state.current_r) current.insert(state.current_r->requirements.begin(), state.current_r->requirements.end());
  // The defaults added above count as requested. Without a current R environment `current` is
  // empty, so a bootstrap session reports a change even if the request names no R package.
  merged.r_changed = !std::includes(current.begin(), current.end(), r.begin(), r.end());
  r.insert(current.begin(), current.end());
  merged.r.assign(r.begin(), r.end());

  std::set<std::string> additions(std::make_move_iterator(request.python.begin()),
                                  std::make_move_iterator(request.python.end()));
  merged.python_additions.assign(additions.begin(), additions.end());
  const auto* resolved = std::get_if<PythonResolved>(&state.python);
  auto base = resolved ? resolved->python.requirements : python_default();
  const std::vector<std::string> none;
  // An unresolved Python is compared with an empty list, not with the defaults in `base`. Asking
  // for numpy alone then counts as missing and yields a manifest, though numpy is a default. The
  // comparison is by exact text: `pandas>=2` is not found in a list that holds `pandas`.
  const std::vector<std::string>& current_packages = resolved ? base.packages : none;
  bool all_present = std::all_of(additions.begin(), additions.end(), [&](const std::string& addition) {
    return std::find(current_packages.begin(), current_packages.end(), addition) != current_packages.end();
  });
  if (!all_present) {
    // All additions are appended, including those already present, so the list can hold repeats
    // when it goes to canonicalize_manifest.
    base.packages.insert(base.packages.end(), additions.begin(), additions.end());
    merged.python = python_records::canonicalize_manifest(std::move(base));
  } else if (bootstrap && state.python_cells && python_selection_is_managed(state.python_selection)) {
    merged.python = python_default();
  }
  return merged;
}

}  // namespace tarvick::worker_client::requirements
