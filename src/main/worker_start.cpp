#include "main/worker_start.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.hpp"
#include "common/process/command.hpp"
#include "common/process/own_executable.hpp"
#include "common/strings.hpp"
#include "sideband/environment.hpp"
#include "vorrel/command.hpp"
#include "worker/embedded_r.hpp"

namespace tarvick::main {

namespace {

/// The path's components without empty and "." ones, so that "/usr/lib/R/lib/"
/// and "/usr//lib/R/lib" name the same directory as "/usr/lib/R/lib".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

/// Set by the worker for its own re-execution to the R home it proved: the
/// re-executed worker takes that home as it is instead of running `R RHOME`
/// (a shell script) a second time on every worker start.
constexpr const char* kProvenRHomeVariable = "TARVICK_WORKER_R_HOME_PROVEN";

/// R's home: found and proven, or taken from the execution before this one.
/// The variable is removed either way, so nothing R starts inherits it.
Result<std::filesystem::path> find_r_home() {
  std::optional<std::string> proven;
  if (const char* value = std::getenv(kProvenRHomeVariable)) proven = value;
  ::unsetenv(kProvenRHomeVariable);
  const char* home = std::getenv("R_HOME");
  if (proven && home != nullptr && *proven == home) return std::filesystem::path(*proven);
  return vorrel::command::setup_r_home();
}

/// This process's arguments after the program name.
std::vector<std::string> own_arguments() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (!all.empty() && all.back() == '\0') all.pop_back();
  std::vector<std::string> args;
  for (std::string_view arg : split(all, '\0')) args.emplace_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

/// Embedded R needs its library directory first on the library path when it
/// loads; the loader reads the variable only at start, so the process starts
/// itself again with it put first. Returns only when no re-execution is
/// needed, or with the reason it failed.
Result<void> ensure_r_library_path_first(const std::filesystem::path& r_home, const sideband::WorkerSideband& sideband) {
  const std::string r_lib = (r_home / "lib").string();
  std::vector<std::string_view> entries;
  if (const char* current = std::getenv("LD_LIBRARY_PATH")) entries = split(current, ':');
  if (!entries.empty() && components(entries.front()) == components(r_lib)) return {};

  if (r_lib.find(':') != std::string::npos) return fail("path segment contains separator `:`");
  std::string joined = r_lib;
  for (std::string_view entry : entries) {
    joined += ':';
    joined += entry;
  }

  auto exe = process::own_executable();
  if (!exe) return std::unexpected(exe.error());
  process::Command again(exe->string());
  for (std::string& arg : own_arguments()) again.arg(std::move(arg));
  again.env("LD_LIBRARY_PATH", joined);
  again.env(kProvenRHomeVariable, r_home.string());
  if (auto r = sideband::export_descriptors(sideband.reader, sideband.writer, again); !r) {
    return fail(r.error().message());
  }
  return fail(process::exec_replace(again).message());
}

}  // namespace

Result<void> run_worker() {
  // Before anything else: SIGINT stays blocked, across the re-execution,
  // until the worker is ready.
  if (auto held = worker::embedded_r::restore_default_sigint(); !held) return held;
  auto sideband = sideband::open_from_environment();
  if (!sideband) return fail(sideband.error().message());
  auto r_home = find_r_home();
  if (!r_home) return std::unexpected(r_home.error());
  if (auto r = ensure_r_library_path_first(*r_home, *sideband); !r) return r;
  return worker::embedded_r::run_embedded(*r_home, std::move(*sideband));
}

}  // namespace tarvick::main
