#pragma once
/// Host paths as the search for repositories and the check of remembered
/// paths read them: joined, split, resolved as the system's lookup does, and
/// shown in a notice.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvick::sandbox::git_protection {

/// `directory` and `name` joined by one separator.
std::string joined_path(const std::string& directory, std::string_view name);

/// The directory holding the normalised absolute `path` ("/" for the root's
/// entries).
std::string parent_path(const std::string& path);

/// Where the system's lookup of the absolute `path` leads: symbolic links
/// followed wherever they are (at most 40), ".." taken after them, and the
/// part that does not exist kept as written, normalised.
std::string resolved_path(const std::string& path);

/// A number in a notice, its digits grouped by three: "200,000".
std::string grouped(std::size_t number);

/// A host path in a notice: the reply's text must be UTF-8; control
/// characters and line breaks (and the backslash) are escaped, "\n",
/// "\x1b", "\u{85}", so that no name prints a line of its own; and a path
/// shown longer than 160 bytes keeps its first and last 72, "…" between
/// them, so that no path makes a notice flood the reply.
std::string shown_path(std::string_view path);

}  // namespace tarvick::sandbox::git_protection
