#pragma once
/// The command line of `tarvick`: the records the entry point
/// receives and a small table-driven parser with its help, version and error
/// texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvick::cli {

/// The `--config KEY=VALUE` values of one level, in command-line order.
struct ConfigOverrides {
  std::vector<std::string> values;
  friend bool operator==(const ConfigOverrides&, const ConfigOverrides&) = default;
};

struct Serve {
  ConfigOverrides overrides;
  bool no_sandbox = false;
  std::vector<std::string> writable_root;  // paths, bytes as given
  std::optional<std::string> worker;       // path
  std::optional<std::string> relay;        // path
  friend bool operator==(const Serve&, const Serve&) = default;
};

struct WorkerRelay {
  std::vector<std::string> command;
  friend bool operator==(const WorkerRelay&, const WorkerRelay&) = default;
};

struct Sandbox {
  ConfigOverrides overrides;
  std::optional<std::string> config_env;
  std::optional<std::string> settings_env;
  std::vector<std::string> writable_root;
  std::optional<std::uint32_t> exit_with_parent;
  std::vector<std::string> command;
  friend bool operator==(const Sandbox&, const Sandbox&) = default;
};

#define TARVICK_EMPTY_SUBCOMMAND(Name) \
  struct Name {                        \
    friend bool operator==(const Name&, const Name&) = default; \
  }
TARVICK_EMPTY_SUBCOMMAND(Worker);
TARVICK_EMPTY_SUBCOMMAND(DockerOwner);
TARVICK_EMPTY_SUBCOMMAND(DockerLaunch);
TARVICK_EMPTY_SUBCOMMAND(DockerProbe);
TARVICK_EMPTY_SUBCOMMAND(ImageRuntimeProbe);
TARVICK_EMPTY_SUBCOMMAND(DockerSandboxOwner);
TARVICK_EMPTY_SUBCOMMAND(DockerSandboxLaunch);
TARVICK_EMPTY_SUBCOMMAND(DockerSandboxProbe);
TARVICK_EMPTY_SUBCOMMAND(SshLaunch);
TARVICK_EMPTY_SUBCOMMAND(SshPrepare);
#undef TARVICK_EMPTY_SUBCOMMAND

/// The thirteen subcommands, in the order of the definition.
using Subcommand = std::variant<Serve, Worker, DockerOwner, DockerLaunch, DockerProbe, ImageRuntimeProbe,
                                DockerSandboxOwner, DockerSandboxLaunch, DockerSandboxProbe, SshLaunch, SshPrepare,
                                WorkerRelay, Sandbox>;

struct Cli {
  ConfigOverrides overrides;
  Subcommand subcommand;
  friend bool operator==(const Cli&, const Cli&) = default;

  /// Parses the process's arguments. Help, version and parse failures do
  /// not return: their text is printed and the process exits (0 or 2).
  static Cli parse(int argc, char** argv);
};

/// How parsing ends without a `Cli`: the text, where it goes, the status.
struct ParseExit {
  int status = 0;
  bool to_stdout = false;
  std::string text;
};

/// Parses `args` (without the program name); `program` is the name shown in
/// usage lines.
std::variant<Cli, ParseExit> parse_arguments(std::string_view program, const std::vector<std::string>& args);

/// The program name for usage lines: the file name of argv[0].
std::string program_name(const char* argv0);

}  // namespace tarvick::cli
