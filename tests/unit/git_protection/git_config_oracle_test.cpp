// The configuration parser against the host's git: texts made from a seed,
// with what git's own parser is strict or loose about (blanks of every kind,
// line ends, a byte order mark, NUL bytes, case, both subsection forms,
// escapes, quotes, continued lines, comments, keys before any section, bad
// lines, long values), each read by `git config --file F --list -z` and by
// `parse_git_config`. Git lists the settings as it reads them and stops at
// the first fault (it then refuses the whole file, so nothing of it is
// used): whatever its exit status, the settings it listed must be ours, in
// order, name and value. TARVICK_GIT_CONFIG_TEXTS sets how many texts are
// made (a long run), TARVICK_GIT_CONFIG_SEED the first seed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "sandbox/git_protection/git_config.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

using testing_support::ScratchDirectory;

constexpr const char* kGit = "/usr/bin/git";

std::size_t from_environment(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : fallback;
}

/// Makes configuration texts from a seed.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : random_(seed) {}

  std::string text() {
    std::string out;
    if (chance(8)) out += "\xEF\xBB\xBF";
    // A key before any section, as some tools write one.
    if (chance(6)) out += key_line();
    for (int lines = between(1, 12); lines > 0; --lines) {
      switch (between(0, 9)) {
        case 0:
        case 1:
          out += header();
          break;
        case 2:
          out += blanks() + (chance(2) ? "#" : ";") + word() + end();
          break;
        case 3:
          out += blanks() + end();
          break;
        default:
          out += key_line();
      }
    }
    // A fault now and then, anywhere.
    if (chance(10)) out.insert(between(0, static_cast<int>(out.size())), pick({"[", "=x\n", "1a = b\n", "a.b = c\n"}));
    if (chance(4) && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  bool chance(int one_in) { return between(1, one_in) == 1; }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + between(0, static_cast<int>(choices.size()) - 1));
  }

  std::string end() { return chance(5) ? "\r\n" : "\n"; }
  std::string blanks() {
    std::string out;
    // Git's blanks are " \t\r"; "\v" and "\f" are none to it, which
    // ends its reading where it looks for a name.
    for (int n = between(0, 2); n > 0; --n) out += chance(40) ? pick({"\v", "\f"}) : pick({" ", "\t", " ", "\r"});
    return out;
  }
  std::string cased(std::string name) {
    for (char& c : name) {
      if (chance(3)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
  }
  std::string name() { return cased(pick({"core", "include", "includeIf", "alias", "diff", "filter", "x-y", "a1"})); }
  std::string key() { return cased(pick({"hooksPath", "path", "fsmonitor", "editor", "worktree", "k", "key-2", "A"})); }
  std::string word() {
    std::string out;
    for (int n = between(0, 6); n > 0; --n) {
      out += pick({"a", "B", "/", ".", "~", "-", "_", " ", "\t", "\v", "\f", "!", "x", "=", "]", "["});
    }
    return out;
  }

  std::string header() {
    std::string out = blanks() + "[";
    switch (between(0, 4)) {
      case 0:
      case 1:
        out += name();
        break;
      case 2:
        out += name() + "." + cased(chance(25) ? "gitdir:~/x" : pick({"sub", "Sub", "a.b", "a-1"}));
        break;
      default: {
        out += name() + (chance(25) ? "\v" : pick({" ", "\t", "  ", " \t"})) + "\"";
        for (int n = between(0, 5); n > 0; --n) {
          out += pick({"a", "Gitdir:", "~/", "\\\"", "\\\\", "\\q", " ", ".", "]", "\v"});
          if (chance(20)) out += std::string(1, '\0');
        }
        out += "\"";
      }
    }
    out += chance(40) ? "" : "]";
    if (chance(4)) return out + " " + key_line();
    return out + blanks() + end();
  }

  std::string value() {
    std::string out;
    bool quoted = false;
    for (int pieces = between(0, 6); pieces > 0; --pieces) {
      switch (between(0, 12)) {
        case 0:
          out += "\"";
          quoted = !quoted;
          break;
        case 1:
          out += pick({"\\t", "\\n", "\\b", "\\\\", "\\\"", "\\\"", "\\t"});
          break;
        case 2:
          if (chance(10)) out += pick({"\\q", "\\ ", "\\r"});
          break;
        case 3:
          out += "\\" + end();
          break;
        case 4:
          out += pick({" #c", ";c", "#", "\";\""});
          break;
        case 5:
          out += std::string(1, '\0') + "after";
          break;
        case 6:
          if (chance(20)) out += std::string(static_cast<std::size_t>(between(1000, 9000)), 'v');
          break;
        default:
          out += blanks() + word() + blanks();
      }
    }
    // An open quote runs to the line's end, which git refuses: mostly
    // closed.
    if (quoted && !chance(25)) out += "\"";
    return out;
  }

  std::string key_line() {
    std::string out = blanks() + key();
    out += chance(25) ? pick({"\v", "\r", "\f"}) : pick({"", " ", "\t", " \t"});
    if (chance(5)) return out + end();
    return out + "=" + value() + end();
  }

  std::mt19937_64 random_;
};

struct GitReading {
  std::vector<std::pair<std::string, std::optional<std::string>>> settings;
  int status = -1;
};

/// What `git config --list -z` lists of `file`, with no system, global or
/// repository configuration around.
GitReading git_reading(const ScratchDirectory& scratch, const std::string& file) {
  GitReading reading;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return reading;
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, scratch.path().c_str());
  std::string home = "HOME=" + scratch.path();
  std::string ceiling = "GIT_CEILING_DIRECTORIES=" + scratch.path();
  std::vector<const char*> environment{"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", home.c_str(), ceiling.c_str(),
                                       nullptr};
  std::vector<const char*> arguments{kGit, "config", "--file", file.c_str(), "--list", "-z", nullptr};
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, kGit, &actions, nullptr, const_cast<char* const*>(arguments.data()),
                              const_cast<char* const*>(environment.data()));
  ::posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return reading;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  while (::waitpid(child, &reading.status, 0) < 0 && errno == EINTR) {
  }
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    std::size_t line = entry.find('\n');
    if (line == std::string::npos) {
      reading.settings.emplace_back(entry, std::nullopt);
    } else {
      reading.settings.emplace_back(entry.substr(0, line), entry.substr(line + 1));
    }
    start = end + 1;
  }
  return reading;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x\"\"", c);
      out += hex;
    }
  }
  return out;
}

TEST(GitConfigOracle, EverySettingGitListsIsReadAsGitReadsIt) {
  ASSERT_EQ(::access(kGit, X_OK), 0) << "the host's git is the judge here: " << kGit << " is needed";
  ScratchDirectory scratch;
  const std::string file = scratch.path() + "/config";
  std::size_t texts = from_environment("TARVICK_GIT_CONFIG_TEXTS", 300);
  std::size_t first = from_environment("TARVICK_GIT_CONFIG_SEED", 1);
  std::size_t refused = 0;
  std::size_t mismatches = 0;
  for (std::size_t seed = first; seed < first + texts; ++seed) {
    std::string text = TextMaker(seed).text();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    GitReading git = git_reading(scratch, file);
    ASSERT_TRUE(WIFEXITED(git.status)) << "git did not run";
    ASSERT_NE(WEXITSTATUS(git.status), 127) << "git did not run";
    if (WEXITSTATUS(git.status) != 0) ++refused;
    std::vector<std::pair<std::string, std::optional<std::string>>> ours;
    for (const GitSetting& setting : parse_git_config(text)) ours.emplace_back(setting_name(setting), setting.value);
    if (ours != git.settings && ++mismatches <= 20) {
      ADD_FAILURE() << "seed " << seed << ", git's exit status " << WEXITSTATUS(git.status) << ", text \""
                    << escaped(text) << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // A good share of the texts are ones git reads to the end (a little over
  // half of them as made now), so that what comes after a fault is not all
  // that is compared.
  EXPECT_LT(refused * 4, texts * 3) << refused << " of " << texts << " texts refused by git";
  std::printf("%zu texts from seed %zu, %zu refused by git, %zu read otherwise than git reads them\n", texts, first,
              refused, mismatches);
}

}  // namespace
}  // namespace tarvick::sandbox::git_protection
