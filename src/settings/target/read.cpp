/*
 * Turns JSON values or JSON text into settings records and phrases the refusal each caller needs.
 * The entry points share one typed read, which works on a copy and collects the path of the
 * failing value; they differ in what they do with that path. Some put it before the message, some
 * drop it, and the reader of raw text adds a line and column instead.
 */
#include "settings/target/read.hpp"

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/record.hpp"

namespace tarvick::settings::target {
namespace {

/// Reads `T` at the document's level from a copy of `value` (the readers move
/// its strings out). A refusal carries the message and, in `path`, the
/// dotted path of the failing value.
template <class T>
std::expected<T, std::string> read_at(const json::Value& value, json::Path& path) {
  json::Value copy = value;
  T out{};
  if (auto r = json::read_field(copy, out, &path); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string with_path(const json::Path& path, const std::string& message) {
  if (path.text().empty()) return message;
  return fmt::format("{}: {}", path.text(), message);
}

/// " at line {} column {}" of the byte after the document's value.
std::string end_place(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
    --end;
  }
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace

Result<Project> read_project(const json::Value& root) {
  json::Path path;
  auto project = read_at<Project>(root, path);
  if (!project) return fail(with_path(path, project.error()));
  return std::move(*project);
}

Result<Provider> read_provider(const json::Value& value) {
  json::Path path;
  auto provider = read_at<Provider>(value, path);
  if (!provider) return fail(std::move(provider.error()));
  return *provider;
}

Result<Target> read_target_value(const json::Value& value, const std::string& path) {
  json::Path at(path);
  auto target = read_at<Target>(value, at);
  if (!target) return fail(with_path(at, target.error()));
  return std::move(*target);
}

Result<Target> read_target_json_value(const json::Value& value) {
  json::Path path;
  auto target = read_at<Target>(value, path);
  if (!target) return fail(std::move(target.error()));
  return std::move(*target);
}

Result<Target> read_target_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));
  json::Path path;
  auto target = read_at<Target>(*value, path);
  // Only refusals of the typed read get the place added here; a parse error has already been
  // returned as the parser worded it.
  if (!target) return fail(target.error() + end_place(text));
  return std::move(*target);
}

}  // namespace tarvick::settings::target
