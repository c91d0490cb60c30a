#pragma once
/// The Quarto document of a session's code cells (`transcript.qmd`): its
/// YAML header, the set-up chunk, and its cells with the chunk options that
/// let the document render as the session ran (the file itself:
/// quarto_file.hpp). A cell's code is rendered once, into the file; a later
/// change of its options renders only its block's opening again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"

namespace tarvick::transcript::quarto {

/// What became of a cell, as far as its replies tell.
enum class CellFate : std::uint8_t {
  /// No reply has said that it ended yet: it may still run, or the session
  /// ended first.
  Open,
  /// It ran to its end.
  Finished,
  /// It ran to its end and showed an error.
  Failed,
  /// It did not run (refused, or its worker never took it), or it did not
  /// end by itself: interrupted, stopped by a restart, or it ended the
  /// worker's process.
  Stopped,
};

/// Where a cell that did not run to its end in the session stopped, as its
/// worker told.
struct CellStop {
  /// The cell's code before this byte ran in the session; none after it did.
  std::uint64_t end = 0;
  /// Whether the statement that ends at `end` raised the error that stopped
  /// the cell: it runs at render too, so that the error shows. Otherwise the
  /// cell stopped in what follows `end`, which a render cannot repeat.
  bool failed = false;
};

struct Cell {
  /// "r", "python" or "sql".
  std::string language;
  std::string code;
  CellFate fate = CellFate::Open;
  /// What was sent to the cell's standard input while it ran, in order.
  std::string stdin_answers;
  /// Whether the block may run where the document renders: a session on a
  /// target ran its cells elsewhere, and its document runs none of them.
  bool runs_here = true;
  /// Where it stopped, when its worker said it did not run to its end.
  std::optional<CellStop> stop;
};

/// What a cell's block is made of besides its code and its options: enough
/// to render the block's opening for another fate without the code.
struct CellShape {
  std::string language;
  /// The backticks of its fences.
  std::size_t fence = 3;
  /// The code's first line reads as a cell option line, so a blank line
  /// keeps it apart from the options.
  bool guards_options = false;
  /// As `Cell::runs_here`.
  bool runs_here = true;
};

/// What the document's header is rendered from; the cells are in the file.
struct Document {
  /// The working directory; valid UTF-8.
  std::string root_dir;
  /// A remote or container target; absent on the local host.
  std::optional<json::Value> target;
  std::vector<std::string> r_packages;
  std::vector<std::string> python_packages;
  /// Whether the set-up chunk opens the `{sql}` chunks' connection (set by
  /// the first SQL cell).
  bool sql_setup = false;
  /// Whether the session had a Python cell (set by the first).
  bool python_cells = false;
  /// The interpreter the worker's Python ran in, once it started, as the
  /// server recorded it; valid UTF-8.
  std::optional<std::string> python_interpreter;
  /// Whether the server vouched for `python_interpreter` as one the
  /// document may run unasked: it and what it loads when it starts lie
  /// outside everything the cells of this session or an earlier one could
  /// write. Otherwise the Python chunks run only once the reader, having
  /// checked it, turns them on.
  bool python_interpreter_vouched = true;
  /// An interpreter the server found on this host outside everything the
  /// session's cells could write, named when none was recorded; valid UTF-8.
  std::optional<std::string> found_python;
  /// Whether Python's user site-packages, whose `.pth` files every
  /// interpreter runs when it starts, lie outside everything the session's
  /// cells could write.
  bool python_user_site_outside = false;
};

/// The name the `{sql}` chunks give as their connection; the set-up chunk
/// binds it.
inline constexpr std::string_view kSqlConnectionName = "tarvick_sql";

/// A document whose package lists are empty: packages are listed as the
/// session uses them.
Document new_document(std::string root_dir, std::optional<json::Value> target);

/// What precedes the cells: the header and the set-up chunk. Both kinds of
/// document stop under a knitr too old to read the chunk options that keep
/// cells from running. For a local session the set-up chunk lets the cells
/// render as they ran, with rmarkdown as with Quarto, from any directory:
/// the project directory as knitr's root, the session's Python interpreter
/// (or, where none was recorded, the one the server found, as it says) with
/// reticulate attached once Python cells ran, and the `{sql}` chunks'
/// connection, which sees the R data frames by name. Python starts away
/// from the project directory, whose modules come last and only for the
/// names the Python chunks import; with no interpreter to name, no Python
/// starts and the Python chunks are shown, not run. A session interpreter
/// the server did not vouch for is named, and the Python chunks run in it
/// only where the reader turned on the one line that says so. A session on a target names its target in a comment in
/// which no backtick is left to start inline code, and its set-up chunk turns evaluation off for every later chunk.
std::string render_header(const Document& document);
/// One cell's fenced block, as it ends the document when it is the last:
/// its chunk options first (`eval: false` unless it ran to its end here,
/// `error: true` when it showed an error, the connection of a SQL chunk,
/// and for a Python cell that ran on a target, that knitr shows it without
/// reticulate), then its code. A cell that would run here but stopped
/// before its end (`stop`) is cut there, since knitr and reticulate run
/// every statement of a chunk after an error: a block runs the code that
/// ran (the error it raised shown), a note says where the session stopped,
/// and a block that does not run shows the rest. A stop outside the code or
/// inside a character leaves no exact cut: then none of the code runs.
std::string render_cell(const Cell& cell);
/// The shape of the cell's block.
CellShape cell_shape(const Cell& cell);
/// The opening of a cell's block for `fate`: its fence with the language,
/// then its chunk options. The rest of the block, the code and the closing
/// fence, is the same whatever the fate. A Python cell that ran to its end
/// with `stdin_answers` is preceded by a hidden chunk that gives it those
/// answers as its standard input; a cell of another language that was
/// answered is not evaluated (its answers cannot be given to it again).
std::string render_cell_opening(const CellShape& shape, CellFate fate, std::string_view stdin_answers = {});

/// The visible note put between the cells where call `call_id` restarted
/// the worker: the cells after it ran without what the cells before it
/// made, while a render, which does not restart, keeps it for them (said
/// only when the cells run where the document renders). The note only
/// tells: a render that reset the state there would no longer be the
/// session's code as it was sent.
std::string render_restart_note(std::string_view call_id, bool runs_here);

/// The packages a cell of `language` needs beyond R itself when the
/// document renders (Python through reticulate, SQL through DuckDB), in R
/// and in Python; nothing for R.
struct LanguagePackages {
  std::vector<std::string> r;
  std::vector<std::string> python;
};
LanguagePackages language_packages(std::string_view language);

/// Whether a cell's reply text shows an error: a line that begins as R
/// reports an error ("Error: ", "Error in "), as Python does
/// ("Traceback (most recent call last):", or "...Error: "/"...Exception: "
/// naming the exception). The worker does not say whether a cell failed,
/// so this reads its output; a cell that merely prints such a line is
/// taken as failed, which only lets the document's render go on past it.
bool shows_error(std::string_view text);

/// A text as a YAML scalar: plain when YAML reads it back as the same
/// string and it holds no backtick, else as a double-quoted string with
/// YAML's escapes. A backtick is always escaped: knitr runs inline R code
/// (a backtick, "r" and a blank) wherever it meets it, the header too.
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
