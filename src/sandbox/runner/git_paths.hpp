#pragma once
/// How a host git finds a repository's git directory from a `.git` file or
/// link, and where the system's lookup of a path leads: what the search for
/// repositories and the check of remembered paths both read.

#include <optional>
#include <string>
#include <string_view>

namespace tarvick::sandbox::runner {

/// `directory` and `name` joined by one separator.
std::string joined_path(const std::string& directory, std::string_view name);

/// The directory holding the normalised absolute `path` ("/" for the root's
/// entries).
std::string parent_path(const std::string& path);

/// The text of the regular file `name` in `directory`, opened without
/// following a link and without waiting on a FIFO; none for anything else
/// or a text longer than a line git reads (4096 bytes).
std::optional<std::string> read_pointer_file(int directory, const char* name);

/// `text` without its trailing line ends.
std::string_view without_line_ends(std::string_view text);

/// The path a `.git` file names, as git reads it: the text after "gitdir: "
/// without trailing line ends. None for a text that does not start so,
/// names nothing or holds a NUL byte.
std::optional<std::string> git_file_target(std::string_view text);

/// The real path of the git directory `target` names from `directory`, as a
/// host git finds it (symbolic links followed, ".." taken after them); none
/// unless it is a directory holding a `HEAD`. Following links is sound here:
/// the result is only ever made read-only, and only inside a writable path.
std::optional<std::string> real_git_directory(const std::string& directory, std::string_view target);

/// The git directory the `.git` file `name` in `directory` (open as
/// `directory_fd`) names.
std::optional<std::string> git_file_leads_to(const std::string& directory, int directory_fd, const char* name);

/// Where the system's lookup of the absolute `path` leads: symbolic links
/// followed wherever they are (at most 40), ".." taken after them, and the
/// part that does not exist kept as written, normalised.
std::string resolved_path(const std::string& path);

/// A host path in a notice: the reply's text must be UTF-8.
std::string shown_path(std::string_view path);

}  // namespace tarvick::sandbox::runner
