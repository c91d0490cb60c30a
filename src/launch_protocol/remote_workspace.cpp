/*
 * Turns a workspace that cannot be entered into one of four refusal texts, and recognises those
 * texts when they come back as a line. Both directions build them from the same constants and
 * helpers, so a change of wording reaches both at once.
 */
#include "launch_protocol/remote_workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace tarvick::launch_protocol {

namespace {

constexpr std::string_view kNotAbsolute = "target.workspace must be an absolute remote directory path";
constexpr std::string_view kCannotEnter = "cannot enter remote target.workspace: ";

/// Followed by the system error's text.
std::string cannot_access(std::string_view workspace) {
  return fmt::format("cannot access remote target.workspace '{}': ", workspace);
}

std::string not_a_directory(std::string_view workspace) {
  return fmt::format("remote target.workspace '{}' is not a directory", workspace);
}

/// `line` is `prefix` followed by a cause.
bool has_cause_after(std::string_view line, std::string_view prefix) {
  // The strict size comparison turns away a bare prefix, so a line cut off before its cause does
  // not match.
  return line.size() > prefix.size() && line.starts_with(prefix);
}

}  // namespace

Result<void> enter_remote_workspace(std::string_view workspace) {
  if (workspace.empty() || workspace.front() != '/') return fail(std::string(kNotAbsolute));
  const std::string path(workspace);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(cannot_access(path) + os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(not_a_directory(path));
  // chdir can still fail after stat succeeded, for example without search permission on the
  // directory itself.
  if (::chdir(path.c_str()) != 0) return fail(std::string(kCannotEnter) + os_error_text(errno));
  return {};
}

bool is_workspace_refusal(std::string_view line, std::string_view workspace) {
  // Two of the texts quote the path and match only for this `workspace`; the other two match
  // whatever it is.
  return line == kNotAbsolute || has_cause_after(line, cannot_access(workspace)) ||
         line == not_a_directory(workspace) || has_cause_after(line, kCannotEnter);
}

}  // namespace tarvick::launch_protocol
