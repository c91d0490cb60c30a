/*
 * Finds the user's matplotlib directories, then points the environment at private ones under R's
 * temporary directory. The order matters: MPLCONFIGDIR and XDG_CACHE_HOME are read before
 * prepare_process_environment overwrites them. The resulting source and target paths are kept
 * behind a mutex, from which copy_font_caches takes its own copies, so it can run again long after
 * the variables have changed.
 */
#include "worker_core/process_environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/io_error.hpp"
#include "common/utf8.hpp"

namespace tarvick::worker_core {
namespace {

namespace fs = std::filesystem;

std::mutex directories_mutex;
std::optional<fs::path> private_directory;
std::optional<fs::path> user_cache_directory;

// An empty variable counts as unset, so an empty XDG_CACHE_HOME falls through to HOME. The value
// is copied at once because a later setenv may invalidate getenv's pointer.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

/// Where matplotlib would keep its files for this user: MPLCONFIGDIR, else
/// the XDG directory or HOME's fallback, joined with "matplotlib".
std::optional<fs::path> matplotlib_candidate(const char* xdg, const char* fallback) {
  std::optional<fs::path> found;
  if (auto dir = variable("MPLCONFIGDIR")) {
    // Used as it stands, with nothing appended; when it is set, the cache and configuration
    // candidates are the same directory.
    found = fs::path(*dir);
  } else if (auto base = variable(xdg)) {
    found = fs::path(*base) / "matplotlib";
  } else if (auto home = variable("HOME")) {
    found = fs::path(*home) / fallback / "matplotlib";
  }
  // Anchored now, so a later change of working directory cannot move it: `mpl` seen from /work
  // becomes /work/mpl.
  if (found && found->is_relative()) {
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    if (ec) return std::nullopt;
    found = current / *found;
  }
  return found;
}

std::optional<fs::path> regular_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::optional<fs::path> user_matplotlibrc(const std::optional<fs::path>& config_candidate) {
  if (auto rc = variable("MATPLOTLIBRC")) {
    // The variable may name the file itself or a directory holding it; if neither exists, the
    // configuration directory is tried.
    if (auto file = regular_file(*rc)) return file;
    if (auto file = regular_file(fs::path(*rc) / "matplotlibrc")) return file;
  }
  if (config_candidate) return regular_file(*config_candidate / "matplotlibrc");
  return std::nullopt;
}

// With `overwrite` false, a variable that already exists keeps its value and the call still
// succeeds.
Result<void> set(const char* name, const std::string& value, bool overwrite = true) {
  if (::setenv(name, value.c_str(), overwrite ? 1 : 0) != 0) return fail(os_error_text(errno));
  return {};
}

// Accepts `fontlist-v330.json` but not `fontlist-v330.json.tmp`, which lacks the ending.
bool is_font_list(const std::string& name) {
  return utf8::is_valid(name) && name.size() > 9 && name.starts_with("fontlist-v") && name.ends_with(".json");
}

}  // namespace

Result<void> prepare_process_environment(const std::string& r_temp_directory) {
  const std::optional<fs::path> cache_candidate = matplotlib_candidate("XDG_CACHE_HOME", ".cache");
  const std::optional<fs::path> config_candidate = matplotlib_candidate("XDG_CONFIG_HOME", ".config");
  if (auto rc = user_matplotlibrc(config_candidate)) {
    // Pinned by full path because MPLCONFIGDIR is redirected below, after which matplotlib would
    // no longer look in the user's directory.
    if (auto r = set("MATPLOTLIBRC", rc->string()); !r) return r;
  }
  const fs::path private_dir = fs::path(r_temp_directory) / "matplotlib";
  {
    std::lock_guard lock(directories_mutex);
    if (private_directory) return fail("Matplotlib directory is already configured");
    private_directory = private_dir;
    if (cache_candidate) user_cache_directory = *cache_candidate;
  }
  // Must stay outside the block above: it locks directories_mutex itself, and a std::mutex cannot
  // be taken twice by one thread.
  copy_font_caches();
  if (auto r = set("COLUMNS", "200"); !r) return r;
  if (auto r = set("UV_OFFLINE", "1"); !r) return r;
  // The one variable here that yields to a value already set.
  if (auto r = set("MPLBACKEND", "agg", false); !r) return r;
  if (auto r = set("MPLCONFIGDIR", private_dir.string()); !r) return r;
  if (auto r = set("XDG_CACHE_HOME", (fs::path(r_temp_directory) / "cache").string()); !r) return r;
  return set("RETICULATE_REMAP_OUTPUT_STREAMS", "0");
}

void copy_font_caches() noexcept {
  try {
    std::optional<fs::path> target;
    std::optional<fs::path> source;
    {
      std::lock_guard lock(directories_mutex);
      target = private_directory;
      source = user_cache_directory;
    }
    if (!target || !source) return;
    std::error_code ec;
    fs::directory_iterator entries(*source, ec);
    // Without a readable source directory the target is not created either.
    if (ec) return;
    fs::create_directories(*target, ec);
    if (ec) return;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) return;
      const fs::directory_entry& entry = *entries;
      const std::string name = entry.path().filename().string();
      if (!is_font_list(name) || !entry.is_regular_file(ec)) continue;
      const fs::path destination = *target / name;
      // An existing list is left alone, so one rewritten in the private directory survives later
      // copies. symlink_status does not follow links, so a dangling link also counts as present.
      if (fs::exists(fs::symlink_status(destination, ec))) continue;
      // A failed copy does not end the loop: the next increment resets `ec` before it is checked.
      fs::copy_file(entry.path(), destination, ec);
    }
  } catch (...) {
    // Copying the caches only saves matplotlib a rebuild: nothing here fails.
  }
}

}  // namespace tarvick::worker_core
