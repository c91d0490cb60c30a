#include "worker_client/client/python_interpreter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/fd.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "sandbox/writable_paths.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/requirements/requirements.hpp"

namespace tarvick::worker_client::client {
namespace {

/// Whether the last part of `path` is a Python interpreter's name:
/// "python", then digits and dots only ("python3", "python3.11").
bool names_an_interpreter(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (!name.starts_with("python")) return false;
  name.remove_prefix(std::string_view("python").size());
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

/// The first bytes of an ELF file.
constexpr char kElfMagic[] = {'\x7f', 'E', 'L', 'F'};

/// Whether the file at `path` is a compiled program (an ELF file), not a
/// script whose interpreter line starts another program.
bool is_compiled_program(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  char magic[sizeof kElfMagic];
  return ::read(file.get(), magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
         std::memcmp(magic, kElfMagic, sizeof magic) == 0;
}

/// Where a cell of this session or of an earlier one could have written.
/// Without the sandbox a cell could write wherever the server can; what it
/// surely left for later is in the project and the temporary directories.
/// An earlier session may have run without the sandbox, or with other
/// writable paths, so those two count under the sandbox too.
sandbox::WritablePaths cells_writable(const ClientRecord& client) {
  sandbox::WritablePaths writable = sandbox::writable_without_sandbox();
  if (client.no_sandbox) return writable;
  sandbox::WritablePaths sandboxed = sandbox::writable_paths(client.sandbox_settings);
  writable.everything = writable.everything || sandboxed.everything;
  writable.roots.insert(writable.roots.end(), sandboxed.roots.begin(), sandboxed.roots.end());
  return writable;
}

std::string parent_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash));
}

/// The `home` a `pyvenv.cfg` at `path` names, as Python reads it: the
/// first line whose key, blanks trimmed, is `home` in any case, its value
/// trimmed. None
/// where the file cannot be read or names none; an unreadable file that
/// exists is named as the empty text, which no check takes.
std::optional<std::string> venv_home(const std::string& path) {
  std::ifstream file(path);
  if (!file) return ::access(path.c_str(), F_OK) == 0 ? std::optional<std::string>("") : std::nullopt;
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
  };
  for (std::string line; std::getline(file, line);) {
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key(trim(std::string_view(line).substr(0, equals)));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key == "home") {
      return std::string(trim(std::string_view(line).substr(equals + 1)));
    }
  }
  return std::nullopt;
}

/// Whether the text can be named in the record at all: an absolute path,
/// valid UTF-8 without NUL, whose last part names an interpreter.
bool nameable(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos && utf8::is_valid(path) &&
         names_an_interpreter(path);
}

}  // namespace

Result<std::optional<std::string>> known_python_interpreter(ClientRecord& client) {
  if (!client.environment_present) return std::optional<std::string>();
  auto guard = client.environment_mutex.lock();
  if (guard.poisoned()) return fail(std::string(kEnvironmentLockPoisoned));
  if (!client.environment || client.environment->custom_worker) return std::optional<std::string>();
  return std::visit(
      [](const auto& state) -> std::optional<std::string> {
        using S = std::remove_cvref_t<decltype(state)>;
        if constexpr (std::is_same_v<S, requirements::PythonResolved>) {
          return state.python.python;
        } else if constexpr (std::is_same_v<S, requirements::PythonUserSelected>) {
          return state.selection;
        } else {
          return std::nullopt;
        }
      },
      client.environment->python);
}

std::optional<std::string> vouched_python_interpreter(const ClientRecord& client, std::string_view path) {
  // A target's files are not this host's to look at.
  if (client.target) return std::nullopt;
  if (!nameable(path)) return std::nullopt;
  const std::string written(path);
  struct stat status {};
  if (::stat(written.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(written.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  // The document runs it with reticulate's script as its argument, in a
  // directory of the render's own: another program (make, reading a
  // Makefile a cell left) or a launcher that looks around it for what to
  // start would run what a cell chose.
  char resolved[PATH_MAX];
  if (::realpath(written.c_str(), resolved) == nullptr || !names_an_interpreter(written) ||
      !names_an_interpreter(resolved) || !is_compiled_program(resolved)) {
    return std::nullopt;
  }
  const sandbox::WritablePaths writable = cells_writable(client);
  if (!sandbox::lies_outside(written, writable)) return std::nullopt;
  // What Python reads when it starts is found from the path it was started
  // by and from the program it is: a `pyvenv.cfg` beside it or one level
  // up makes that level its prefix, whose site-packages (and their `.pth`
  // files) it loads; else the prefix is the program's own, two levels up.
  // Each prefix lies wholly outside what cells could write.
  // A `pyvenv.cfg` names in `home` the directory of the installation whose
  // standard library the environment loads: its prefix is held to the same.
  std::vector<std::string> prefixes = {parent_of(parent_of(written)), parent_of(parent_of(resolved))};
  for (const std::string& place : {parent_of(written), parent_of(parent_of(written))}) {
    if (std::optional<std::string> home = venv_home(place + "/pyvenv.cfg")) {
      if (!home->starts_with('/')) return std::nullopt;
      prefixes.push_back(parent_of(*home));
    }
  }
  for (const std::string& prefix : prefixes) {
    if (!sandbox::lies_wholly_outside(prefix, writable)) return std::nullopt;
  }
  if (!sandbox::lies_outside(parent_of(written), writable)) return std::nullopt;
  return written;
}

std::optional<RecordedPython> recorded_python_interpreter(const ClientRecord& client, std::string_view path) {
  if (client.target || !nameable(path)) return std::nullopt;
  std::optional<std::string> vouched = vouched_python_interpreter(client, path);
  return RecordedPython{std::string(path), vouched.has_value()};
}

std::optional<std::string> found_python_interpreter(const ClientRecord& client) {
  if (client.target) return std::nullopt;
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  for (std::string_view name : {"python3", "python"}) {
    for (std::string_view entry : split(search, ':')) {
      // An empty or relative entry names the directory the search runs in.
      if (!entry.starts_with('/')) continue;
      std::string candidate = std::string(entry);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      if (std::optional<std::string> vouched = vouched_python_interpreter(client, candidate)) return vouched;
    }
  }
  return std::nullopt;
}

bool python_user_site_outside(const ClientRecord& client) {
  if (client.target) return false;
  std::string base;
  if (const char* given = std::getenv("PYTHONUSERBASE"); given != nullptr && *given != '\0') {
    base = given;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.local";
  }
  return base.starts_with('/') && sandbox::lies_wholly_outside(base, cells_writable(client));
}

}  // namespace tarvick::worker_client::client
