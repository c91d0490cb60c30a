#include "sandbox/git_protection/git_config.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "sandbox/git_protection/paths.hpp"

namespace tarvick::sandbox::git_protection {
namespace {

constexpr std::string_view kCheck = "check its hooks and configuration before running git there";
constexpr std::size_t kMiB = std::size_t{1} << 20;

/// A number of bytes in a notice: "1 MiB", or "4,096 bytes" where it is no
/// whole number of MiB.
std::string shown_bytes(std::size_t bytes) {
  if (bytes != 0 && bytes % kMiB == 0) return grouped(bytes / kMiB) + " MiB";
  return grouped(bytes) + " bytes";
}

/// Git's notion of space in a configuration: its own ctype, in which the
/// vertical tab and the form feed are none.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

/// Git's character reader: "\r\n" reads as "\n", and the end of the text as
/// one last "\n", again at every later read.
class Characters {
 public:
  explicit Characters(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }
  char next() {
    if (at_ >= text_.size()) {
      at_ = text_.size() + 1;
      return '\n';
    }
    char c = text_[at_++];
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
    return c;
  }
  bool ended() const { return at_ > text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

/// The header after "[" appended to `stem` as git builds it: the section in
/// lower case, then "." and the quoted subsection as written.
bool read_header(Characters& in, std::string& stem) {
  for (;;) {
    char c = in.next();
    if (in.ended()) return false;
    if (c == ']') return true;
    if (is_space(c)) {
      // [section "subsection"]: spaces on the same line, then the quoted
      // name, then "]" at once.
      while (is_space(c)) {
        if (c == '\n') return false;
        c = in.next();
      }
      if (c != '"') return false;
      stem += '.';
      for (;;) {
        c = in.next();
        if (c == '\n') return false;
        if (c == '"') break;
        if (c == '\\') {
          c = in.next();
          if (c == '\n') return false;
        }
        stem += c;
      }
      return in.next() == ']';
    }
    if (!is_key_char(c) && c != '.') return false;
    stem += lower(c);
  }
}

/// The value after "=", as git's parser builds it.
bool read_value(Characters& in, std::string& value) {
  value.clear();
  bool quoted = false;
  bool comment = false;
  std::size_t spaces = 0;
  for (;;) {
    char c = in.next();
    if (c == '\n') return !quoted;
    if (comment) continue;
    if (is_space(c) && !quoted) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quoted && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        case '\n':
          // A line continued, or the text's end: git reads on either way.
          continue;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return false;
      }
      value += c;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    value += c;
  }
}

/// Git hands its callers names and values as C strings: what follows a NUL
/// is lost.
std::string up_to_nul(std::string text) {
  if (std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

/// A setting from the name git builds, split as git's callers split it: the
/// section up to the first dot, the key after the last.
GitSetting split_setting(const std::string& name, std::optional<std::string> value) {
  GitSetting setting;
  std::size_t first = name.find('.');
  if (first == std::string::npos) {
    setting.key = name;
  } else {
    std::size_t last = name.rfind('.');
    setting.section = name.substr(0, first);
    if (last != first) setting.subsection = name.substr(first + 1, last - first - 1);
    setting.key = name.substr(last + 1);
  }
  setting.value = std::move(value);
  return setting;
}

/// `~/rest`, `~` and `~user/rest` from the home directories; none where git
/// would refuse the value.
std::optional<std::string> expanded(const std::string& value, const std::optional<std::string>& home) {
  if (value.empty()) return std::nullopt;
  if (value.front() != '~') return value;
  std::size_t slash = value.find('/');
  std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : value.substr(slash);
  if (user.empty()) {
    if (!home || home->empty()) return std::nullopt;
    return *home + rest;
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_dir) + rest;
}

/// Whether git takes `value` for a boolean (then a key such as
/// `core.fsmonitor` or `pager.<command>` names no program).
bool is_boolean(const std::string& value) {
  std::string folded;
  for (char c : value) folded += lower(c);
  if (folded.empty() || folded == "true" || folded == "false" || folded == "yes" || folded == "no" || folded == "on" ||
      folded == "off") {
    return true;
  }
  std::size_t digits = folded.front() == '-' ? 1 : 0;
  if (digits == folded.size()) return false;
  for (std::size_t at = digits; at < folded.size(); ++at) {
    if (std::isdigit(static_cast<unsigned char>(folded[at])) == 0) return false;
  }
  return true;
}

/// How a key's value names a program.
enum class ProgramForm {
  /// Not at all.
  None,
  /// A command the shell runs: its first word.
  Command,
  /// A command, unless the value is a boolean.
  CommandOrBoolean,
  /// A command after a leading "!"; nothing without one.
  Bang,
  /// `credential.helper`: a command after "!", or one whose first word is
  /// an absolute path; any other names a `git credential-*` helper.
  Credential,
  /// The whole value is the program's path, quoted by the script that runs it.
  Path,
};

/// The keys of git 2.39 that name a program to run (`man git-config`).
ProgramForm program_form(const GitSetting& setting) {
  const std::string& section = setting.section;
  const std::string& key = setting.key;
  if (!setting.subsection) {
    if (section == "core") {
      if (key == "fsmonitor") return ProgramForm::CommandOrBoolean;
      if (key == "sshcommand" || key == "editor" || key == "pager" || key == "askpass" || key == "gitproxy" ||
          key == "alternaterefscommand") {
        return ProgramForm::Command;
      }
    }
    if ((section == "sequence" && key == "editor") || (section == "diff" && key == "external") ||
        (section == "gpg" && key == "program") || (section == "uploadpack" && key == "packobjectshook") ||
        (section == "interactive" && key == "difffilter") || (section == "sendemail" && key == "sendmailcmd") ||
        (section == "sendemail" && (key == "smtpserver" || key == "tocmd" || key == "cccmd" || key == "headercmd")) ||
        (section == "instaweb" && key == "httpd") || (section == "gui" && key == "editor")) {
      return ProgramForm::Command;
    }
    if (section == "pager") return ProgramForm::CommandOrBoolean;
    if (section == "alias") return ProgramForm::Bang;
    if (section == "credential" && key == "helper") return ProgramForm::Credential;
    return ProgramForm::None;
  }
  if ((section == "diff" && (key == "command" || key == "textconv")) || (section == "merge" && key == "driver") ||
      (section == "filter" && (key == "clean" || key == "smudge" || key == "process")) ||
      (section == "gpg" && (key == "program" || key == "defaultkeycommand")) ||
      ((section == "mergetool" || section == "difftool" || section == "browser" || section == "man") && key == "cmd") ||
      (section == "remote" && (key == "uploadpack" || key == "receivepack")) ||
      (section == "guitool" && key == "cmd")) {
    return ProgramForm::Command;
  }
  if ((section == "mergetool" || section == "difftool" || section == "browser" || section == "man") && key == "path") {
    return ProgramForm::Path;
  }
  if (section == "submodule" && key == "update") return ProgramForm::Bang;
  if (section == "credential" && key == "helper") return ProgramForm::Credential;
  return ProgramForm::None;
}

/// The first word of a shell command as the shell reads it: up to an
/// unquoted blank or operator, quotes and backslashes taken away. None
/// where the shell makes the word from a variable, a command or a pattern:
/// no file is named there.
std::optional<std::string> first_word(std::string_view command) {
  std::string word;
  std::size_t at = command.find_first_not_of(" \t\n");
  for (; at < command.size(); ++at) {
    char c = command[at];
    if (c == '\'') {
      std::size_t end = command.find('\'', at + 1);
      if (end == std::string_view::npos) end = command.size();
      word += command.substr(at + 1, end - at - 1);
      at = end;
    } else if (c == '"') {
      for (++at; at < command.size() && command[at] != '"'; ++at) {
        if (command[at] == '$' || command[at] == '`') return std::nullopt;
        if (command[at] == '\\' && at + 1 < command.size() &&
            std::string_view("$`\"\\\n").find(command[at + 1]) != std::string_view::npos) {
          ++at;
        }
        word += command[at];
      }
    } else if (c == '\\') {
      if (++at < command.size() && command[at] != '\n') word += command[at];
    } else if (std::string_view(" \t\n;|&<>()").find(c) != std::string_view::npos) {
      break;
    } else if (std::string_view("$`*?[").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      word += c;
    }
  }
  return word;
}

/// The path of the program `setting` names, unexpanded; none where it names
/// none by a path.
std::optional<std::string> program_of(const GitSetting& setting) {
  if (!setting.value) return std::nullopt;
  const std::string& value = *setting.value;
  std::optional<std::string> word;
  switch (program_form(setting)) {
    case ProgramForm::None:
      return std::nullopt;
    case ProgramForm::CommandOrBoolean:
      if (is_boolean(value)) return std::nullopt;
      word = first_word(value);
      break;
    case ProgramForm::Command:
      word = first_word(value);
      break;
    case ProgramForm::Bang:
      if (!value.starts_with('!')) return std::nullopt;
      word = first_word(std::string_view(value).substr(1));
      break;
    case ProgramForm::Credential:
      if (value.starts_with('!')) {
        word = first_word(std::string_view(value).substr(1));
      } else if (word = first_word(value); !word || !word->starts_with('/')) {
        return std::nullopt;
      }
      break;
    case ProgramForm::Path:
      word = value;
      break;
  }
  // Looked up in PATH: no path of a file named here.
  if (!word || (word->find('/') == std::string::npos && !word->starts_with('~'))) return std::nullopt;
  return word;
}

/// `path` taken from `base`, as the system takes a relative path.
std::string from(const std::string& base, const std::string& path) {
  return (base.empty() || base == "/" ? std::string("/") : base + "/") + path;
}

/// A configuration file's settings that name paths, or a working tree, with
/// the file that holds them.
struct Named {
  std::string file;
  GitSetting setting;
};

bool is_worktree_setting(const GitSetting& setting) {
  return setting.section == "core" && !setting.subsection && setting.key == "worktree" && setting.value &&
         !setting.value->empty();
}

/// Follows one file and the files it includes, depth first as git does.
class IncludeWalk {
 public:
  IncludeWalk(const std::string& worktree, const std::optional<std::string>& home, ReadBudget& budget,
              const IncludeBounds& bounds)
      : worktree_(worktree), home_(home), budget_(budget), bounds_(bounds) {}

  void read(const std::string& file, int depth) {
    if (read_files_ >= bounds_.files) {
      if (!past_files_) {
        past_files_ = true;
        gaps_.push_back(fmt::format(
            "git repository {} includes more than {} configuration files: those beyond are not protected: {}",
            shown_path(worktree_), bounds_.files, kCheck));
      }
      return;
    }
    ++read_files_;
    // Git reads a configuration file whole, of any size; one past the bound
    // is not read at all, so that it cannot spend the budget that the
    // other repositories' files are read within.
    struct stat status {};
    bool large = ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                 static_cast<std::size_t>(status.st_size) > bounds_.file_bytes;
    FileText text;
    if (!large) text = budget_.read(file, bounds_.file_bytes + 1);
    if (large || (text.text && text.text->size() > bounds_.file_bytes)) {
      gaps_.push_back(fmt::format(
          "git configuration file {} of repository {} holds more than {}, so it was not read: what it names "
          "is not protected: {}",
          shown_path(file), shown_path(worktree_), shown_bytes(bounds_.file_bytes), kCheck));
      return;
    }
    if (!text.text) return;
    for (GitSetting& setting : parse_git_config(*text.text)) {
      std::vector<ConfiguredPath> paths = configured_paths({setting}, file, worktree_, home_);
      bool named = !paths.empty() || is_worktree_setting(setting);
      if (named) found_.push_back({file, std::move(setting)});
      for (const ConfiguredPath& path : paths) {
        if (path.kind == ConfiguredKind::Include && depth < bounds_.depth) read(path.path, depth + 1);
      }
    }
  }

  std::vector<Named> found() && { return std::move(found_); }
  std::vector<std::string> gaps() && { return std::move(gaps_); }

 private:
  const std::string& worktree_;
  const std::optional<std::string>& home_;
  ReadBudget& budget_;
  const IncludeBounds& bounds_;
  std::size_t read_files_ = 0;
  bool past_files_ = false;
  std::vector<Named> found_;
  std::vector<std::string> gaps_;
};

}  // namespace

std::vector<GitSetting> parse_git_config(std::string_view text) {
  std::vector<GitSetting> settings;
  Characters in(text);
  // The name up to the key: "section." or "section.subsection.", empty
  // before the first header.
  std::string stem;
  bool comment = false;
  for (;;) {
    char c = in.next();
    if (c == '\n') {
      if (in.ended()) return settings;
      comment = false;
      continue;
    }
    if (comment || is_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      stem.clear();
      if (!read_header(in, stem) || stem.empty()) return settings;
      stem += '.';
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) return settings;
    std::string name = stem + lower(c);
    for (c = in.next(); !in.ended() && is_key_char(c); c = in.next()) name += lower(c);
    // Only blanks and tabs may stand between a key and its "=".
    while (c == ' ' || c == '\t') c = in.next();
    std::optional<std::string> value;
    if (c != '\n') {
      std::string read;
      if (c != '=' || !read_value(in, read)) return settings;
      value = up_to_nul(std::move(read));
    }
    settings.push_back(split_setting(up_to_nul(std::move(name)), std::move(value)));
    if (in.ended()) return settings;
  }
}

std::string setting_name(const GitSetting& setting) {
  if (setting.section.empty() && !setting.subsection) return setting.key;
  std::string name = setting.section;
  if (setting.subsection) name += "." + *setting.subsection;
  return name + "." + setting.key;
}

std::vector<ConfiguredPath> configured_paths(const std::vector<GitSetting>& settings, const std::string& file,
                                             const std::vector<std::string>& worktrees,
                                             const std::optional<std::string>& home) {
  std::vector<ConfiguredPath> found;
  for (const GitSetting& setting : settings) {
    bool hooks = setting.section == "core" && !setting.subsection && setting.key == "hookspath";
    bool include = setting.key == "path" && ((setting.section == "include" && !setting.subsection) ||
                                             (setting.section == "includeif" && setting.subsection));
    std::optional<std::string> program = hooks || include ? std::nullopt : program_of(setting);
    if ((!hooks && !include && !program) || !setting.value) continue;
    auto path = expanded(program ? *program : *setting.value, home);
    if (!path) continue;
    ConfiguredKind kind = hooks ? ConfiguredKind::Hooks : include ? ConfiguredKind::Include : ConfiguredKind::Program;
    if (path->front() == '/') {
      found.push_back({std::move(*path), kind});
    } else if (include) {
      found.push_back({from(file.substr(0, file.rfind('/')), *path), kind});
    } else {
      for (const std::string& worktree : worktrees) found.push_back({from(worktree, *path), kind});
    }
  }
  return found;
}

std::vector<ConfiguredPath> configured_paths(const std::vector<GitSetting>& settings, const std::string& file,
                                             const std::string& worktree, const std::optional<std::string>& home) {
  return configured_paths(settings, file, std::vector<std::string>{worktree}, home);
}

RepositoryPaths repository_configured_paths(const std::string& worktree, const std::string& git_directory,
                                            const std::string& common_directory, const std::optional<std::string>& home,
                                            ReadBudget& budget, const IncludeBounds& bounds) {
  IncludeWalk walk(worktree, home, budget, bounds);
  walk.read(common_directory + "/config", 0);
  walk.read(git_directory + "/config.worktree", 0);
  RepositoryPaths result;
  result.gaps = std::move(walk).gaps();
  std::vector<Named> named = std::move(walk).found();
  // Git runs a relative hooks path or program from the top of the working
  // tree it is in: the one `core.worktree` names (from the git directory)
  // when it is run inside that, and where it is run otherwise, most often
  // beside the `.git`. Each is taken.
  std::vector<std::string> worktrees{worktree};
  for (const Named& entry : named) {
    if (!is_worktree_setting(entry.setting)) continue;
    std::string other =
        entry.setting.value->front() == '/' ? *entry.setting.value : from(git_directory, *entry.setting.value);
    if (std::find(worktrees.begin(), worktrees.end(), other) == worktrees.end()) worktrees.push_back(other);
  }
  for (const Named& entry : named) {
    for (ConfiguredPath& path : configured_paths({entry.setting}, entry.file, worktrees, home)) {
      result.paths.push_back(std::move(path));
    }
  }
  return result;
}

RepositoryPaths repository_configured_paths(const std::string& worktree, const std::string& git_directory,
                                            const std::string& common_directory, const std::optional<std::string>& home,
                                            const IncludeBounds& bounds) {
  ReadBudget own;
  return repository_configured_paths(worktree, git_directory, common_directory, home, own, bounds);
}

}  // namespace tarvick::sandbox::git_protection
