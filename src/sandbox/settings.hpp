#pragma once
/// The sandbox settings: the one JSON object the private runner reads, built
/// from the project's sandbox policy, the writable roots and the launch
/// workspace. Keys this step does not know pass through unchanged; what they
/// mean inside the sandbox is the runner's business.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"

namespace tarvick::sandbox::launch {

/// Completes `policy` for `workspace`: the workspace and its preset
/// defaults, a filesystem section with absolute paths, the entries every
/// start needs and one write entry per root, a network default, and the
/// `TARVICK_SANDBOX` marker. Values of unexpected types are left alone.
Result<json::Object> build_sandbox_settings(json::Object policy, std::vector<std::string> writable_roots,
                                            std::string_view workspace);

/// `path` joined onto `workspace` and made absolute lexically: "." parts
/// and repeated separators go, ".." parts, a trailing separator and a
/// leading pair of separators stay, and symbolic links are never followed.
Result<std::string> absolute_writable_root(std::string_view path, std::string_view workspace);

}  // namespace tarvick::sandbox::launch

namespace tarvick::sandbox {

/// Members of a settings object by key, keeping the order rules of the
/// settings: a new key goes to the end, a replaced value keeps its place,
/// and a removed key's place is taken by the last key.
json::Value* find_member(json::Object& object, std::string_view key);
void set_member(json::Object& object, std::string_view key, json::Value value);
void add_member_if_absent(json::Object& object, std::string_view key, json::Value value);
void remove_member(json::Object& object, std::string_view key);

}  // namespace tarvick::sandbox
