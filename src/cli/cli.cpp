/*
 * Turns the command line into a typed `Cli`, or into a `ParseExit` holding the text, stream and
 * status to finish with. Static tables describe the commands and options, and they drive both the
 * parser and the help text. `parse_arguments` runs `parse_level` over the words before the
 * subcommand, then over those after it with that subcommand's table; `fill` then moves the matched
 * strings into the subcommand's struct. `fill` picks the struct by position in the table, so the
 * two must keep the same order. Only `Cli::parse` prints and ends the process.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "common/build_version.hpp"
#include "common/utf8.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::cli {
namespace {

// ---- the definition

enum class ValueKind { Flag, Text, Path, Pid };

// Describes one option for the parser, the relation checks and the help. The views point at
// storage that must outlive the spec; matches are keyed by `id`, so an id must be unique within
// its command.
struct OptionSpec {
  std::string_view id;  // the internal name relations refer to
  char short_name;      // 0 when none
  std::string_view long_name;
  std::string_view value_name;  // empty for flags
  ValueKind kind;
  // A second use of a non-repeatable option is an error; a repeatable one collects its values in
  // the order given.
  bool repeatable;
  bool hidden;
  std::string_view help;
  // Ids of the same command. The tables below name a conflict on both sides, so the message starts
  // with whichever option came first.
  std::vector<std::string_view> conflicts;
  // Ids that must also be given; the check runs after the whole level is read, so the order on the
  // command line is free.
  std::vector<std::string_view> requires_ids;
};

struct PositionalSpec {
  std::string_view value_name;
  std::string_view help;
  /// Whether the first value may begin with '-' (later ones always may).
  bool hyphen_first;
};

// A command without `positional` rejects stray words. `hidden` affects the listings only: a hidden
// command still runs and still answers `help NAME`.
struct CommandSpec {
  std::string_view name;
  bool hidden;
  std::string_view about;
  std::string_view after_help;
  std::vector<OptionSpec> options;
  std::optional<PositionalSpec> positional;
};

constexpr std::string_view kVersion = kBuildVersion;
constexpr std::string_view kAbout = "Persistent R, Python, and SQL sessions for MCP clients";
constexpr std::string_view kTopAfterHelp =
    "Examples:\n  tarvick serve\n  tarvick sandbox -- python -c 'print(\"hello\")'";
constexpr std::string_view kSandboxAfterHelp =
    "Examples:\n  tarvick sandbox -- Rscript analysis.R\n  tarvick sandbox -- python script.py";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Shared by the top level, `serve` and `sandbox`. `-c a=1 serve -c b=2` keeps a=1 with the top
// level and b=2 with `serve`; no merging is done here.
OptionSpec config_option() {
  return {"values",
          'c',
          "config",
          "KEY=VALUE",
          ValueKind::Text,
          true,
          false,
          "Override project configuration; repeat for multiple dotted KEY=VALUE assignments",
          {},
          {}};
}

const CommandSpec& top_spec() {
  static const CommandSpec kSpec{"tarvick", false, kAbout, kTopAfterHelp, {config_option()}, std::nullopt};
  return kSpec;
}

/// The subcommands, in the order of the help and of `Subcommand`.
const std::vector<CommandSpec>& subcommand_specs() {
  // Built once, on first use, and unchanged afterwards, so the pointers and ids taken from it stay
  // valid during parsing.
  static const std::vector<CommandSpec> kSpecs = [] {
    std::vector<CommandSpec> list;
    list.push_back(CommandSpec{
        "serve",
        false,
        "Run the MCP server over standard input and output",
        "",
        {config_option(),
         {"no_sandbox",
          0,
          "no-sandbox",
          "",
          ValueKind::Flag,
          false,
          false,
          "Skip inner native enforcement; retain any selected Docker container or Sandbox microVM and its provider "
          "policy",
          {"writable_root"},
          {}},
         {"writable_root",
          0,
          "writable-root",
          "PATH",
          ValueKind::Path,
          true,
          false,
          "Allow writes to an additional path (temporary launch option)",
          {"no_sandbox"},
          {}},
         {"worker",
          0,
          "worker",
          "PATH",
          ValueKind::Path,
          false,
          true,
          "Replace the runtime worker during development",
          {},
          {}},
         {"relay",
          0,
          "relay",
          "PATH",
          ValueKind::Path,
          false,
          true,
          "Replace the worker relay during development",
          {},
          {"worker"}}},
        std::nullopt});
    list.push_back(CommandSpec{"worker", true, "Run the internal R worker", "", {}, std::nullopt});
    using target_kind::kDocker;
    using target_kind::kDockerSandbox;
    using target_kind::kSsh;
    // These seven take indexes 2 to 8, after `serve` at 0 and `worker` at 1. `fill` switches on
    // those numbers, so inserting or moving a name here means renumbering its cases.
    for (std::string_view name : {kDocker.owner_subcommand, kDocker.launch_subcommand, kDocker.probe_subcommand,
                                  std::string_view("image-runtime-probe"), kDockerSandbox.owner_subcommand,
                                  kDockerSandbox.launch_subcommand, kDockerSandbox.probe_subcommand}) {
      list.push_back(CommandSpec{name, true, "", "", {}, std::nullopt});
    }
    list.push_back(CommandSpec{kSsh.launch_subcommand,
                               true,
                               "Launch the built-in runtime for an authenticated SSH controller",
                               "",
                               {},
                               std::nullopt});
    list.push_back(CommandSpec{kSsh.prepare_subcommand,
                               true,
                               "Prepare dependencies for an authenticated SSH controller",
                               "",
                               {},
                               std::nullopt});
    // With `hyphen_first` set, `worker-relay -x` passes -x on as the command; `-h` and `--help`
    // still show the help unless they follow `--`.
    list.push_back(CommandSpec{"worker-relay",
                               true,
                               "Run the internal worker relay",
                               "",
                               {},
                               PositionalSpec{"COMMAND", "Worker command to launch through the relay", true}});
    // Being last, at index 12, it is what the default case of `fill` builds.
    list.push_back(CommandSpec{"sandbox",
                               false,
                               "Run a command with the default or an explicit sandbox policy",
                               kSandboxAfterHelp,
                               {config_option(),
                                {"config_env",
                                 0,
                                 "config-env",
                                 "NAME",
                                 ValueKind::Text,
                                 false,
                                 false,
                                 "Read the runner configuration as JSON from this launch environment variable",
                                 {"exit_with_parent", "settings_env", "writable_root"},
                                 {}},
                                {"settings_env",
                                 0,
                                 "settings-env",
                                 "NAME",
                                 ValueKind::Text,
                                 false,
                                 true,
                                 "Consume the application settings captured by the server",
                                 {"config_env", "writable_root"},
                                 {}},
                                {"writable_root",
                                 0,
                                 "writable-root",
                                 "PATH",
                                 ValueKind::Path,
                                 true,
                                 false,
                                 "Allow writes to an additional path (temporary launch option)",
                                 {"config_env", "settings_env"},
                                 {}},
                                {"exit_with_parent",
                                 0,
                                 "exit-with-parent",
                                 "PID",
                                 ValueKind::Pid,
                                 false,
                                 true,
                                 "Retire the sandbox when this parent process exits",
                                 {"config_env"},
                                 {}}},
                               PositionalSpec{"COMMAND", "Command and arguments to run", false}});
    return list;
  }();
  return kSpecs;
}

// ---- texts

/// Text for messages: invalid UTF-8 sequences shown as U+FFFD.
std::string lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A length of 0 marks a byte that starts no valid sequence. Just that byte is replaced before
    // the scan resumes, so the two bytes FF FE give two replacement characters.
    std::size_t n = utf8::valid_sequence_length(bytes.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string option_display(const OptionSpec& option) {
  std::string text = fmt::format("--{}", option.long_name);
  if (option.kind != ValueKind::Flag) text += fmt::format(" <{}>", option.value_name);
  return text;
}

// A null `command` stands for the top level. An [OPTIONS] part appears for a subcommand only when
// at least one of its options is not hidden.
std::string usage_line(std::string_view program, const CommandSpec* command) {
  if (command == nullptr) return fmt::format("{} [OPTIONS] <COMMAND>", program);
  std::string line = fmt::format("{} {}", program, command->name);
  bool visible_options =
      std::any_of(command->options.begin(), command->options.end(), [](const OptionSpec& o) { return !o.hidden; });
  if (visible_options) line += " [OPTIONS]";
  if (command->positional) line += fmt::format(" <{}>...", command->positional->value_name);
  return line;
}

std::string render_help(std::string_view program, const CommandSpec* command) {
  const CommandSpec& spec = command == nullptr ? top_spec() : *command;
  std::string out;
  if (!spec.about.empty()) out += fmt::format("{}\n\n", spec.about);
  out += fmt::format("Usage: {}\n", usage_line(program, command));

  if (command == nullptr) {
    std::vector<std::pair<std::string, std::string_view>> rows;
    for (const CommandSpec& sub : subcommand_specs()) {
      if (!sub.hidden) rows.emplace_back(std::string(sub.name), sub.about);
    }
    // `help` is handled in `parse_arguments` and has no table entry, so its row is added by hand.
    rows.emplace_back("help", kHelpCommandAbout);
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    out += "\nCommands:\n";
    for (const auto& [name, about] : rows) out += fmt::format("  {:<{}}  {}\n", name, width, about);
  }

  // Arguments and options share one column width.
  std::vector<std::pair<std::string, std::string_view>> arguments;
  std::vector<std::pair<std::string, std::string_view>> options;
  if (spec.positional) {
    arguments.emplace_back(fmt::format("<{}>...", spec.positional->value_name), spec.positional->help);
  }
  for (const OptionSpec& option : spec.options) {
    if (option.hidden) continue;
    // Four blanks stand in for a missing short form such as `-c, `, which lines the long names up.
    std::string head = option.short_name != 0 ? fmt::format("-{}, ", option.short_name) : std::string("    ");
    options.emplace_back(head + option_display(option), option.help);
  }
  // Help and version are recognised in `parse_level` ahead of the table, so they are listed here
  // by hand. Version exists at the top level only.
  options.emplace_back("-h, --help", "Print help");
  if (command == nullptr) options.emplace_back("-V, --version", "Print version");
  // The widest head sets the column: at the top level that is the `--config` row with its short
  // form and value name, 24 characters.
  std::size_t width = 0;
  for (const auto& row : arguments) width = std::max(width, row.first.size());
  for (const auto& row : options) width = std::max(width, row.first.size());
  if (!arguments.empty()) {
    out += "\nArguments:\n";
    for (const auto& [head, help] : arguments) out += fmt::format("  {:<{}}  {}\n", head, width, help);
  }
  out += "\nOptions:\n";
  for (const auto& [head, help] : options) out += fmt::format("  {:<{}}  {}\n", head, width, help);
  if (!spec.after_help.empty()) out += fmt::format("\n{}\n", spec.after_help);
  return out;
}

// Status 2 and stderr mark a usage error, against 0 and stdout for requested help or version.
ParseExit error_exit(std::string_view program, const CommandSpec* command, std::string_view message) {
  return ParseExit{2, false,
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                               usage_line(program, command))};
}

// ---- parsing one level

/// What one command level matched: option values by id, and positionals.
struct Matches {
  // An entry exists once its option was met; a flag stores one empty string. The keys view ids in
  // the static option tables.
  std::map<std::string_view, std::vector<std::string>> values;
  // Lets relation errors follow the command line; walking the map would give alphabetical order
  // instead.
  std::vector<std::string_view> order;  // ids in the order first met
  std::vector<std::string> positionals;

  bool has(std::string_view id) const { return values.contains(id); }
};

/// The outcome of a level: matches and where the subcommand starts (top
/// level), or an exit.
struct LevelResult {
  Matches matches;
  std::size_t next = 0;
  std::optional<ParseExit> exit;
};

// A lone `-` is an ordinary word, while `--` counts as an option here and so cannot serve as a
// detached value.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// Returns the complaint, or nothing when the value is acceptable. Paths are not checked, so their
// bytes pass through even when they are not UTF-8.
std::optional<std::string> check_value(const OptionSpec& option, const std::string& value) {
  if (option.kind == ValueKind::Text && !utf8::is_valid(value)) return std::string("invalid UTF-8 was detected");
  if (option.kind == ValueKind::Pid) {
    std::string reason;
    if (value.empty()) {
      reason = "cannot parse integer from empty string";
    } else {
      std::string_view digits = value;
      // One sign is allowed: +7 passes, while `+` and `+-7` are reported as invalid digits.
      if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
      bool numeric =
          !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!numeric) {
        reason = "invalid digit found in string";
      } else {
        std::int64_t number = 0;
        // `from_chars` accepts a minus but no plus, hence the skip. Parsing in 64 bits separates
        // two messages: 4294967296 parses and fails the range test, whereas 9223372036854775808
        // overflows and is reported as too large for the type.
        auto [end, ec] = std::from_chars(value.data() + (value[0] == '+' ? 1 : 0), value.data() + value.size(), number);
        if (ec != std::errc() || end != value.data() + value.size()) {
          reason =
              value[0] == '-' ? "number too small to fit in target type" : "number too large to fit in target type";
        } else if (number < 0 || number > 4294967295LL) {
          reason = fmt::format("{} is not in 0..=4294967295", number);
        }
      }
    }
    if (!reason.empty()) {
      return fmt::format("invalid value '{}' for '{}': {}", lossy(value), option_display(option), reason);
    }
  }
  return std::nullopt;
}

/// Parses the arguments of one level from `start`. At the top level
/// (`command` null) it stops at the first word that is not an option: the
/// subcommand.
LevelResult parse_level(std::string_view program, const CommandSpec* command, const std::vector<std::string>& args,
                        std::size_t start) {
  const CommandSpec& spec = command == nullptr ? top_spec() : *command;
  LevelResult result;
  // Stores the error and returns a copy of the result, so callers can write `return fail(...)`.
  // Matches gathered so far go with it, but callers look at `exit` first.
  auto fail = [&](std::string message) {
    result.exit = error_exit(program, command, message);
    return result;
  };
  // Files a value under its option, or returns the error text. The repeat check comes before the
  // value check, so a bad value in a forbidden second use is reported as a repeat.
  auto record = [&](const OptionSpec& option, std::string value) -> std::optional<std::string> {
    auto [it, inserted] = result.matches.values.try_emplace(option.id);
    if (inserted) {
      result.matches.order.push_back(option.id);
    } else if (!option.repeatable) {
      return fmt::format("the argument '{}' cannot be used multiple times", option_display(option));
    }
    if (auto bad = check_value(option, value)) return bad;
    it->second.push_back(std::move(value));
    return std::nullopt;
  };

  bool escaped = false;
  std::size_t i = start;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Once a positional has been taken, the rest is copied verbatim: in `sandbox python -c x` the
    // `-c` belongs to python, not to `--config`.
    bool in_command = !result.matches.positionals.empty();
    if (in_command) {
      result.matches.positionals.push_back(arg);
      continue;
    }
    // Only the first `--` is dropped; with `sandbox -- -- x` the second becomes the first word of
    // the command.
    if (!escaped && arg == "--") {
      escaped = true;
      continue;
    }
    bool option_like = !escaped && looks_like_option(arg);
    if (option_like && spec.positional && spec.positional->hyphen_first && arg != "-h" && arg != "--help") {
      option_like = false;
    }
    if (!option_like) {
      if (command == nullptr) {
        // Words after `--` cannot name a subcommand, so `tarvick -- serve` is rejected.
        if (escaped) return fail(fmt::format("unexpected argument '{}' found", lossy(arg)));
        // The top level leaves here without the relation checks below; its one option declares no
        // relations.
        result.next = i;
        return result;
      }
      if (!spec.positional) return fail(fmt::format("unexpected argument '{}' found", lossy(arg)));
      result.matches.positionals.push_back(arg);
      continue;
    }

    const OptionSpec* option = nullptr;
    std::optional<std::string> attached;
    if (arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      std::size_t equals = body.find('=');
      std::string_view name = body.substr(0, equals);
      // Splits at the first `=`, so `--config=a=b` gives the value a=b, and `--config=` an empty
      // value rather than a missing one.
      if (equals != std::string_view::npos) attached = std::string(body.substr(equals + 1));
      // `--help=x` is not taken as help; it finds no entry in the table and ends as an unexpected
      // argument.
      if (name == "help" && !attached) {
        result.exit = ParseExit{0, true, render_help(program, command)};
        return result;
      }
      if (name == "version" && command == nullptr && !attached) {
        result.exit = ParseExit{0, true, fmt::format("tarvick {}\n", kVersion)};
        return result;
      }
      for (const OptionSpec& candidate : spec.options) {
        if (candidate.long_name == name) option = &candidate;
      }
    } else {
      // Short options are not bundled: the second character picks the option and what follows is
      // its value. For `-h`, and `-V` at the top level, the tail is ignored.
      char letter = arg[1];
      if (letter == 'h') {
        result.exit = ParseExit{0, true, render_help(program, command)};
        return result;
      }
      if (letter == 'V' && command == nullptr) {
        result.exit = ParseExit{0, true, fmt::format("tarvick {}\n", kVersion)};
        return result;
      }
      for (const OptionSpec& candidate : spec.options) {
        if (candidate.short_name != 0 && candidate.short_name == letter) option = &candidate;
      }
      if (option != nullptr && arg.size() > 2) {
        // `-ca=1` and `-c=a=1` both give a=1, since one leading `=` is dropped.
        std::string_view rest = std::string_view(arg).substr(2);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        attached = std::string(rest);
      }
    }
    if (option == nullptr) return fail(fmt::format("unexpected argument '{}' found", lossy(arg)));

    if (option->kind == ValueKind::Flag) {
      if (attached) {
        return fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected", lossy(*attached),
                                option_display(*option)));
      }
      if (auto bad = record(*option, "")) return fail(*bad);
      continue;
    }
    // An attached value may begin with `-`; a detached one may not, so `--worker --relay p`
    // reports a missing value for `--worker`. Advancing `i` keeps the loop from reading a detached
    // value again as a word of its own.
    std::string value;
    if (attached) {
      value = std::move(*attached);
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      value = args[++i];
    } else {
      return fail(fmt::format("a value is required for '{}' but none was supplied", option_display(*option)));
    }
    if (auto bad = record(*option, std::move(value))) return fail(*bad);
  }
  result.next = i;

  // Relations, in the order the options were met.
  auto find_option = [&](std::string_view id) -> const OptionSpec* {
    for (const OptionSpec& option : spec.options) {
      if (option.id == id) return &option;
    }
    return nullptr;
  };
  // The ids named in a table must exist in the same command, because the results of `find_option`
  // are dereferenced without a test.
  for (std::string_view id : result.matches.order) {
    const OptionSpec* option = find_option(id);
    for (std::string_view other : option->conflicts) {
      if (result.matches.has(other)) {
        return fail(fmt::format("the argument '{}' cannot be used with '{}'", option_display(*option),
                                option_display(*find_option(other))));
      }
    }
  }
  // Runs after the conflicts, so a conflict is reported first. `serve --relay p` without
  // `--worker` fails here.
  for (std::string_view id : result.matches.order) {
    const OptionSpec* option = find_option(id);
    for (std::string_view needed : option->requires_ids) {
      if (!result.matches.has(needed)) {
        return fail(fmt::format("the following required arguments were not provided:\n  {}",
                                option_display(*find_option(needed))));
      }
    }
  }
  // `sandbox --` with nothing after it ends here, since the `--` itself is not a positional.
  if (command != nullptr && spec.positional && result.matches.positionals.empty()) {
    return fail(
        fmt::format("the following required arguments were not provided:\n  <{}>...", spec.positional->value_name));
  }
  return result;
}

// Moves the values out but leaves the key, so `has` keeps its answer. An option that was not given
// yields an empty list.
std::vector<std::string> take(Matches& matches, std::string_view id) {
  auto it = matches.values.find(id);
  if (it == matches.values.end()) return {};
  return std::move(it->second);
}

// For options that are not repeatable, whose list holds at most one value; nullopt means not
// given, unlike an empty string.
std::optional<std::string> take_one(Matches& matches, std::string_view id) {
  auto values = take(matches, id);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

// `index` is a position in `subcommand_specs`, and the case numbers must follow that order.
// Strings are moved out of `matches`, so it is not to be read again afterwards.
Subcommand fill(std::size_t index, Matches& matches) {
  switch (index) {
    case 0: {
      Serve serve;
      serve.overrides.values = take(matches, "values");
      serve.no_sandbox = matches.has("no_sandbox");
      serve.writable_root = take(matches, "writable_root");
      serve.worker = take_one(matches, "worker");
      serve.relay = take_one(matches, "relay");
      return serve;
    }
    case 1:
      return Worker{};
    case 2:
      return DockerOwner{};
    case 3:
      return DockerLaunch{};
    case 4:
      return DockerProbe{};
    case 5:
      return ImageRuntimeProbe{};
    case 6:
      return DockerSandboxOwner{};
    case 7:
      return DockerSandboxLaunch{};
    case 8:
      return DockerSandboxProbe{};
    case 9:
      return SshLaunch{};
    case 10:
      return SshPrepare{};
    case 11:
      return WorkerRelay{std::move(matches.positionals)};
    // Catches index 12, `sandbox`, and anything beyond it, so a command appended to the table
    // needs a case of its own.
    default: {
      Sandbox sandbox;
      sandbox.overrides.values = take(matches, "values");
      sandbox.config_env = take_one(matches, "config_env");
      sandbox.settings_env = take_one(matches, "settings_env");
      sandbox.writable_root = take(matches, "writable_root");
      if (auto pid = take_one(matches, "exit_with_parent")) {
        // `check_value` has already limited the text to digits with an optional sign and the value
        // to at most 4294967295, so neither the conversion nor the cast loses anything.
        sandbox.exit_with_parent = static_cast<std::uint32_t>(std::strtoull(pid->c_str(), nullptr, 10));
      }
      sandbox.command = std::move(matches.positionals);
      return sandbox;
    }
  }
}

}  // namespace

// `args` excludes the program name. For `-c a=1 serve -c b=2` the top level stops at index 2, and
// the `serve` level starts at index 3.
std::variant<Cli, ParseExit> parse_arguments(std::string_view program, const std::vector<std::string>& args) {
  // No words at all is an error that shows the full help on stderr, with status 2.
  if (args.empty()) return ParseExit{2, false, render_help(program, nullptr)};
  LevelResult top = parse_level(program, nullptr, args, 0);
  if (top.exit) return std::move(*top.exit);
  // Reached when there were options but no subcommand, as in `tarvick -c a=1`; the message lists
  // the visible names.
  if (top.next >= args.size()) {
    std::string names;
    for (const CommandSpec& sub : subcommand_specs()) {
      if (!sub.hidden) names += fmt::format("{}, ", sub.name);
    }
    names += "help";
    return error_exit(
        program, nullptr,
        fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", program, names));
  }
  const std::string& name = args[top.next];
  const auto& specs = subcommand_specs();
  if (name == "help") {
    // `help` alone shows the program's help; `help NAME` that subcommand's.
    const CommandSpec* target = nullptr;
    if (top.next + 1 < args.size()) {
      const std::string& wanted = args[top.next + 1];
      for (const CommandSpec& sub : specs) {
        if (sub.name == wanted) target = &sub;
      }
      // `help help` falls through with no target and shows the program's help.
      if (target == nullptr && wanted != "help") {
        return error_exit(program, nullptr, fmt::format("unrecognized subcommand '{}'", lossy(wanted)));
      }
    }
    return ParseExit{0, true, render_help(program, target)};
  }
  for (std::size_t index = 0; index < specs.size(); ++index) {
    if (specs[index].name != name) continue;
    LevelResult level = parse_level(program, &specs[index], args, top.next + 1);
    if (level.exit) return std::move(*level.exit);
    Cli cli{ConfigOverrides{take(top.matches, "values")}, fill(index, level.matches)};
    return cli;
  }
  return error_exit(program, nullptr, fmt::format("unrecognized subcommand '{}'", lossy(name)));
}

// Takes the last path component for use in messages: `/usr/bin/tarvick` gives tarvick. A missing,
// empty or slash-terminated name falls back to the fixed one.
std::string program_name(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return "tarvick";
  std::string_view path(argv0);
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty()) return "tarvick";
  return lossy(base);
}

// Does not return on help, version or an error: the text is written and the process exits with the
// status the parser chose.
Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = parse_arguments(program_name(argc > 0 ? argv[0] : nullptr), args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const ParseExit& exit = std::get<ParseExit>(outcome);
  std::FILE* stream = exit.to_stdout ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.status);
}

}  // namespace tarvick::cli
