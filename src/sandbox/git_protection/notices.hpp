#pragma once
/// Notices of one kind, bounded: the first few named, the rest counted in
/// one more, so that a cell that makes many paths cannot flood the reply.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tarvick::sandbox::git_protection {

/// How many paths the binding names in each of its notices, and how many
/// the search and the changes name.
inline constexpr std::size_t kNamedFew = 3;
inline constexpr std::size_t kNamedChanges = 10;

/// Adds to `told` the first `named` of `notices`, then `rest` of how many
/// more there are, if any.
void tell_few(std::vector<std::string>& told, std::vector<std::string> notices, std::size_t named,
              const std::function<std::string(std::size_t)>& rest);

}  // namespace tarvick::sandbox::git_protection
