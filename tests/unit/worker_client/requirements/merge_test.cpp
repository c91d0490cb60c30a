// One request merged into the session's sets: compatibility of Python,
// the built-in and custom-worker defaults, and what counts as a change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker_client/requirements/requirements.hpp"

namespace {

using namespace tarvick::worker_client::requirements;
using tarvick::python_records::ManagedPython;
using tarvick::python_records::PythonRequirementManifest;
using Strings = std::vector<std::string>;

// Each test fills a session state by hand, merges a request into it with
// merge_session_requirements and checks the merged sets or the error text. The result depends on
// the resolver stage, the Python selection or environment, and the custom-worker flag. The merge
// leaves the state as it was, so a test can merge several requests in turn and have each one
// measured against the same session.
const Strings kBuiltInR = {"DBI", "arrow", "duckdb", "nanoarrow", "reticulate", "tidyverse"};
const std::string kUserSelected =
    "managed Python requirements are disabled because the session uses a user-selected Python environment";

// Leaving out the versions gives an empty list, and comparing whole manifests then also checks
// that the merge added no Python version.
PythonRequirementManifest manifest(Strings packages, Strings versions = {}) {
  PythonRequirementManifest m;
  m.packages = std::move(packages);
  m.python_version = std::move(versions);
  return m;
}

// This is a session past its bootstrap with a managed Python already resolved, so the packages
// passed in count as present when a request is merged.
SessionRequirementState configured_with_python(Strings packages) {
  SessionRequirementState state;
  state.resolver = ResolverStage::Configured;
  state.python = PythonResolved{ManagedPython{"/py/bin/python", manifest(std::move(packages))}};
  return state;
}

TEST(RequirementMerge, BuiltInBootstrapAddsTheDefaultsEvenToAnEmptyRequest) {
  SessionRequirementState state;
  state.resolver = ResolverStage::BuiltInBootstrap;
  auto merged = merge_session_requirements(state, {});
  ASSERT_TRUE(merged) << merged.error();
  // R entries come out sorted as plain strings with capitals first, which is why "DBI" stands
  // before "arrow".
  EXPECT_EQ(merged->r, kBuiltInR);
  EXPECT_EQ(merged->duckdb, (Strings{"icu", "json"}));
  EXPECT_TRUE(merged->r_changed);
  EXPECT_TRUE(merged->duckdb_changed);
  // Neither a selection nor python_cells was set, so an untouched state counts as managed and as
  // having Python cells.
  ASSERT_TRUE(merged->python);
  EXPECT_EQ(*merged->python, manifest({"numpy", "pandas"}));
  // The defaults are in the manifest but not in the additions, which hold what the request itself
  // named.
  EXPECT_TRUE(merged->python_additions.empty());

  // A user-selected Python gets no default manifest.
  state.python_selection = "/usr/bin/python3";
  merged = merge_session_requirements(state, {});
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->python);
}

TEST(RequirementMerge, PythonDuringBootstrapBuildsOnTheDefault) {
  SessionRequirementState state;
  state.resolver = ResolverStage::BuiltInBootstrap;
  state.python_selection = "managed";
  for (const auto& [request, packages] : std::vector<std::pair<Strings, Strings>>{
           {{"pandas"}, {"numpy", "pandas"}}, {{"polars"}, {"numpy", "pandas", "polars"}}}) {
    auto merged = merge_session_requirements(state, Requirements{{}, request, {}});
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_TRUE(merged->python);
    EXPECT_EQ(merged->python->packages, packages);
    // During bootstrap "pandas" is listed as an addition although the defaults already contain it,
    // while the package list holds it once.
    EXPECT_EQ(merged->python_additions, request);
  }
}

TEST(RequirementMerge, TheBuiltInDefaultsPrepareManagedPythonOnlyForASessionWithPythonCells) {
  struct Case {
    const char* label;
    // An empty selection behaves like "managed", and an interpreter path turns the default
    // manifest off even when there are Python cells.
    std::optional<std::string> selection;
    bool python_cells;
    bool prepares_python;
  };
  for (const Case& c : {Case{"default", std::nullopt, true, true}, Case{"managed", "managed", true, true},
                        Case{"no Python cells", std::nullopt, false, false},
                        Case{"a selected interpreter", "/usr/bin/python3", true, false}}) {
    SessionRequirementState state;
    state.resolver = ResolverStage::BuiltInBootstrap;
    state.python_selection = c.selection;
    state.python_cells = c.python_cells;
    auto merged = merge_session_requirements(state, Requirements{});
    ASSERT_TRUE(merged) << c.label << ": " << merged.error();
    EXPECT_EQ(merged->python.has_value(), c.prepares_python) << c.label;
    // R's defaults are prepared either way.
    EXPECT_TRUE(merged->r_changed) << c.label;
  }
}

TEST(RequirementMerge, PythonCompatibilityRefusals) {
  struct Case {
    const char* label;
    SessionRequirementState state;
    std::string message;
  };
  // This state has a resolved Python, so its refusal can come from the custom-worker flag alone
  // and not from a missing environment.
  SessionRequirementState custom = configured_with_python({"numpy"});
  custom.custom_worker = true;
  SessionRequirementState bootstrap_case;
  bootstrap_case.resolver = ResolverStage::BuiltInBootstrap;
  // The match is exact: "Managed" is taken as a user's own selection and refused just like a path.
  bootstrap_case.python_selection = "Managed";
  SessionRequirementState bootstrap_path = bootstrap_case;
  bootstrap_path.python_selection = "/opt/python/bin/python3";
  SessionRequirementState unavailable;
  // The python field stays unset here, which is reported differently from PythonNotResolved below.
  unavailable.resolver = ResolverStage::Configured;
  SessionRequirementState user = unavailable;
  user.python = PythonUserSelected{"/usr/bin/python3"};
  SessionRequirementState not_resolved = unavailable;
  not_resolved.python = PythonNotResolved{};
  const std::vector<Case> cases = {
      {"custom worker", custom, "Python requirements are unavailable with a custom worker"},
      {"letter case differs from managed", bootstrap_case, kUserSelected},
      {"a path", bootstrap_path, kUserSelected},
      {"unavailable", unavailable, "managed Python environment is unavailable"},
      {"user-selected", user, kUserSelected},
      {"not resolved", not_resolved, "dynamic environment resolution is unavailable"},
  };
  for (const Case& c : cases) {
    // Requirements takes R, Python and DuckDB names in that order, so "polars" is a Python request
    // and "dplyr" below is an R one.
    auto merged = merge_session_requirements(c.state, Requirements{{}, {"polars"}, {}});
    ASSERT_FALSE(merged) << c.label;
    EXPECT_EQ(merged.error(), c.message) << c.label;
    // Without Python in the request the same states merge.
    EXPECT_TRUE(merge_session_requirements(c.state, Requirements{{"dplyr"}, {}, {}})) << c.label;
  }
}

TEST(RequirementMerge, ChangesAreMeasuredAgainstTheSession) {
  SessionRequirementState state = configured_with_python({"numpy", "pandas"});
  state.duckdb = {"fts", "json"};
  state.current_r = tarvick::resolver::managed_r::ResolvedManagedR{"/lib", "/lib", "/R/bin/Rscript", {"dplyr", "sf"}};

  // Known DuckDB names only: nothing changes.
  auto merged = merge_session_requirements(state, Requirements{{}, {}, {"json", "fts", "json"}});
  ASSERT_TRUE(merged);
  // The request repeats "json" and lists the names in another order, yet duplicates and order do
  // not count as a change.
  EXPECT_TRUE(merged->unchanged());
  EXPECT_EQ(merged->duckdb, (Strings{"fts", "json"}));

  // R entries already resolved: listed with the older ones, not a change.
  merged = merge_session_requirements(state, Requirements{{"sf"}, {}, {"spatial"}});
  ASSERT_TRUE(merged);
  // "sf" is already resolved, so R is unchanged while the new "spatial" marks DuckDB as changed;
  // the two flags are decided separately.
  EXPECT_FALSE(merged->r_changed);
  EXPECT_EQ(merged->r, (Strings{"dplyr", "sf"}));
  EXPECT_TRUE(merged->duckdb_changed);
  EXPECT_EQ(merged->duckdb, (Strings{"fts", "json", "spatial"}));

  // Entries compare as exact strings.
  merged = merge_session_requirements(state, Requirements{{" sf"}, {"numpy"}, {}});
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->r_changed);
  // The leading space is kept, which makes " sf" a new entry beside "sf" and sorts it first.
  EXPECT_EQ(merged->r, (Strings{" sf", "dplyr", "sf"}));
  // The session already has "numpy", so no new manifest is produced at all.
  EXPECT_FALSE(merged->python);

  merged = merge_session_requirements(state, Requirements{{}, {"numpy>=2", "polars", "polars"}, {}});
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->python);
  // Python packages keep the session's order and new ones are added at the end, unlike the sorted
  // R and DuckDB lists. "numpy>=2" does not replace "numpy", because they differ as strings, and
  // the repeated "polars" is added once.
  EXPECT_EQ(merged->python->packages, (Strings{"numpy", "pandas", "numpy>=2", "polars"}));
  EXPECT_EQ(merged->python_additions, (Strings{"numpy>=2", "polars"}));
}

TEST(RequirementMerge, CustomWorkerAddsItsRDefaults) {
  SessionRequirementState state;
  state.resolver = ResolverStage::Configured;
  state.custom_worker = true;
  auto merged = merge_session_requirements(state, Requirements{{"sf"}, {}, {}});
  ASSERT_TRUE(merged);
  // The custom worker's defaults are added although the stage is Configured, and the requested
  // "sf" is sorted in with them.
  EXPECT_EQ(merged->r, (Strings{"DBI", "duckdb", "jsonlite", "sf"}));
  // Unlike the built-in bootstrap, a custom worker brings no DuckDB defaults and no Python
  // manifest.
  EXPECT_TRUE(merged->duckdb.empty());
  EXPECT_FALSE(merged->python);
}

}  // namespace
