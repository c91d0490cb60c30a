#include "sandbox/git_protection/git_config.hpp"

#include <pwd.h>

#include <cctype>
#include <cerrno>
#include <limits>

namespace tarvick::sandbox::git_protection {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

/// Git's character reader: "\r\n" reads as "\n", and the end of the text as
/// one last "\n".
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

/// The header after "[": the section (lower case) and its subsection.
bool read_header(Characters& in, std::string& section, std::optional<std::string>& subsection) {
  section.clear();
  subsection.reset();
  for (;;) {
    char c = in.next();
    if (in.ended()) return false;
    if (c == ']') break;
    if (is_space(c)) {
      // [section "subsection"]: spaces, then the quoted name.
      do {
        c = in.next();
      } while (is_space(c));
      if (c != '"') return false;
      std::string name;
      for (;;) {
        c = in.next();
        if (c == '\n') return false;
        if (c == '"') break;
        if (c == '\\') {
          c = in.next();
          if (c == '\n') return false;
        }
        name += c;
      }
      if (in.next() != ']') return false;
      subsection = std::move(name);
      break;
    }
    if (!is_key_char(c) && c != '.') return false;
    section += lower(c);
  }
  if (section.empty()) return false;
  if (!subsection) {
    // [section.subsection], the older form, all in lower case.
    if (std::size_t dot = section.find('.'); dot != std::string::npos) {
      subsection = section.substr(dot + 1);
      section.resize(dot);
    }
  }
  return true;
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
          if (in.ended()) return false;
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

/// Follows one file and the files it includes, depth first as git does.
class IncludeWalk {
 public:
  IncludeWalk(const std::string& worktree, const std::optional<std::string>& home, ReadBudget& budget,
              const IncludeBounds& bounds)
      : worktree_(worktree), home_(home), budget_(budget), bounds_(bounds) {}

  void read(const std::string& file, int depth) {
    if (read_files_ >= bounds_.files) return;
    ++read_files_;
    // Git reads a configuration file whole, of any size: only the budget
    // bounds it, and a file past what is left of it spends it.
    FileText text = budget_.read(file, std::numeric_limits<std::size_t>::max());
    if (!text.text) return;
    for (ConfiguredPath& path : configured_paths(parse_git_config(*text.text), file, worktree_, home_)) {
      bool include = path.kind == ConfiguredKind::Include;
      found_.push_back(path);
      if (include && depth < bounds_.depth) read(path.path, depth + 1);
    }
  }

  std::vector<ConfiguredPath> found() && { return std::move(found_); }

 private:
  const std::string& worktree_;
  const std::optional<std::string>& home_;
  ReadBudget& budget_;
  const IncludeBounds& bounds_;
  std::size_t read_files_ = 0;
  std::vector<ConfiguredPath> found_;
};

}  // namespace

std::vector<GitSetting> parse_git_config(std::string_view text) {
  std::vector<GitSetting> settings;
  Characters in(text);
  std::string section;
  std::optional<std::string> subsection;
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
      if (!read_header(in, section, subsection)) return settings;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) == 0 || section.empty()) return settings;
    GitSetting setting{section, subsection, std::string(1, lower(c)), std::nullopt};
    for (c = in.next(); is_key_char(c); c = in.next()) setting.key += lower(c);
    while (is_space(c)) c = in.next();
    if (c == '=') {
      std::string value;
      if (!read_value(in, value)) return settings;
      setting.value = std::move(value);
    } else if (c != '\n') {
      return settings;
    }
    bool line_ended = c == '\n';
    settings.push_back(std::move(setting));
    if (line_ended && in.ended()) return settings;
  }
}

std::vector<ConfiguredPath> configured_paths(const std::vector<GitSetting>& settings, const std::string& file,
                                             const std::string& worktree, const std::optional<std::string>& home) {
  std::vector<ConfiguredPath> found;
  for (const GitSetting& setting : settings) {
    bool hooks = setting.section == "core" && !setting.subsection && setting.key == "hookspath";
    bool include = setting.key == "path" && ((setting.section == "include" && !setting.subsection) ||
                                             (setting.section == "includeif" && setting.subsection));
    if ((!hooks && !include) || !setting.value) continue;
    auto path = expanded(*setting.value, home);
    if (!path) continue;
    if (path->front() != '/') {
      std::string base = hooks ? worktree : file.substr(0, file.rfind('/'));
      path = (base.empty() ? std::string("/") : base + "/") + *path;
    }
    found.push_back({std::move(*path), hooks ? ConfiguredKind::Hooks : ConfiguredKind::Include});
  }
  return found;
}

std::vector<ConfiguredPath> repository_configured_paths(const std::string& worktree, const std::string& git_directory,
                                                        const std::string& common_directory,
                                                        const std::optional<std::string>& home, ReadBudget& budget,
                                                        const IncludeBounds& bounds) {
  IncludeWalk walk(worktree, home, budget, bounds);
  walk.read(common_directory + "/config", 0);
  walk.read(git_directory + "/config.worktree", 0);
  return std::move(walk).found();
}

std::vector<ConfiguredPath> repository_configured_paths(const std::string& worktree, const std::string& git_directory,
                                                        const std::string& common_directory,
                                                        const std::optional<std::string>& home,
                                                        const IncludeBounds& bounds) {
  ReadBudget own;
  return repository_configured_paths(worktree, git_directory, common_directory, home, own, bounds);
}

}  // namespace tarvick::sandbox::git_protection
