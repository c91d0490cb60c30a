#include "launch_protocol/worker_environment.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tarvick::launch_protocol {

Result<void> export_worker_environment(
    json::Object& settings, const std::vector<std::pair<std::string, std::optional<std::string>>>& variables) {
  // A worker that inherits the launcher's environment already has the
  // relay's variables: they are only taken out of the configured ones, which
  // the runner applies last. An isolated worker sees nothing but the
  // configured variables, so the relay's own must be copied in.
  bool copy = false;
  for (json::Member& member : settings) {
    if (member.key.view() == "inherit_environment" && member.value.is(json::Kind::Boolean) && !member.value.as_bool()) {
      copy = true;
    }
  }
  json::Value* environment = nullptr;
  for (json::Member& member : settings) {
    if (member.key.view() == "environment") environment = &member.value;
  }
  if (copy && environment == nullptr) {
    settings.push_back(json::Member{json::String::owned("environment"), json::Value(json::Object{})});
    environment = &settings.back().value;
  }
  if (environment == nullptr || !environment->is(json::Kind::Object)) return {};
  json::Object& entries = environment->as_object();
  auto sorted = variables;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : sorted) {
    if (!utf8::is_valid(name)) return fail("worker environment name must be UTF-8");
    auto found =
        std::find_if(entries.begin(), entries.end(), [&](const json::Member& m) { return m.key.view() == name; });
    if (found != entries.end() && !found->value.is(json::Kind::String)) continue;
    if (copy && value) {
      if (!utf8::is_valid(*value)) return fail(fmt::format("worker environment value for '{}' must be UTF-8", name));
      if (found != entries.end()) {
        found->value = json::Value::string(*value);
      } else {
        entries.push_back(json::Member{json::String::owned(name), json::Value::string(*value)});
      }
    } else if (found != entries.end()) {
      entries.erase(found);
    }
  }
  return {};
}

}  // namespace tarvick::launch_protocol
