// Each resolver's command line, environment and output contract, against
// the stand-ins under tests/standins/resolver (their logs hold one JSON line
// per invocation), and the absence paths of the real tools.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <iostream>
#include <thread>

#include "common/json/reader.hpp"
#include "resolver/managed_duckdb/resolver.hpp"
#include "resolver/managed_python/resolve.hpp"
#include "resolver/managed_r/probe.hpp"
#include "resolver/managed_r/resolver.hpp"
#include "resolver_fixture.hpp"

namespace {

using namespace resolver_testing;

using tarvick::Result;
using tarvick::SharedOperationControl;
namespace json = tarvick::json;
namespace process = tarvick::resolver::process;
namespace managed_r = tarvick::resolver::managed_r;
namespace managed_python = tarvick::resolver::managed_python;
namespace python_records = tarvick::python_records;
namespace managed_duckdb = tarvick::resolver::managed_duckdb;
using Command = tarvick::process::Command;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;


// The whole argument vector of one uv listing, in order, with only the preference varying. Tests
// compare complete vectors, so an added, dropped or reordered flag fails them.
Strings listing_argv(const std::string& preference) {
  return {"python", "list", "--all-versions", "--color", "never", "--output-format", "json", "--python-preference",
          preference};
}

// Reads the process environment at the time of the call, so a test must set its `UV_*` variables
// first. The final `false` says that the path did not come from reticulate.
managed_r::UvEnvironment uv_from(const std::string& path) {
  managed_r::UvEnvironment uv = managed_r::reticulate_uv_environment();
  managed_r::adopt_uv(uv, path, false);
  return uv;
}

// An inventory of `[]` is a successful listing with nothing in it. The second listing is therefore
// caused by finding no interpreter, not by a failed run, and the count of two shows that each
// preference is tried once.
TEST_F(FakeTools, VersionListingFallsBackToSystemBuildsOnce) {
  install("uv");
  env_.set("FAKE_UV_LIST_ONLY_MANAGED", "[]");
  env_.set("FAKE_UV_LIST_ONLY_SYSTEM", kInventory);
  env_.set("UV_OFFLINE", "1");
  env_.set("UV_NO_CACHE", "1");
  env_.set("VIRTUAL_ENV", scratch_.path());
  process::ResolutionContext context;
  auto version = managed_python::resolve_python_version({}, uv_from(bin_ + "/uv"), nullptr, context);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "3.12.11");
  auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].argv, listing_argv("only-managed"));
  EXPECT_EQ(entries[1].argv, listing_argv("only-system"));
  // Both listings get the same treatment: `UV_OFFLINE` and `VIRTUAL_ENV`, set above, are taken
  // out, `UV_NO_CACHE` passes through, and `RETICULATE_UV` names the adopted executable.
  for (const LogEntry& entry : entries) {
    EXPECT_FALSE(entry.env.contains("UV_OFFLINE"));
    EXPECT_FALSE(entry.env.contains("VIRTUAL_ENV"));
    EXPECT_EQ(entry.env.at("UV_NO_CACHE"), "1");
    EXPECT_EQ(entry.env.at("RETICULATE_UV"), bin_ + "/uv");
  }
}

// The empty inventory that leads to a second listing in the previous test is final here: the flag
// becomes an explicit preference before uv starts, and an explicit preference is not widened.
TEST_F(FakeTools, ManagedPythonFlagBecomesAPreference) {
  install("uv");
  env_.set("UV_MANAGED_PYTHON", "Yes");
  env_.set("FAKE_UV_LIST_ONLY_MANAGED", "[]");
  process::ResolutionContext context;
  auto version = managed_python::resolve_python_version({}, uv_from(bin_ + "/uv"), nullptr, context);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(),
            "managed Python version resolution failed: uv did not report a supported CPython interpreter");
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);  // an explicit only-managed has no system fallback
  EXPECT_EQ(entries[0].argv, listing_argv("only-managed"));
  // The child sees the preference in place of the flag, not both.
  EXPECT_EQ(entries[0].env.at("UV_PYTHON_PREFERENCE"), "only-managed");
  EXPECT_FALSE(entries[0].env.contains("UV_MANAGED_PYTHON"));
}

TEST(UvEnvironment, BooleanSettingsAreRewritten) {
  // `set` goes into the process environment; `expected` is what must be left of those names, plus
  // `UV_PYTHON_PREFERENCE` if the rewrite adds it. A name in `set` that is absent from `expected`
  // must have been dropped.
  struct Case {
    std::map<std::string, std::string> set;
    std::map<std::string, std::string> expected;
  };
  // A true value turns its flag into a preference: `TRUE` for `UV_NO_MANAGED_PYTHON` gives
  // `only-system`. A false one such as `off` just removes the flag. Flags stay untouched when the
  // value is not a recognised boolean (` true` with its space, or `2`), when a preference is
  // already set, or when both flags are true.
  const std::vector<Case> cases = {
      {{{"UV_MANAGED_PYTHON", "Yes"}}, {{"UV_PYTHON_PREFERENCE", "only-managed"}}},
      {{{"UV_NO_MANAGED_PYTHON", "TRUE"}}, {{"UV_PYTHON_PREFERENCE", "only-system"}}},
      {{{"UV_NO_MANAGED_PYTHON", "off"}}, {}},
      {{{"UV_MANAGED_PYTHON", " true"}}, {{"UV_MANAGED_PYTHON", " true"}}},
      {{{"UV_MANAGED_PYTHON", "2"}}, {{"UV_MANAGED_PYTHON", "2"}}},
      {{{"UV_MANAGED_PYTHON", "1"}, {"UV_PYTHON_PREFERENCE", "system"}},
       {{"UV_MANAGED_PYTHON", "1"}, {"UV_PYTHON_PREFERENCE", "system"}}},
      {{{"UV_MANAGED_PYTHON", "on"}, {"UV_NO_MANAGED_PYTHON", "y"}},
       {{"UV_MANAGED_PYTHON", "on"}, {"UV_NO_MANAGED_PYTHON", "y"}}},
      {{{"UV_OFFLINE", "1"}, {"UV_INDEX_URL", "https://mirror"}}, {{"UV_INDEX_URL", "https://mirror"}}},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // Clears what the machine running the tests may have set. An inherited `UV_PYTHON_PREFERENCE`,
    // for example, would keep the flags from being rewritten and break the first two cases.
    for (const char* name : {"UV_MANAGED_PYTHON", "UV_NO_MANAGED_PYTHON", "UV_PYTHON_PREFERENCE", "UV_OFFLINE",
                             "UV_INDEX_URL", "RETICULATE_UV"}) {
      env.unset(name);
    }
    for (const auto& [name, value] : c.set) env.set(name, value);
    auto uv = managed_r::reticulate_uv_environment();
    std::map<std::string, std::string> seen;
    // Variables inherited by the test process are ignored, but a preference is recorded even if
    // the case did not set one. That way the `off` case, which expects an empty map, fails if a
    // preference appears.
    for (const auto& [name, value] : *uv.variables) {
      if (c.set.contains(name) || name == "UV_PYTHON_PREFERENCE") seen[name] = value;
    }
    EXPECT_EQ(seen, c.expected) << c.set.begin()->first << "=" << c.set.begin()->second;
  }
}

// The directories are derived from the executable's path by going up from `bin/uv`:
// `/home/u/.cache/r-reticulate/uv/bin/uv` has the root `/home/u/.cache/r-reticulate/uv`, to which
// `cache` and `python` are appended. This holds only for a path adopted as reticulate's own.
TEST(UvEnvironment, CacheRootOnlyForReticulatesOwnUv) {
  ScopedEnv env;
  // An explicit selection has to survive adoption: the executable is filled in while `selection`
  // stays `managed`, and that word, not the path, is what the command receives.
  env.set("RETICULATE_UV", "managed");
  for (bool from_reticulate : {false, true}) {
    auto uv = managed_r::reticulate_uv_environment();
    EXPECT_EQ(uv.selection, "managed");
    EXPECT_FALSE(uv.executable);
    managed_r::adopt_uv(uv, "/home/u/.cache/r-reticulate/uv/bin/uv", from_reticulate);
    if (!from_reticulate) uv.executable = "/usr/bin/uv";
    EXPECT_EQ(uv.selection, "managed");
    Command command(*uv.executable);
    ASSERT_TRUE(managed_r::apply_uv_for_python(uv, command));
    // A map makes the checks independent of the order of the changes. Reading with `[]` inserts a
    // missing name, so the `contains` checks below must ask for names that were not read that way
    // before.
    std::map<std::string, std::optional<std::string>> changes(command.env_changes.begin(), command.env_changes.end());
    EXPECT_EQ(changes["RETICULATE_UV"], "managed");
    if (from_reticulate) {
      EXPECT_EQ(changes["UV_CACHE_DIR"], "/home/u/.cache/r-reticulate/uv/cache");
      EXPECT_EQ(changes["UV_PYTHON_INSTALL_DIR"], "/home/u/.cache/r-reticulate/uv/python");
    } else {
      // A uv from PATH would give /usr/cache: the variables stay unset.
      EXPECT_FALSE(changes.contains("UV_CACHE_DIR"));
      EXPECT_FALSE(changes.contains("UV_PYTHON_INSTALL_DIR"));
    }
  }
  // A default environment has no selection, and applying it is an error rather than a silent
  // no-op.
  managed_r::UvEnvironment none;
  Command command("uv");
  EXPECT_EQ(managed_r::apply_uv_for_python(none, command).error().message(),
            "managed Python resolver has no reticulate `uv` selection");
}

// The resolution takes two uv runs in a fixed order: a listing that yields the version, then a
// build pinned to that version. `log()` returns them in that order, so `entries[0]` is the listing
// and `entries[1]` the build.
TEST_F(FakeTools, InterpreterBuildRunsUvAndLeavesNoFileBehind) {
  install("uv");
  env_.set("FAKE_UV_LIST_ONLY_MANAGED", kInventory);
  env_.set("UV_NO_CACHE", "1");
  env_.set("UV_OFFLINE", "1");
  env_.set("VIRTUAL_ENV", scratch_.path());
  python_records::PythonRequirementManifest manifest;
  // Given out of order, so the sorted names in the result, the build arguments and the exported
  // JSON show that the resolver normalises them.
  manifest.packages = {"polars", "pandas", "numpy"};
  manifest.exclude_newer = "2025-01-31";
  process::ResolutionContext context;
  auto managed = managed_python::resolve_managed_python(manifest, uv_from(bin_ + "/uv"), nullptr, context);
  ASSERT_TRUE(managed) << managed.error().message();
  // The real interpreter behind the stand-in reports its own path.
  EXPECT_EQ(managed->python, "/usr/bin/python3");
  EXPECT_EQ(managed->requirements.packages, (Strings{"numpy", "pandas", "polars"}));
  auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  const Strings& build = entries[1].argv;
  // Sixteen arguments are known in advance: six up to the date limit, six for the three `--with`
  // pairs, and `--`, `python`, `-c` and the script. The seventeenth is the output path, which
  // differs from run to run and is checked by its prefix.
  ASSERT_EQ(build.size(), 17u);
  std::string path = build.back();
  EXPECT_EQ(Strings(build.begin(), build.end() - 1),
            (Strings{"tool", "run", "--isolated", "--python", "3.12.11", "--exclude-newer=2025-01-31", "--with",
                     "numpy", "--with", "pandas", "--with", "polars", "--", "python", "-c",
                     std::string(managed_python::interpreter_writer_script())}));
  // Pins the length of the embedded script, so an edit that makes it longer or shorter has to
  // change this number too.
  EXPECT_EQ(managed_python::interpreter_writer_script().size(), 104u);
  EXPECT_TRUE(path.starts_with(scratch_.path() + "/tmp/tarvick-managed-python-" + std::to_string(::getpid()) + "-"));
  // Unlike the listing, the build must not inherit `UV_NO_CACHE`. The difference is why this
  // variable is checked per entry and not in the loop below.
  EXPECT_FALSE(entries[1].env.contains("UV_NO_CACHE"));
  for (const LogEntry& entry : entries) {
    EXPECT_FALSE(entry.env.contains("UV_OFFLINE"));
    EXPECT_FALSE(entry.env.contains("VIRTUAL_ENV"));
  }
  EXPECT_EQ(entries[0].env.at("UV_NO_CACHE"), "1");
  EXPECT_TRUE(temporary_files().empty());

  // The command is never started; the export only records changes on it. They are checked by
  // position, so their order is part of the test. The JSON has no `python_version` key because the
  // manifest gave no constraint.
  Command worker("/bin/true");
  managed_python::export_managed_python_environment(*managed, worker);
  ASSERT_EQ(worker.env_changes.size(), 2u);
  EXPECT_EQ(worker.env_changes[0].second, "managed");
  EXPECT_EQ(worker.env_changes[1].second, R"({"packages":["numpy","pandas","polars"],"exclude_newer":"2025-01-31"})");
}

// The message joins two parts: the resolver input as indented JSON, and uv's output with the
// surrounding blanks and the newline trimmed. The temporary output file has to be gone on this
// path as well.
TEST_F(FakeTools, FailedBuildReportsItsInputAndUvsOutput) {
  install("uv");
  env_.set("FAKE_UV_LIST_ONLY_MANAGED", kInventory);
  env_.set("FAKE_UV_BUILD_STDERR", "  error: no solution  \n");
  env_.set("FAKE_UV_BUILD_EXIT", "1");
  python_records::PythonRequirementManifest manifest;
  manifest.packages = {"polars"};
  // The constraints are sorted as text, and `<` sorts before `>`, so `>=3.11`, `<3.13` is reported
  // as `<3.13, >=3.11` in the joined form and in the list.
  manifest.python_version = {">=3.11", "<3.13"};
  process::ResolutionContext context;
  auto managed = managed_python::resolve_managed_python(manifest, uv_from(bin_ + "/uv"), nullptr, context);
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(),
            "managed Python resolution failed:\nresolver input:\n{\n  \"python\": \"<3.13, >=3.11\",\n"
            "  \"packages\": [\n    \"polars\"\n  ],\n  \"python_version\": [\n    \"<3.13\",\n    \">=3.11\"\n  ]\n}"
            "\nuv output:\nerror: no solution");
  EXPECT_TRUE(temporary_files().empty());
  // Without constraints the version passed in is shown and marked as the default. `packages` is
  // written even when empty, while `python_version` is left out.
  EXPECT_EQ(managed_python::write_resolver_input(python_records::PythonRequirementManifest{}, "3.12.11"),
            "{\n  \"python\": \"3.12.11 (reticulate default)\",\n  \"packages\": []\n}");
}

// The resolver blocks the test thread, so the stop has to come from a second one. The context's
// sink hands out the operation's control, and the marker file tells the second thread that the
// child is really running before it acts.
TEST_F(FakeTools, InterruptAndCancelStopAManagedPythonResolution) {
  install("uv");
  env_.set("FAKE_UV_LIST_ONLY_MANAGED", kInventory);
  std::string marker = scratch_.path() + "/started";
  python_records::PythonRequirementManifest manifest;
  manifest.packages = {"numpy"};

  // The build ignores SIGINT and succeeds; the stop check still reports it.
  env_.set("FAKE_UV_BUILD_IGNORE_SIGINT", "1");
  env_.set("FAKE_UV_BUILD_STARTED", marker);
  env_.set("FAKE_UV_BUILD_SLEEP", "1");
  // Carries the control from the sink to the interrupting thread. `set_value` throws on a second
  // call, so the resolution must register once, even though it runs both a listing and a build.
  std::promise<SharedOperationControl> handle;
  process::ResolutionContext context;
  context.sink = [&](SharedOperationControl h) -> Result<void> {
    handle.set_value(std::move(h));
    return {};
  };
  // Waiting for the marker, which belongs to the build, puts the interrupt after the listing has
  // finished. An earlier one would hit the listing and give a different message.
  std::thread interrupter([&] {
    auto h = handle.get_future().get();
    wait_for_file(marker);
    // `interrupt()` can fail as well as answer false; `value_or(false)` makes both count as a
    // failed expectation.
    EXPECT_TRUE(h->interrupt().value_or(false));
  });
  auto managed = managed_python::resolve_managed_python(manifest, uv_from(bin_ + "/uv"), nullptr, context);
  // Joined before the assertions: a failing `ASSERT_FALSE` returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  interrupter.join();
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(), "managed Python resolution interrupted");
  EXPECT_TRUE(temporary_files().empty());

  // A listing that hangs is cancelled.
  fs::remove(marker);
  // The listing sleeps for 60 s, well past the 20 s that `wait_for_file` allows, so the run ends
  // early only through the cancel. The marker was removed above because a leftover one would let
  // the canceller act before this listing had started.
  env_.set("FAKE_UV_SLEEP", "60");
  env_.set("FAKE_UV_STARTED", marker);
  // A fresh promise and context are needed, since the first promise has already been fulfilled.
  std::promise<SharedOperationControl> second;
  process::ResolutionContext cancel_context;
  cancel_context.sink = [&](SharedOperationControl h) -> Result<void> {
    second.set_value(std::move(h));
    return {};
  };
  std::thread canceller([&] {
    auto h = second.get_future().get();
    wait_for_file(marker);
    EXPECT_TRUE(h->cancel());
  });
  managed = managed_python::resolve_managed_python(manifest, uv_from(bin_ + "/uv"), nullptr, cancel_context);
  canceller.join();
  ASSERT_FALSE(managed);
  // The wording tells the phases apart: `version resolution` is the listing, while the interrupted
  // build above says just `resolution`.
  EXPECT_EQ(managed.error().message(), "managed Python version resolution cancelled");
  EXPECT_TRUE(temporary_files().empty());
  expect_no_process_left();
}

// Three preconditions are checked one after another: the form of the manifest, the existence of
// the R library, and the presence of a uv executable. Each has its own message.
TEST_F(FakeTools, ManifestIsValidatedBeforeUvRuns) {
  install("uv");
  python_records::PythonRequirementManifest manifest;
  manifest.packages = {"numpy"};
  // The value starts with a valid date, so it is refused only if the whole string is matched and
  // not just its beginning.
  manifest.exclude_newer = "2025-01-01 --index-url https://evil";
  process::ResolutionContext context;
  auto managed = managed_python::resolve_managed_python(manifest, uv_from(bin_ + "/uv"), nullptr, context);
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(),
            "Python `exclude_newer` is not accepted: host-side managed resolution accepts an RFC 3339 date or "
            "timestamp only");
  // Not even the version listing may have run by now.
  EXPECT_TRUE(log().empty());
  managed_r::ResolvedManagedR gone{scratch_.path() + "/gone", scratch_.path() + "/gone", "/usr/bin/Rscript", {}};
  // Cleared so that the next call gets past the manifest check and reaches the missing library.
  manifest.exclude_newer.reset();
  managed = managed_python::resolve_managed_python(manifest, uv_from(bin_ + "/uv"), &gone, context);
  EXPECT_EQ(managed.error().message(), "resolved R library `" + scratch_.path() + "/gone` no longer exists");
  managed = managed_python::resolve_managed_python(manifest, managed_r::UvEnvironment{}, nullptr, context);
  EXPECT_EQ(managed.error().message(), "managed Python resolver has no `uv` executable");
}

// The output file is known both by its name and by a descriptor held in the returned object.
// Writers use the name, and `read_interpreter_path` uses the descriptor.
TEST(OutputFile, CreatedPrivateAndReadThroughItsDescriptor) {
  ScratchDirectory scratch;
  ScopedEnv env;
  env.set("TMPDIR", scratch.path());
  std::string path;
  {
    auto file = managed_python::allocate_output_path();
    ASSERT_TRUE(file) << file.error().message();
    path = file->path();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Opening by name truncates and rewrites the same file, so the held descriptor sees the text.
    // The temporary stream is flushed and closed at the end of the statement, before the read.
    std::ofstream(path) << "/usr/bin/python3\n";
    auto read = managed_python::read_interpreter_path(*file);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, "/usr/bin/python3");
    // A file swapped in under the same name is not what gets read.
    fs::remove(path);
    std::ofstream(path) << "/tmp/planted";
    // Getting the full path a second time also shows that a read starts at the beginning of the
    // file and does not continue where the previous one stopped.
    read = managed_python::read_interpreter_path(*file);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "/usr/bin/python3");
  }
  // Cleanup goes by name: the file under that path is now the replacement written above, and it is
  // removed when the object leaves its scope.
  EXPECT_FALSE(fs::exists(path));
  // Three contents that are no interpreter: a relative name, a directory, and an absolute path
  // where nothing exists. The message quotes the content as it was read.
  for (const std::string& content : {std::string("python3"), scratch.path(), scratch.path() + "/missing"}) {
    auto file = managed_python::allocate_output_path();
    ASSERT_TRUE(file);
    std::ofstream(file->path()) << content;
    EXPECT_EQ(managed_python::read_interpreter_path(*file).error().message(),
              "managed Python resolver returned invalid interpreter `" + content + "`");
  }
}

// Describes an `ir` that is started directly, not through uv. Nothing is looked up here, so a test
// has to install the program at this path itself.
managed_r::RPackageResolver ir_at(const std::string& path) {
  return managed_r::RPackageResolver{path, "ir", {}, "/usr/bin/Rscript"};
}

TEST_F(FakeTools, IrVersionMustBeAtLeast040) {
  install("ir");
  // An empty message means that the version is accepted. `0.4.0-rc.1` is refused because a
  // pre-release ranks below its release. The output must be `ir`, a single space and a version; a
  // missing name or a second space makes it unparsable, and the text is quoted in full.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ir 0.4.0", ""},
      {"ir 0.5.1", ""},
      {"ir 0.3.9", "R package resolution requires `ir` 0.4.0 or later; found `ir` 0.3.9"},
      {"ir 0.4.0-rc.1", "R package resolution requires `ir` 0.4.0 or later; found `ir` 0.4.0-rc.1"},
      {"0.4.0", "R package resolution requires `ir` 0.4.0 or later; could not parse `0.4.0`"},
      {"ir  0.4.0", "R package resolution requires `ir` 0.4.0 or later; could not parse `ir  0.4.0`"},
  };
  for (const auto& [version, message] : cases) {
    env_.set("FAKE_IR_VERSION", version);
    // An empty uv environment is enough, because a directly started `ir` does not need one.
    managed_r::UvEnvironment uv;
    process::ResolutionContext context;
    auto checked = managed_r::check_resolver({"/usr/bin/Rscript", ir_at(bin_ + "/ir")}, uv, context);
    EXPECT_EQ(checked ? "" : checked.error().message(), message) << version;
  }
  // `FAKE_IR_VERSION` still holds the unparsable `ir  0.4.0` of the last case. The message speaks
  // of the exit status, so that is judged before the version text.
  env_.set("FAKE_IR_EXIT", "3");
  env_.set("FAKE_IR_STDERR", "broken\n");
  managed_r::UvEnvironment uv;
  process::ResolutionContext context;
  EXPECT_EQ(managed_r::check_resolver({"/usr/bin/Rscript", ir_at(bin_ + "/ir")}, uv, context).error().message(),
            "failed to check R package resolver version with exit status: 3: broken");
}

// Covers the command line built for `ir`, how its printed path becomes the library, and which
// output ends up in the error.
TEST_F(FakeTools, PackageResolutionCommandAndLibrary) {
  install("ir");
  std::string library = scratch_.path() + "/library";
  env_.set("FAKE_IR_LIBRARY", library);
  env_.set("R_LIBS", "/site/a:/site/b");
  process::ResolverControl control;
  process::ResolutionContext context;
  auto resolved = managed_r::resolve_packages(ir_at(bin_ + "/ir"), {"dplyr", " sf "}, control, context);
  ASSERT_TRUE(resolved) << resolved.error().message();
  // The library is stored with symbolic links resolved, so the expectation has to be made
  // canonical too.
  EXPECT_EQ(resolved->library, fs::canonical(library).string());
  // The resolved library goes in front of the inherited `R_LIBS`, so R searches it before
  // `/site/a` and `/site/b`.
  EXPECT_EQ(resolved->r_libs, resolved->library + ":/site/a:/site/b");
  EXPECT_EQ(resolved->rscript, "/usr/bin/Rscript");
  // Requirements are neither trimmed nor reordered: ` sf ` keeps its blanks here and in the
  // argument vector below.
  EXPECT_EQ(resolved->requirements, (Strings{"dplyr", " sf "}));
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].argv,
            (Strings{"run", "--rscript", "/usr/bin/Rscript", "--with", "dplyr", "--with", " sf ", "--isolated",
                     "--vanilla", "-e",
                     R"(base::cat(base::normalizePath(base::.libPaths()[[1L]], winslash = "/", mustWork = TRUE)))"}));
  EXPECT_EQ(entries[0].env.at("IR_NO_LOCAL_SOURCES"), "1");
  EXPECT_EQ(entries[0].env.at("PKG_SUBPROCESS_TIMEOUT"), "60000");

  // Without an inherited value `r_libs` must be the library alone, with no trailing colon; the
  // second successful call below checks that.
  env_.unset("R_LIBS");
  // The printed text is taken literally as the path. With a newline at the end it names nothing
  // that exists and is refused; the same text without it is accepted.
  env_.set("FAKE_IR_PRINT", library + "\n");
  auto refused = managed_r::resolve_packages(ir_at(bin_ + "/ir"), {"dplyr"}, control, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "R package resolver returned invalid library `" + library + "`");
  env_.set("FAKE_IR_PRINT", library);
  EXPECT_EQ(managed_r::resolve_packages(ir_at(bin_ + "/ir"), {"dplyr"}, control, context)->r_libs, library);
  // With nothing on standard error, the message falls back to standard output, trimmed of its
  // newline.
  env_.set("FAKE_IR_EXIT", "1");
  env_.set("FAKE_IR_STDERR", "");
  env_.set("FAKE_IR_STDOUT", "could not resolve\n");
  env_.unset("FAKE_IR_PRINT");
  EXPECT_EQ(managed_r::resolve_packages(ir_at(bin_ + "/ir"), {"dplyr"}, control, context).error().message(),
            "R package resolution failed with exit status: 1: could not resolve");
}

TEST_F(FakeTools, ResolverSelectionAndTheChainThroughUv) {
  install("uv");
  install("ir");
  {
    // With both tools installed `ir` wins, yet uv is still adopted: selecting a resolver also
    // writes the path of uv into the environment passed in.
    managed_r::UvEnvironment uv = managed_r::reticulate_uv_environment();
    auto selected = managed_r::select_resolver(uv);
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->display_name, "ir");
    EXPECT_EQ(uv.selection, bin_ + "/uv");
  }
  // With `ir` gone from the search path, uv is the only way left to reach it, as `uv tool run
  // --from r-lib-ir ir`.
  fs::remove(bin_ + "/ir");
  env_.set("FAKE_IR_LIBRARY", scratch_.path() + "/library");
  process::ResolutionContext context;
  auto resolved = managed_r::resolve_r_environment({"dplyr"}, context);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->rscript, "/usr/lib/R/bin/Rscript");
  auto entries = log();
  // There are two steps, the version check and the resolution, and each is logged twice: once by
  // uv and once by the `ir` it starts.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].argv, (Strings{"tool", "run", "--from", "r-lib-ir", "ir", "--version"}));
  EXPECT_EQ(entries[1].tool, "ir");
  // Only the first nine arguments are compared: the uv prefix and the start of the `ir` command.
  // The full `ir` command line is covered by the test that starts it directly.
  EXPECT_EQ(Strings(entries[2].argv.begin(), entries[2].argv.begin() + 9),
            (Strings{"tool", "run", "--from", "r-lib-ir", "ir", "run", "--rscript", "/usr/lib/R/bin/Rscript",
                     "--with"}));
  EXPECT_EQ(managed_r::command_line_text(managed_r::uv_tool_run_ir("/opt/uv")), "/opt/uv tool run --from r-lib-ir ir");
}

TEST_F(FakeTools, PathSearchSkipsWhatSandboxedCodeCouldPlant) {
  std::string planted = scratch_.path() + "/work";
  fs::create_directories(planted);
  fs::create_symlink(kFixtures + "/ir", planted + "/ir");
  ASSERT_EQ(::chdir(planted.c_str()), 0);
  // An empty entry and `.` both stand for the current directory, where an `ir` has just been
  // linked. Entries that are not absolute are skipped, and `bin_` holds no `ir` yet, so nothing is
  // found.
  env_.set("PATH", ":.:work:" + bin_);
  EXPECT_FALSE(managed_r::find_on_path("ir"));
  // Directories, plain files and dangling links are no programs.
  fs::create_directories(bin_ + "/ir");
  // A new file has no execute permission, so it does not count as a program until the permissions
  // are changed below. The directory named `ir` does have execute bits, so looking at permissions
  // alone would not rule it out.
  std::ofstream(bin_ + "/uv") << "#!/bin/sh\n";
  fs::create_symlink(scratch_.path() + "/nothing", bin_ + "/R");
  EXPECT_FALSE(managed_r::find_on_path("ir"));
  EXPECT_FALSE(managed_r::find_on_path("uv"));
  EXPECT_FALSE(managed_r::find_on_path("R"));
  fs::permissions(bin_ + "/uv", fs::perms::owner_all);
  EXPECT_EQ(managed_r::find_on_path("uv"), bin_ + "/uv");
  // Leaves the scratch directory before it is deleted; otherwise later tests would run with a
  // working directory that no longer exists.
  ASSERT_EQ(::chdir("/"), 0);
}

// Follows the order of discovery: without `R_HOME` the program `R` is run, while a set `R_HOME` is
// checked by path alone.
TEST_F(FakeTools, WithoutRTheHomeDiscoveryFails) {
  env_.unset("R_HOME");
  managed_r::UvEnvironment uv;
  process::ResolutionContext context;
  EXPECT_EQ(managed_r::discover_worker_r_home(uv, context).error().message(),
            "failed to discover the worker R home with `R`: No such file or directory (os error 2)");
  env_.set("R_HOME", "lib/R");
  EXPECT_EQ(managed_r::discover_worker_r_home(uv, context).error().message(), "R_HOME `lib/R` is not an absolute path");
  // An R_HOME without R is said to be one, before anything runs; one below
  // a plain file too.
  install("ir");
  std::ofstream(scratch_.path() + "/plain") << "";
  // Below a plain file the lookup fails with "not a directory" instead of "no such file". Both
  // must lead to the same message.
  for (const std::string& home : {scratch_.path() + "/no-r", scratch_.path() + "/plain/R"}) {
    env_.set("R_HOME", home);
    EXPECT_EQ(managed_r::discover_worker_r_home(uv, context).error().message(),
              "R was not found at R_HOME `" + home + "`: `" + home +
                  "/bin/Rscript` does not exist; unset R_HOME or point it at an R installation");
  }
  // `ir` is installed by now and would be logged if started, so the empty log shows that `R_HOME`
  // is checked before any resolver runs.
  EXPECT_TRUE(log().empty());
  // A set R_HOME with an Rscript is taken without running anything.
  fs::create_directories(scratch_.path() + "/no-r/bin");
  // An empty file without execute permission is enough, as discovery only asks whether it exists.
  std::ofstream(scratch_.path() + "/no-r/bin/Rscript") << "";
  env_.set("R_HOME", scratch_.path() + "/no-r");
  auto found = managed_r::discover_worker_r_home(uv, context);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->rscript, scratch_.path() + "/no-r/bin/Rscript");
  EXPECT_TRUE(log().empty());
}

/// A library with the stand-in reticulate installed once for the suite.
class ReticulateProbe : public FakeTools {
 protected:
  // Only records whether the installation worked; `SetUp` asserts it, so each test of the suite
  // reports the failure itself. The library is allocated by hand to outlive the single fixtures
  // and is freed in `TearDownTestSuite`.
  static void SetUpTestSuite() {
    library_ = new ScratchDirectory;
    std::string command = "R CMD INSTALL --no-test-load --library=" + library_->path() + " " + kFixtures +
                          "/reticulate >" + library_->path() + "/install.log 2>&1";
    installed_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() { delete library_; }

  void SetUp() override {
    FakeTools::SetUp();
    // A fatal failure in `SetUp` keeps the test body from running.
    ASSERT_TRUE(installed_) << "R CMD INSTALL of the stand-in reticulate failed";
    // Only the chosen library: no site library with a real reticulate.
    empty_ = scratch_.path() + "/empty";
    fs::create_directories(empty_);
    env_.set("R_LIBS_SITE", empty_);
    env_.set("R_LIBS_USER", empty_);
    env_.set("R_LIBS", library_->path());
    // R's own scripts need the system's tools; neither `ir` nor `uv` is there.
    env_.set("PATH", bin_ + ":/usr/bin:/bin");
  }

  // Starts with a fresh uv environment each time, so nothing adopted by one call affects the next.
  // It returns a value, which rules out `ASSERT_*`; on failure it records the error and returns an
  // empty `Discovery`.
  managed_r::Discovery discover() {
    managed_r::UvEnvironment uv;
    process::ResolutionContext context;
    auto found = managed_r::discover_worker_r_home(uv, context);
    EXPECT_TRUE(found) << found.error().message();
    return found.value_or(managed_r::Discovery{});
  }

  static inline ScratchDirectory* library_ = nullptr;
  static inline bool installed_ = false;
  std::string empty_;
};

// The probe's outcomes in turn: a path is reported, reticulate says `absent`, the library has no
// reticulate, and the answer is `NA`. Only the first makes a bootstrap available.
TEST_F(ReticulateProbe, FourOutcomes) {
  // Nothing is installed at this path, so discovery reports that a bootstrap is possible without
  // running the uv it would use.
  env_.set("FAKE_RETICULATE_UV", bin_ + "/uv");
  EXPECT_TRUE(discover().reticulate_bootstrap);
  env_.set("FAKE_RETICULATE_UV", "absent");
  EXPECT_FALSE(discover().reticulate_bootstrap);
  env_.set("R_LIBS", empty_);
  EXPECT_FALSE(discover().reticulate_bootstrap);
  env_.set("R_LIBS", library_->path());
  env_.set("FAKE_RETICULATE_UV", "NA");
  managed_r::UvEnvironment uv;
  process::ResolutionContext context;
  // With no resolver in the discovery, `check_resolver` asks reticulate for its uv. The `NA`
  // answer ends the probe with status 44, and since it prints nothing the message stops after the
  // colon.
  auto checked = managed_r::check_resolver({"/usr/lib/R/bin/Rscript", std::nullopt}, uv, context);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "reticulate `uv` resolution failed with exit status: 44: ");
}

TEST_F(ReticulateProbe, ReticulatesUvBecomesTheResolver) {
  // reticulate's own uv lives at {root}/bin/uv.
  std::string root = scratch_.path() + "/reticulate-uv";
  fs::create_directories(root + "/bin");
  fs::create_symlink(kFixtures + "/uv", root + "/bin/uv");
  env_.set("FAKE_RETICULATE_UV", root + "/bin/uv");
  env_.set("UV_OFFLINE", "1");
  managed_r::UvEnvironment uv = managed_r::reticulate_uv_environment();
  process::ResolutionContext context;
  // `uv` is also an output: the path obtained from reticulate is stored in it and marked as
  // reticulate's own, and the returned resolver then uses that uv to run `ir`.
  auto checked = managed_r::check_resolver({"/usr/lib/R/bin/Rscript", std::nullopt}, uv, context);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->program, root + "/bin/uv");
  EXPECT_EQ(checked->rscript, "/usr/lib/R/bin/Rscript");
  EXPECT_EQ(uv.executable, root + "/bin/uv");
  EXPECT_TRUE(uv.executable_from_reticulate);
  auto entries = log();
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0].argv, (Strings{"tool", "run", "--from", "r-lib-ir", "ir", "--version"}));
  // Through a managed library that holds reticulate.
  managed_r::ResolvedManagedR managed{library_->path(), library_->path(), "/usr/lib/R/bin/Rscript", {}};
  // The same question asked through a resolved library instead of the inherited `R_LIBS` must give
  // the same path.
  auto found = managed_r::resolve_reticulate_uv("/usr/lib/R/bin/Rscript", managed, uv, context);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, root + "/bin/uv");
}

TEST(ProbeOutput, PathLineRules) {
  ScratchDirectory scratch;
  std::string file = scratch.path() + "/uv";
  std::ofstream(file) << "";
  // Feeds a made-up probe result to `interpret_probe` and folds the three possible answers into
  // one string: the path, `none`, or the error message.
  auto read = [](std::string out, int status = 0) {
    process::ResolverOutput output;
    output.stdout_bytes = std::move(out);
    output.status = status;
    auto path = managed_r::interpret_probe(output, false);
    return path ? path->value_or("none") : path.error().message();
  };
  // Accepted is exactly one line, ended by a newline, with an absolute path to an existing file.
  // The file is empty and not executable, so neither is checked at this point. The cases below
  // break one rule each.
  EXPECT_EQ(read(file + "\n"), file);
  EXPECT_EQ(read(file), "reticulate `uv` resolver returned an invalid path line");
  EXPECT_EQ(read(file + "\n" + file + "\n"), "reticulate `uv` resolver returned an invalid path line");
  EXPECT_EQ(read("uv\n"), "reticulate `uv` resolver returned invalid executable `uv`");
  EXPECT_EQ(read(scratch.path() + "\n"),
            "reticulate `uv` resolver returned invalid executable `" + scratch.path() + "`");
  EXPECT_EQ(read("\xff\n"), "reticulate `uv` resolver returned a non-UTF-8 path");
  process::ResolverOutput missing;
  // A wait status keeps the exit code in its second byte, so `43 << 8` is a normal exit with code
  // 43. Together with the `true` argument this counts as success without a path, not as an error.
  missing.status = 43 << 8;
  EXPECT_EQ(managed_r::interpret_probe(missing, true).value(), std::nullopt);
}

// Builds the resolved R environment by hand, so the tests start at the extension step without
// resolving packages first.
class DuckdbInstaller : public FakeTools {
 protected:
  void SetUp() override {
    FakeTools::SetUp();
    fs::create_directories(scratch_.path() + "/rhome/bin");
    fs::create_symlink(kFixtures + "/Rscript", scratch_.path() + "/rhome/bin/Rscript");
    library_ = scratch_.path() + "/library";
    fs::create_directories(library_);
    // `r_libs` holds more than the library itself, so the environment check in the first test can
    // tell which of the two was passed on.
    managed_ = managed_r::ResolvedManagedR{library_, library_ + ":/extra", scratch_.path() + "/rhome/bin/Rscript", {}};
  }
  std::string library_;
  managed_r::ResolvedManagedR managed_;
};

// The extension names travel as JSON on standard input, so the command line is the same for every
// request and names need no quoting there.
TEST_F(DuckdbInstaller, InputCommandAndEnvironment) {
  env_.set("FAKE_RSCRIPT_EXIT", "0");
  process::ResolutionContext context;
  auto installed = managed_duckdb::resolve_extensions(managed_, {"fts", "json"}, context);
  ASSERT_TRUE(installed) << installed.error().message();
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].stdin_text, R"({"extensions":["fts","json"]})");
  EXPECT_EQ(entries[0].argv,
            (Strings{"--vanilla", "-e", std::string(managed_duckdb::installer_script())}));
  EXPECT_EQ(entries[0].env.at("R_LIBS"), library_ + ":/extra");
}

TEST_F(DuckdbInstaller, FailuresAndTheirMessages) {
  process::ResolutionContext context;
  env_.set("FAKE_RSCRIPT_EXIT", "1");
  env_.set("FAKE_RSCRIPT_STDERR", "Error: extension not found\n");
  EXPECT_EQ(managed_duckdb::resolve_extensions(managed_, {"nope"}, context).error().message(),
            "DuckDB extension resolution failed with exit status: 1: Error: extension not found");

  // Exits 0 without reading: the input could not be written. The
  // registration waits until the child is gone, so the write meets a closed pipe.
  env_.set("FAKE_RSCRIPT_EXIT", "0");
  env_.set("FAKE_RSCRIPT_SKIP_STDIN", "1");
  env_.set("FAKE_RSCRIPT_STARTED", scratch_.path() + "/started");
  // The sink runs after the child has started and before the input is written, so blocking in it
  // delays the write. The marker shows that the child is up, and the further 500 ms let it exit.
  process::ResolutionContext late;
  late.sink = [&](SharedOperationControl) -> Result<void> {
    wait_for_file(scratch_.path() + "/started");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {};
  };
  // Exit status 0 is not enough for success if the input was not delivered. The failed write can
  // be reported as error 32 only if `SIGPIPE` does not end the process first.
  EXPECT_EQ(managed_duckdb::resolve_extensions(managed_, {"fts"}, late).error().message(),
            "failed to write DuckDB extension requirements: Broken pipe (os error 32)");

  fs::remove_all(library_);
  EXPECT_EQ(managed_duckdb::resolve_extensions(managed_, {"fts"}, context).error().message(),
            "resolved R library `" + library_ + "` no longer exists");
  // The directory is put back so that the library check passes and the missing program is what
  // fails.
  fs::create_directories(library_);
  managed_.rscript = scratch_.path() + "/no-r/bin/Rscript";
  EXPECT_EQ(managed_duckdb::resolve_extensions(managed_, {"fts"}, context).error().message(),
            "failed to run DuckDB extension resolver with `" + managed_.rscript +
                "`: No such file or directory (os error 2)");
  expect_no_process_left();
}

}  // namespace

namespace {

/// The machine's own R and reticulate (installed by scripts/setup): the probe
/// finds reticulate's `uv_binary` exactly when R itself can.
TEST(RealReticulateProbe, MatchesWhatRSees) {
  // A machine without R skips the test, but with `CI` set to `true` it fails, so a broken setup
  // there does not go unnoticed.
  if (::access("/usr/lib/R/bin/Rscript", X_OK) != 0) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << "missing dependency: R";
    GTEST_SKIP() << "missing dependency: R";
  }
  ScopedEnv env;
  env.set("R_HOME", "/usr/lib/R");
  env.set("PATH", "/usr/bin:/bin");
  env.unset("R_LIBS");
  // Asks R directly, as the reference to compare with: status 0 means that reticulate loads and
  // defines `uv_binary` itself, since `inherits = FALSE` ignores enclosing environments. It has to
  // run after the variables are set above, because the command inherits them and must see the same
  // libraries as the probe.
  int direct = std::system(
      "/usr/lib/R/bin/Rscript --vanilla -e 'quit(status = if (requireNamespace(\"reticulate\", quietly = TRUE) && "
      "exists(\"uv_binary\", envir = asNamespace(\"reticulate\"), inherits = FALSE)) 0 else 1)' >/dev/null 2>&1");
  managed_r::UvEnvironment uv = managed_r::reticulate_uv_environment();
  process::ResolutionContext context;
  auto found = managed_r::discover_worker_r_home(uv, context);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->rscript, "/usr/lib/R/bin/Rscript");
  // The comparison only makes sense when discovery had to rely on reticulate; with an `ir` or `uv`
  // already found, the test is skipped.
  if (found->resolver) GTEST_SKIP() << "a real `ir` or `uv` is on PATH: " << found->resolver->program;
  EXPECT_EQ(found->reticulate_bootstrap, direct == 0);
  std::cout << "reticulate probe on this machine: "
            << (found->reticulate_bootstrap ? "reticulate bootstrap available (exit 0)" : "no resolver (exit 42 or 43)")
            << "\n";
}

}  // namespace
