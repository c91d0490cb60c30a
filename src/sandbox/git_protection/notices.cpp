/*
 * Caps a list of notices: of 12 with `named` at 10, ten are moved into `told` and `rest(2)`
 * supplies one closing line.
 */
#include "sandbox/git_protection/notices.hpp"

#include <utility>

namespace tarvick::sandbox::git_protection {

void tell_few(std::vector<std::string>& told, std::vector<std::string> notices, std::size_t named,
              const std::function<std::string(std::size_t)>& rest) {
  for (std::size_t i = 0; i < notices.size() && i < named; ++i) told.push_back(std::move(notices[i]));
  if (notices.size() > named) told.push_back(rest(notices.size() - named));
}

}  // namespace tarvick::sandbox::git_protection
