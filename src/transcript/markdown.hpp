#pragma once
/// The session's projections: the Markdown transcript (`transcript.md`), one
/// section per event appended as the event log grows, and the Quarto
/// document of the code cells, grown by each cell, its last cells changed
/// when replies tell what became of them, and rewritten whole only when its
/// header changes. Neither keeps what it wrote: of the document only the
/// header's model, the places of the cells whose options may still change
/// (with the code of those that may run here, until their reply comes) and
/// what was sent to a running cell's standard input stay in memory, so a
/// session of many or large cells costs no memory for the cells it settled.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  /// names it in messages. The document's file changes run where
  /// `run_document_work` puts them, one at a time and in order.
  Projection(std::shared_ptr<FileSystem> files, UniqueFd markdown, int session_dir, std::string session_path,
             quarto::Document document, bool dynamic_resolution, quarto::RunDocumentWork run_document_work = {});
  Projection(Projection&&) noexcept = default;
  Projection& operator=(Projection&&) noexcept = default;
  /// Waits for a document change still under way.
  ~Projection();

  /// Appends the event's section (with the header before the first one) and
  /// updates the Quarto document for `session_started`, `python_started`,
  /// `tool_call`, `cell_stopped` and `tool_result`. A document change that runs elsewhere is waited for
  /// first: the next event (or `settle_document`) finds its failure. A
  /// failure stops the file it happened to, and only that one: the other
  /// goes on.
  void project_event(const json::Value& line);

  /// Waits until no document change is under way; when the last one failed,
  /// the document stops.
  void settle_document();

  /// What the projections have to tell, once each: that a file was changed
  /// elsewhere (cut short, replaced, moved or deleted) and started afresh,
  /// or that one stopped ("transcript projection {} disabled: {}", with its
  /// name and the reason).
  std::vector<std::string> take_notices();

 private:
  /// The document file and the change running on it, shared with that change.
  struct DocumentWork {
    explicit DocumentWork(quarto::DocumentFile document_file) : file(std::move(document_file)) {}
    quarto::DocumentFile file;
    std::mutex mutex;
    std::condition_variable idle;
    bool busy = false;
    std::optional<Error> failure;
  };
  /// Runs `change` on the document file, here or where the runner puts it.
  Result<void> change_document(std::function<Result<void>(quarto::DocumentFile&)> change);
  /// Appends the event's section to `transcript.md`.
  Result<void> append_section(const json::Value& line);
  /// Stops writing `name` for `failure`, and says so.
  void stop(bool& writes, std::string_view name, const Error& failure);

  /// What a call may do to the cells before it.
  enum class CallKind : std::uint8_t {
    /// Carries no code, control or requirements: its reply goes on with a
    /// running cell.
    Poll,
    /// Interrupts or restarts: a cell that was running does not end by
    /// itself.
    Stop,
    Other,
  };
  struct OpenCall {
    CallKind kind = CallKind::Other;
    /// The number of the call's own cell (the first cell is 0).
    std::optional<std::size_t> cell;
    /// What the call sent to standard input.
    std::string stdin_text;
  };
  /// A cell whose reply said that it runs on.
  struct RunningCell {
    std::size_t index = 0;
    bool shown_error = false;
    /// What was sent to its standard input so far.
    std::string stdin_answers;
  };
  /// What a reply told of an open cell.
  struct Settled {
    quarto::CellFate fate = quarto::CellFate::Open;
    std::string stdin_answers;
  };
  /// A cell that no reply has said the end of yet: where its block is and
  /// what its opening is rendered from.
  struct OpenCell {
    quarto::CellShape shape;
    /// Where its block begins in the document.
    std::uint64_t offset = 0;
    /// The sizes of its block's opening and of the whole block.
    std::uint64_t opening = 0;
    std::uint64_t size = 0;
    /// The call that sent it.
    std::optional<std::uint64_t> call_id;
    /// Its code, kept only while it may still run here: a cell that stops
    /// before its end is cut where it stopped, which takes the code.
    std::string code;
    /// Where its worker said it stopped.
    std::optional<quarto::CellStop> stop;
  };
  /// A call's new cell: its number, what is kept of it, and its block.
  struct NewCell {
    std::size_t index = 0;
    OpenCell cell;
    std::string block;
  };

  Result<void> update_document(const json::Value& line);
  /// Takes a call's cell (and packages) into the document, and the note
  /// that marks a restart before it; whether the header changed.
  bool add_call(const json::Value& line, std::optional<NewCell>& added, std::string& note);
  /// Settles what a call's result tells of the cells: the new fate of each
  /// open cell it settled.
  std::map<std::size_t, Settled> settle_result(const json::Value& line);
  /// Writes the new header (when it changed), the settled cells' openings,
  /// the note and the new cell, keeping everything else of the document as
  /// it is.
  Result<void> write_changes(bool header_changed, const std::map<std::size_t, Settled>& settled, std::string note,
                             std::optional<NewCell> added);
  /// A document changed elsewhere is given up: the next change writes a
  /// new one, the header first; the cells it held are no longer placed.
  void start_document_afresh(OutsideChange change);
  /// A transcript changed elsewhere is given up: a new, empty one takes its
  /// name, and the next section starts it with the header.
  Result<void> start_markdown_afresh(OutsideChange change);
  /// Takes where a `cell_stopped` event says a cell stopped into its open
  /// cell.
  void take_cell_stop(const json::Value& line);
  /// Takes the interpreter of a `python_started` event into the header;
  /// whether the header changed.
  bool take_python_interpreter(const json::Value& line);

  std::shared_ptr<FileSystem> files_;
  /// Whether each file is still written: one that failed is given up alone.
  bool markdown_writes_ = true;
  bool document_writes_ = true;
  UniqueFd markdown_;
  int session_dir_;
  std::string session_path_;
  quarto::Document document_;
  std::shared_ptr<DocumentWork> document_work_;
  quarto::RunDocumentWork run_document_work_;
  bool dynamic_resolution_;
  bool header_written_ = false;
  /// The bytes written to `markdown_`.
  std::uint64_t markdown_size_ = 0;
  /// Calls recorded without a result yet, by call id.
  std::map<std::uint64_t, OpenCall> open_calls_;
  std::vector<RunningCell> running_cells_;
  /// By cell number; a cell leaves once a reply settled it.
  std::map<std::size_t, OpenCell> open_cells_;
  std::size_t cell_count_ = 0;
  /// The sizes of the header and of the whole document as changed last.
  std::uint64_t header_size_ = 0;
  std::uint64_t document_size_ = 0;
  std::vector<std::string> notices_;
};

}  // namespace tarvick::transcript::markdown
