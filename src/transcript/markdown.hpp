#pragma once
/// The session's projections: the Markdown transcript (`transcript.md`), one
/// section per event appended as the event log grows, and the Quarto
/// document of the code cells, grown by each cell and rewritten whole only
/// when its header changes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/json/value.hpp"
#include "transcript/quarto.hpp"
#include "transcript/quarto_file.hpp"
#include "transcript/session_files.hpp"

namespace tarvick::transcript::markdown {

/// The one code cell of a recorded `send` request.
struct CodeCell {
  /// "R", "Python" or "SQL".
  std::string display_name;
  /// "r", "python" or "sql".
  std::string key;
  std::string code;
};

/// The code cell of a recorded request: its `name` is "send" and exactly one
/// of `r`, `python`, `sql` is among its arguments, holding text.
std::optional<CodeCell> cell_language(const json::Value& request);

/// The Markdown section of one line record of the event log; empty for a
/// `cell_output` event that left nothing out.
Result<std::string> render_section(const json::Value& line);

class Projection {
 public:
  /// `markdown` is the new, empty `transcript.md`; `session_dir` (borrowed,
  /// it outlives the projection) holds `transcript.qmd`, and `session_path`
  /// names it in messages.
  Projection(std::shared_ptr<FileSystem> files, UniqueFd markdown, int session_dir, std::string session_path,
             quarto::Document document, bool dynamic_resolution);

  /// Appends the event's section (with the header before the first one) and
  /// updates the Quarto document for `session_started` and `tool_call`.
  Result<void> project_event(const json::Value& line);

 private:
  Result<void> update_document(const json::Value& line);

  std::shared_ptr<FileSystem> files_;
  UniqueFd markdown_;
  int session_dir_;
  std::string session_path_;
  quarto::Document document_;
  quarto::DocumentFile document_file_;
  bool dynamic_resolution_;
  bool header_written_ = false;
};

}  // namespace tarvick::transcript::markdown
