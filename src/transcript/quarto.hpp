#pragma once
/// The Quarto document of a session's code cells (`transcript.qmd`): its
/// YAML header and its cells (the file itself: quarto_file.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"

namespace tarvick::transcript::quarto {

struct Cell {
  /// "r", "python" or "sql".
  std::string language;
  std::string code;
};

/// What the document is regenerated from.
struct Document {
  /// The working directory; valid UTF-8.
  std::string root_dir;
  /// A remote or container target; absent on the local host.
  std::optional<json::Value> target;
  std::vector<std::string> r_packages;
  std::vector<std::string> python_packages;
  std::vector<Cell> cells;
};

/// The packages a session with dynamic resolution starts with; none without.
Document new_document(std::string root_dir, bool dynamic_resolution, std::optional<json::Value> target);

/// The whole text of the document: the header, then each cell's block.
std::string render(const Document& document);
/// One cell's fenced block, as it ends the document when it is the last.
std::string render_cell(const Cell& cell);

/// A text as a YAML scalar: plain when YAML reads it back as the same
/// string, else as a double-quoted string with YAML's escapes.
std::string yaml_scalar(std::string_view text);
/// "{key}: []\n" for no items, else "{key}:\n" and "    - {item}\n" per item.
std::string yaml_list(std::string_view key, const std::vector<std::string>& items);
/// "Docker Sandbox", "Docker" or "SSH", from the target's "/compute/kind".
std::string target_kind_label(const json::Value& target);

/// The list under `key` of a `requirements` object: empty when the key is
/// absent, nothing when it holds anything but an array of texts.
std::optional<std::vector<std::string>> requirement_list(const json::Value& requirements, std::string_view key);
/// Appends each name not in the list yet, in order.
void merge_packages(std::vector<std::string>& list, const std::vector<std::string>& names);

}  // namespace tarvick::transcript::quarto
