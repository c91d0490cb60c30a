/*
 * Builds the variable list purely by appending, without merging equal names, so the order of the
 * steps below decides which value counts.
 */
#include "sandbox/runner/command_environment.hpp"

namespace tarvick::sandbox::runner {

std::vector<std::pair<std::string, std::string>> command_environment(const RunnerConfig& config,
                                                                     std::string_view config_name,
                                                                     const std::vector<std::string_view>& inherited,
                                                                     const std::optional<std::string>& private_tmp,
                                                                     StartKind kind) {
  std::vector<std::pair<std::string, std::string>> variables;
  if (kind == StartKind::Run && config.inherit_environment) {
    for (std::string_view text : inherited) {
      // The first '=' divides name from value: "A=b=c" gives A the value "b=c", and a text without
      // '=' is skipped.
      std::size_t equals = text.find('=');
      if (equals == std::string_view::npos || text.substr(0, equals) == config_name) continue;
      variables.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  if (kind == StartKind::Run) variables.insert(variables.end(), config.environment.begin(), config.environment.end());
  // Added after the inherited and configured variables, so that neither group can replace the
  // marker's value.
  variables.emplace_back(std::string(kSandboxMarker), "1");
  if (private_tmp && config.private_tmp) {
    for (const std::string& name : *config.private_tmp) variables.emplace_back(name, *private_tmp);
  }
  return variables;
}

}  // namespace tarvick::sandbox::runner
