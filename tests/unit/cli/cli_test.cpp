// The command line: records, relations, help, version and
// failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace tarvick::cli {
namespace {

using Args = std::vector<std::string>;

// Checks parse_arguments through two tables and a few direct tests of the help text. The parser
// gives a variant: a Cli record when the words make a command, or a ParseExit with text, status
// and stream when the program should end instead. Parses compares whole records, built by the
// small helpers below, while Exits looks for a fragment of the text. The Help tests read the text
// through text_of and check what is listed and what is left out.
struct ParsedCase {
  const char* name;
  Args args;
  Cli expected;
};

class Parses : public ::testing::TestWithParam<ParsedCase> {};

// The argument list leaves out the program name, which is passed separately. Comparing the whole
// Cli means that an option landing in the wrong field, or setting one it should not, fails the
// case as well.
TEST_P(Parses, FillsTheRecords) {
  const ParsedCase& c = GetParam();
  auto outcome = parse_arguments("tarvick", c.args);
  // The streamed part is evaluated only when the assertion fails, and then the variant holds a
  // ParseExit, so this std::get does not throw on a good parse.
  ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << std::get<ParseExit>(outcome).text;
  EXPECT_EQ(std::get<Cli>(outcome), c.expected);
}

// The overrides given before the subcommand stay apart from those given after it. For "-c a=1
// serve -c b=2 --config c=3" the expected top is {"a=1"}, and {"b=2", "c=3"} sits inside the Serve
// record.
Cli cli(Subcommand subcommand, Args top = {}) { return Cli{ConfigOverrides{std::move(top)}, std::move(subcommand)}; }

// An empty optional stands for an option that was not given, which differs from one given with an
// empty value. The defaults let a case name only the fields it is about.
Serve serve_with(Args overrides, Args roots = {}, std::optional<std::string> worker = {},
                 std::optional<std::string> relay = {}, bool no_sandbox = false) {
  Serve s;
  s.overrides.values = std::move(overrides);
  s.writable_root = std::move(roots);
  s.worker = std::move(worker);
  s.relay = std::move(relay);
  s.no_sandbox = no_sandbox;
  return s;
}

// The command comes first here although overrides precede it on the command line, because a case
// may have no overrides but needs a command.
Sandbox sandbox_with(Args command, Args overrides = {}) {
  Sandbox s;
  s.command = std::move(command);
  s.overrides.values = std::move(overrides);
  return s;
}

// The command is fixed, so a case using this helper must end its arguments with /usr/bin/true.
Sandbox sandbox_pid(std::uint32_t pid, std::string settings_env) {
  Sandbox s = sandbox_with({"/usr/bin/true"});
  s.exit_with_parent = pid;
  s.settings_env = std::move(settings_env);
  return s;
}

// The last argument turns each name into a test name, so names must be unique and made of letters,
// digits and underscores. Several cases mark where parsing stops: after "ls" the words "--config
// x" belong to the command, and worker-relay keeps even "-x --help" as words. In "-c=c=3" only the
// first equals sign is a separator, leaving "c=3". 4294967295 is the largest value a 32-bit pid
// field holds, and a path keeps a byte that is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Records, Parses,
    ::testing::Values(
        ParsedCase{"serve_roots", {"serve", "--writable-root", "/a", "--writable-root", "/b"},
                   cli(serve_with({}, {"/a", "/b"}))},
        ParsedCase{"serve_worker_relay", {"serve", "--worker", "/w", "--relay", "/r"},
                   cli(serve_with({}, {}, "/w", "/r"))},
        ParsedCase{"serve_relay_before_worker", {"serve", "--relay=/r", "--worker=/w"},
                   cli(serve_with({}, {}, "/w", "/r"))},
        ParsedCase{"serve_no_sandbox", {"serve", "--no-sandbox"}, cli(serve_with({}, {}, {}, {}, true))},
        ParsedCase{"two_levels_of_config", {"-c", "a=1", "serve", "-c", "b=2", "--config", "c=3"},
                   cli(serve_with({"b=2", "c=3"}), {"a=1"})},
        ParsedCase{"config_forms", {"--config=a=1", "-cb=2", "-c=c=3", "serve"}, cli(serve_with({}), {"a=1", "b=2", "c=3"})},
        ParsedCase{"sandbox_after_dashes", {"sandbox", "--", "python", "-c", "x"},
                   cli(sandbox_with({"python", "-c", "x"}))},
        ParsedCase{"sandbox_trailing_words", {"sandbox", "-c", "k=v", "ls", "-l", "--config", "x"},
                   cli(sandbox_with({"ls", "-l", "--config", "x"}, {"k=v"}))},
        ParsedCase{"sandbox_settings_env", {"sandbox", "--exit-with-parent", "4294967295", "--settings-env", "S", "--",
                                            "/usr/bin/true"},
                   cli(sandbox_pid(4294967295u, "S"))},
        ParsedCase{"worker_relay_words", {"worker-relay", "/bin/worker", "--flag"},
                   cli(WorkerRelay{{"/bin/worker", "--flag"}})},
        ParsedCase{"worker_relay_hyphen_first", {"worker-relay", "-x", "--help"}, cli(WorkerRelay{{"-x", "--help"}})},
        ParsedCase{"worker", {"worker"}, cli(Worker{})},
        ParsedCase{"docker_owner", {"docker-owner"}, cli(DockerOwner{})},
        ParsedCase{"docker_launch", {"docker-launch"}, cli(DockerLaunch{})},
        ParsedCase{"docker_probe", {"docker-probe"}, cli(DockerProbe{})},
        ParsedCase{"image_runtime_probe", {"image-runtime-probe"}, cli(ImageRuntimeProbe{})},
        ParsedCase{"docker_sandbox_owner", {"docker-sandbox-owner"}, cli(DockerSandboxOwner{})},
        ParsedCase{"docker_sandbox_launch", {"docker-sandbox-launch"}, cli(DockerSandboxLaunch{})},
        ParsedCase{"docker_sandbox_probe", {"docker-sandbox-probe"}, cli(DockerSandboxProbe{})},
        ParsedCase{"ssh_launch", {"ssh-launch"}, cli(SshLaunch{})},
        ParsedCase{"ssh_prepare", {"ssh-prepare"}, cli(SshPrepare{})},
        ParsedCase{"path_bytes_kept", {"serve", "--writable-root", "/a\xff"}, cli(serve_with({}, {"/a\xff"}))}),
    [](const auto& test) { return std::string(test.param.name); });

// In the table below, help and version that were asked for have status 0 and go to standard
// output; usage failures have status 2 and do not.
struct ExitCase {
  const char* name;
  Args args;
  int status;
  bool to_stdout;
  const char* contains;  // a part of the text
};

class Exits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(Exits, EndsWithTextAndStatus) {
  const ExitCase& c = GetParam();
  auto outcome = parse_arguments("tarvick", c.args);
  // Prints the case name on failure, since a successful parse has no text to show. The assertion
  // also guards the std::get that follows.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << c.name;
  const ParseExit& exit = std::get<ParseExit>(outcome);
  EXPECT_EQ(exit.status, c.status);
  EXPECT_EQ(exit.to_stdout, c.to_stdout);
  EXPECT_NE(exit.text.find(c.contains), std::string::npos) << exit.text;
}

// Many rows are the refused neighbours of accepted ones. The pid 4294967296 is one past the
// accepted maximum, sandbox refuses a leading "-x" that worker-relay takes as a word, and the byte
// \xff fails in a config value though a writable root may contain it. Conflicting options are
// tried in both orders for --no-sandbox, so the check cannot depend on which comes first. With no
// arguments the status is 2, although the text is the usage.
INSTANTIATE_TEST_SUITE_P(
    Failures, Exits,
    ::testing::Values(
        ExitCase{"no_arguments", {}, 2, false, "Usage: tarvick [OPTIONS] <COMMAND>"},
        ExitCase{"help", {"--help"}, 0, true, "Examples:\n  tarvick serve\n"},
        ExitCase{"short_help", {"-h"}, 0, true, "Persistent R, Python, and SQL sessions for MCP clients"},
        ExitCase{"help_subcommand", {"help"}, 0, true, "Commands:\n  serve "},
        ExitCase{"help_of_serve", {"help", "serve"}, 0, true, "Usage: tarvick serve [OPTIONS]"},
        ExitCase{"help_of_unknown", {"help", "nope"}, 2, false, "unrecognized subcommand 'nope'"},
        ExitCase{"version", {"--version"}, 0, true, "tarvick 0.0.4\n"},
        ExitCase{"short_version", {"-V"}, 0, true, "tarvick 0.0.4\n"},
        ExitCase{"missing_subcommand", {"-c", "a=1"}, 2, false, "requires a subcommand"},
        ExitCase{"unknown_subcommand", {"serf"}, 2, false, "unrecognized subcommand 'serf'"},
        ExitCase{"unknown_option", {"--nope"}, 2, false, "unexpected argument '--nope' found"},
        ExitCase{"word_after_top_level_dashes", {"--", "serve"}, 2, false, "unexpected argument 'serve' found"},
        ExitCase{"config_after_worker", {"worker", "-c", "a=1"}, 2, false, "unexpected argument '-c' found"},
        ExitCase{"config_after_relay", {"ssh-launch", "--config", "a=1"}, 2, false, "unexpected argument"},
        ExitCase{"worker_argument", {"worker", "x"}, 2, false, "unexpected argument 'x' found"},
        ExitCase{"missing_value", {"-c"}, 2, false, "a value is required for '--config <KEY=VALUE>'"},
        ExitCase{"no_sandbox_conflict", {"serve", "--no-sandbox", "--writable-root", "/a"}, 2, false,
                 "cannot be used with"},
        ExitCase{"no_sandbox_conflict_reversed", {"serve", "--writable-root", "/a", "--no-sandbox"}, 2, false,
                 "cannot be used with"},
        ExitCase{"relay_without_worker", {"serve", "--relay", "/r"}, 2, false, "--worker <PATH>"},
        ExitCase{"worker_twice", {"serve", "--worker", "/a", "--worker", "/b"}, 2, false,
                 "cannot be used multiple times"},
        ExitCase{"config_env_and_pid", {"sandbox", "--config-env", "X", "--exit-with-parent", "1", "--", "true"}, 2,
                 false, "cannot be used with"},
        ExitCase{"settings_env_and_root", {"sandbox", "--settings-env", "S", "--writable-root", "/a", "--", "true"}, 2,
                 false, "cannot be used with"},
        ExitCase{"config_env_and_settings_env", {"sandbox", "--settings-env", "S", "--config-env", "C", "--", "true"},
                 2, false, "cannot be used with"},
        ExitCase{"config_env_and_root", {"sandbox", "--writable-root", "/a", "--config-env", "C", "--", "true"}, 2,
                 false, "cannot be used with"},
        ExitCase{"pid_out_of_range", {"sandbox", "--exit-with-parent", "4294967296", "--", "true"}, 2, false,
                 "4294967296 is not in 0..=4294967295"},
        ExitCase{"pid_not_a_number", {"sandbox", "--exit-with-parent", "x1", "--", "true"}, 2, false,
                 "invalid value 'x1' for '--exit-with-parent <PID>'"},
        ExitCase{"sandbox_without_command", {"sandbox"}, 2, false, "<COMMAND>..."},
        ExitCase{"sandbox_dash_command", {"sandbox", "-x"}, 2, false, "unexpected argument '-x' found"},
        ExitCase{"worker_relay_without_command", {"worker-relay"}, 2, false, "<COMMAND>..."},
        ExitCase{"config_not_utf8", {"-c", "a=\xff", "serve"}, 2, false, "invalid UTF-8 was detected"},
        ExitCase{"config_env_not_utf8", {"sandbox", "--config-env", "\xff", "--", "true"}, 2, false,
                 "invalid UTF-8 was detected"},
        ExitCase{"flag_with_value", {"serve", "--no-sandbox=1"}, 2, false, "unexpected value '1'"},
        ExitCase{"version_after_subcommand", {"serve", "-V"}, 2, false, "unexpected argument '-V' found"},
        ExitCase{"serve_help", {"serve", "--help"}, 0, true, "--writable-root <PATH>"}),
    [](const auto& test) { return std::string(test.param.name); });

// Only for arguments that end in a ParseExit: if they parse into a Cli, std::get throws and the
// calling test fails.
std::string text_of(const Args& args) { return std::get<ParseExit>(parse_arguments("tarvick", args)).text; }

TEST(Help, TopLevelListsOnlyServeSandboxAndHelp) {
  std::string help = text_of({"--help"});
  // These are prefixes: "docker" also catches docker-owner and docker-sandbox-probe, and "worker"
  // catches worker-relay. The two leading spaces match the indent of the command list, so the same
  // word inside a description is not mistaken for an entry.
  for (const char* hidden : {"worker", "docker", "ssh", "image-runtime-probe"}) {
    EXPECT_EQ(help.find(std::string("  ") + hidden), std::string::npos) << hidden;
  }
  // The padding is part of the check: "serve" with four spaces and "sandbox" with two both take
  // nine characters, so the descriptions line up.
  EXPECT_NE(help.find("  serve    Run the MCP server over standard input and output\n"), std::string::npos);
  EXPECT_NE(help.find("  sandbox  Run a command with the default or an explicit sandbox policy\n"), std::string::npos);
  EXPECT_NE(help.find("  help     "), std::string::npos);
  EXPECT_NE(help.find("-c, --config <KEY=VALUE>  Override project configuration; repeat for multiple dotted "
                      "KEY=VALUE assignments"),
            std::string::npos);
  EXPECT_NE(help.find("Examples:\n  tarvick serve\n  tarvick sandbox -- python -c 'print(\"hello\")'\n"),
            std::string::npos);
  // Running without arguments shows the same text as --help; the difference lies in the status and
  // the stream, which the Exits table checks.
  EXPECT_EQ(help, text_of({}));
}

// Hidden does not mean refused: the sandbox_settings_env case above passes both options and
// expects them in the record. --config-env, by contrast, must stay visible.
TEST(Help, SandboxHidesItsInternalOptions) {
  std::string help = text_of({"sandbox", "--help"});
  EXPECT_EQ(help.find("--settings-env"), std::string::npos);
  EXPECT_EQ(help.find("--exit-with-parent"), std::string::npos);
  EXPECT_NE(help.find("--config-env <NAME>"), std::string::npos);
  EXPECT_NE(help.find("Read the runner configuration as JSON from this launch environment variable"), std::string::npos);
  EXPECT_NE(help.find("Arguments:\n  <COMMAND>...                Command and arguments to run\n"), std::string::npos);
  EXPECT_NE(help.find("Examples:\n  tarvick sandbox -- Rscript analysis.R\n  tarvick sandbox -- python script.py\n"),
            std::string::npos);
}

// The search covers the whole text, so a description of another option must not mention these two
// either. Error messages may: the relay_without_worker case expects "--worker <PATH>" in its text.
TEST(Help, ServeHidesWorkerAndRelay) {
  std::string help = text_of({"serve", "--help"});
  EXPECT_EQ(help.find("--worker"), std::string::npos);
  EXPECT_EQ(help.find("--relay"), std::string::npos);
  EXPECT_NE(help.find("Skip inner native enforcement; retain any selected Docker container or Sandbox microVM and "
                      "its provider policy"),
            std::string::npos);
}

// A subcommand missing from the top-level list still answers both --help and -h. For worker-relay
// this holds when --help is the first word; after "-x" it is passed on as part of the command.
TEST(Help, HiddenSubcommandsHaveTheirAbout) {
  EXPECT_NE(text_of({"worker", "--help"}).find("Run the internal R worker"), std::string::npos);
  EXPECT_NE(text_of({"ssh-launch", "-h"}).find("Launch the built-in runtime for an authenticated SSH controller"),
            std::string::npos);
  EXPECT_NE(text_of({"ssh-prepare", "-h"}).find("Prepare dependencies for an authenticated SSH controller"),
            std::string::npos);
  EXPECT_NE(text_of({"worker-relay", "--help"}).find("Worker command to launch through the relay"), std::string::npos);
}

// The usage line uses the name given to parse_arguments rather than a fixed one. program_name
// derives such a name by dropping the directories, keeping a suffix like "-dev", and falls back to
// "tarvick" for a null pointer.
TEST(Usage, ShowsTheProgramName) {
  auto outcome = parse_arguments("tv", {"nope"});
  EXPECT_NE(std::get<ParseExit>(outcome).text.find("Usage: tv [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_EQ(program_name("/usr/local/bin/tarvick-dev"), "tarvick-dev");
  EXPECT_EQ(program_name(nullptr), "tarvick");
}

}  // namespace
}  // namespace tarvick::cli
