#include "transcript/quarto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/json/writer.hpp"
#include "common/languages.hpp"
#include "common/utf8.hpp"
#include "target_kind/kinds.hpp"
#include "transcript/fences.hpp"

namespace tarvick::transcript::quarto {

namespace {

/// The character at byte `at` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t n = lead < 0x80 ? 1 : utf8::valid_sequence_length(text.substr(at));
  if (n == 0) return {lead, 1};  // not expected in valid text; take the byte alone
  char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {cp, n};
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = char_at(text, i);
    out.push_back(cp);
    i += n;
  }
  return out;
}

/// Unicode White_Space.
bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_special(char32_t c) {
  return c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool ascii_lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool plain_is_safe(std::string_view text) {
  if (text.empty() || text.find('`') != std::string_view::npos) return false;
  char first = text.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '/' || first == '_')) return false;
  std::u32string cps = code_points(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (is_control(c) || is_special(c)) return false;
    bool next_exists = i + 1 < cps.size();
    if (is_whitespace(c) && next_exists && cps[i + 1] == U'#') return false;
    if (c == U':' && next_exists && is_whitespace(cps[i + 1])) return false;
  }
  if (is_whitespace(cps.front()) || is_whitespace(cps.back()) || cps.back() == U':') return false;
  for (std::string_view word : {"true", "false", "null"}) {
    if (ascii_lower_equals(text, word)) return false;
  }
  return true;
}

/// A backtick as JSON and YAML's double-quoted strings both write it
/// escaped.
constexpr std::string_view kEscapedBacktick = "\\u0060";

std::string quoted(std::string_view text) {
  std::string json = json::to_string(json::Value::string(std::string(text)));
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    auto [c, n] = char_at(json, i);
    std::string_view piece(json.data() + i, n);
    i += n;
    if (c == 0x85) {
      out += "\\N";
    } else if (c == 0x2028) {
      out += "\\L";
    } else if (c == 0x2029) {
      out += "\\P";
    } else if (c >= 0x7F && c <= 0x9F) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    } else if (c == U'`') {
      out += kEscapedBacktick;
    } else {
      out += piece;
    }
  }
  return out;
}

/// Whether the code's first line would read as a cell option line ("#|" in
/// R and Python, "--|" in SQL, blanks allowed around the marker).
bool looks_like_cell_option(std::string_view language, std::string_view code) {
  std::string_view line = code.substr(0, code.find('\n'));
  auto trim_start = [](std::string_view s) {
    std::size_t at = 0;
    while (at < s.size()) {
      auto [c, n] = char_at(s, at);
      if (!is_whitespace(c)) break;
      at += n;
    }
    return s.substr(at);
  };
  std::string_view marker = language == "sql" ? "--" : "#";
  line = trim_start(line);
  if (!line.starts_with(marker)) return false;
  return trim_start(line.substr(marker.size())).starts_with("|");
}

/// A text as a string literal that R and Python both read back as the same
/// text: JSON's escapes are a subset of theirs.
std::string literal(std::string_view text) { return json::to_string(json::Value::string(std::string(text))); }

/// A JSON value in its compact form with every backtick escaped, which
/// means the same value: a backtick occurs only inside strings.
std::string json_without_backticks(const json::Value& value) {
  std::string text = json::to_string(value);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '`') {
      out += kEscapedBacktick;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Document new_document(std::string root_dir, std::optional<json::Value> target) {
  Document document;
  document.root_dir = std::move(root_dir);
  document.target = std::move(target);
  return document;
}

LanguagePackages language_packages(std::string_view language) {
  for (const LanguageNeeds& needs : kLanguageNeeds) {
    if (needs.language != language) continue;
    return {{needs.document_r_packages.begin(), needs.document_r_packages.end()},
            {needs.document_python_modules.begin(), needs.document_python_modules.end()}};
  }
  return {};
}

bool shows_error(std::string_view text) {
  auto is_name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("Error: ") || line.starts_with("Error in ") || line == "Error:" ||
        line.starts_with("Traceback (most recent call last):")) {
      return true;
    }
    // A Python exception line: a dotted name ending in "Error" or
    // "Exception", then ":" or the end of the line.
    std::size_t name_end = 0;
    while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
    std::string_view name = line.substr(0, name_end);
    std::string_view rest = line.substr(name_end);
    // Qualified names ("pkg.errors.BadThing") may start in lower case.
    bool exception_name =
        !name.empty() && ((name.front() >= 'A' && name.front() <= 'Z') || name.find('.') != std::string_view::npos);
    if (exception_name && (name.ends_with("Error") || name.ends_with("Exception")) &&
        (rest.empty() || rest.starts_with(':'))) {
      return true;
    }
  }
  return false;
}

std::string yaml_scalar(std::string_view text) { return plain_is_safe(text) ? std::string(text) : quoted(text); }

std::string yaml_list(std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return fmt::format("{}: []\n", key);
  std::string out = fmt::format("{}:\n", key);
  for (const std::string& item : items) out += fmt::format("    - {}\n", yaml_scalar(item));
  return out;
}

std::string target_kind_label(const json::Value& target) {
  const json::Value* compute = target.find("compute");
  const json::Value* kind = compute != nullptr ? compute->find("kind") : nullptr;
  if (kind != nullptr && kind->is(json::Kind::String)) {
    // A target whose compute names no container kind is an SSH host.
    if (const target_kind::TargetKind* found = target_kind::find_by_compute_kind(kind->as_string())) {
      return std::string(found->label);
    }
  }
  return std::string(target_kind::kSsh.label);
}

namespace {

/// The opening of every set-up chunk. A knitr that reads no `#|` chunk
/// options runs every cell, the chunks marked `eval: false` too: the chunk
/// starts with a guard that stops the render there. The chunk runs under
/// any knitr, and the option that makes its error end the render (knitr's
/// `knit()` shows an error and goes on by default) is in its header, which
/// every knitr reads.
constexpr std::string_view kSetupOpening = "```{r, error = FALSE}\n#| label: tarvick-setup\n#| include: false\n";
constexpr std::string_view kKnitrGuard =
    "if (utils::packageVersion(\"knitr\") < \"1.37\") {\n"
    "  stop(\"this document needs knitr 1.37 or later: an older knitr runs the cells it marks eval: false \",\n"
    "       \"(this R has knitr \", format(utils::packageVersion(\"knitr\")), \")\", call. = FALSE)\n"
    "}\n";

/// knitr replaces a line `<<label>>` in a chunk's code by the code of the
/// chunk so labelled before it runs the chunk: a cell whose code is such a
/// line (a syntax error in the session, so kept and run with `error: true`)
/// would run a cell kept not run. No cell's code refers to another: the
/// set-up chunk turns references off for every chunk after it.
constexpr std::string_view kNoChunkReferences = "knitr::knit_patterns$set(ref.chunk = NULL)\n";

/// What `RETICULATE_PYTHON` names where no interpreter may start: a path no
/// cell can make, so that reticulate stops instead of looking for one (in
/// the project directory first).
constexpr std::string_view kNoInterpreter = "/no Python interpreter outside what the session's cells could write";

constexpr std::string_view kUserSiteLeftOut =
    "# Python starts without the user's site-packages: the session's cells could write where they lie.";

constexpr std::string_view kNoneRecorded = "# No Python interpreter was recorded for this session: ";

/// The lines that keep every Python chunk from running (shown, not run),
/// and Python from starting at all. R cells could start Python through
/// reticulate, which would look for an interpreter in the project
/// directory: it finds none instead.
std::string python_shown_not_run() {
  return fmt::format(
      "Sys.setenv(RETICULATE_PYTHON = {})\n"
      "knitr::opts_hooks$set(engine = function(options) {{\n"
      "  if (tolower(options$engine) == \"python\") "
      "options[c(\"eval\", \"python.reticulate\")] <- list(FALSE, FALSE)\n"
      "  options\n"
      "}})\n",
      literal(kNoInterpreter));
}

/// The Python code run once the interpreter started: the project's modules
/// come after the installed ones, and only those the document's Python
/// chunks import by name (as Python's own parser reads their code). A
/// module no chunk names, such as one reticulate's conversions or knitr's
/// engine import by themselves (`pandas`, `numpy`), is never taken from the
/// project, where the session's cells could have left their own. The code
/// runs with names of its own, which its function does not see: it imports
/// what it uses itself.
constexpr std::string_view kProjectModules =
    "import sys\n"
    "while \"\" in sys.path: sys.path.remove(\"\")\n"
    "def tarvick_project_modules(root, sources):\n"
    "    import ast, sys, importlib.machinery\n"
    "    names = set()\n"
    "    for source in sources:\n"
    "        try:\n"
    "            tree = ast.parse(source)\n"
    "        except Exception:\n"
    "            continue\n"
    "        for node in ast.walk(tree):\n"
    "            if isinstance(node, ast.Import):\n"
    "                names.update(alias.name.split(\".\")[0] for alias in node.names)\n"
    "            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:\n"
    "                names.add(node.module.split(\".\")[0])\n"
    "    class ProjectModules:\n"
    "        @staticmethod\n"
    "        def find_spec(name, path=None, target=None):\n"
    "            if path is not None or name not in names:\n"
    "                return None\n"
    "            return importlib.machinery.PathFinder.find_spec(name, [root])\n"
    "    sys.meta_path.append(ProjectModules)\n";

/// The lines that start Python in `python` whenever reticulate loads, away
/// from the project directory.
std::string python_started_in(const Document& document, std::string_view python) {
  // The interpreter the cells ran in (or the one found), so that reticulate
  // neither looks for another nor downloads one. reticulate looks for an
  // interpreter, and Python for the modules it loads first, in the directory
  // Python starts in, before the cells run: that is an empty one of the
  // render's own, not the project directory, where the session's cells
  // could have left their own; the project's modules come after the
  // installed ones. Should Python fail to start there, reticulate is left
  // no interpreter to look for in the project directory.
  std::string text = fmt::format("Sys.setenv(RETICULATE_PYTHON = {})\n", literal(python));
  // Every interpreter runs the `.pth` files of the user's site-packages
  // when it starts, before anything the document can do in it.
  if (!document.python_user_site_outside) {
    text += fmt::format("{}\nSys.setenv(PYTHONNOUSERSITE = \"1\")\n", kUserSiteLeftOut);
  }
  // The chunks' code is read when Python starts: knitr has read the whole
  // document by then. A chunk kept from running names nothing.
  text += fmt::format(
      "local({{\n"
      "  start_python <- function(...) {{\n"
      "    empty <- tempfile(\"tarvick-python-\")\n"
      "    dir.create(empty, mode = \"0700\")\n"
      "    here <- setwd(empty)\n"
      "    on.exit({{\n"
      "      setwd(here)\n"
      "      unlink(empty, recursive = TRUE)\n"
      "    }})\n"
      "    tryCatch(reticulate::py_config(), error = function(e) {{\n"
      "      Sys.setenv(RETICULATE_PYTHON = {})\n"
      "      stop(e)\n"
      "    }})\n"
      "    runs <- function(code) {{\n"
      "      options <- attr(code, \"chunk_opts\")\n"
      "      identical(tolower(as.character(options$engine)), \"python\") && !isFALSE(options$eval)\n"
      "    }}\n"
      "    sources <- vapply(Filter(runs, knitr::knit_code$get()), paste, \"\", collapse = \"\\n\")\n"
      "    modules <- reticulate::py_run_string({}, local = TRUE)\n"
      "    modules$tarvick_project_modules({}, as.list(unname(sources)))\n"
      "  }}\n"
      "  if (isNamespaceLoaded(\"reticulate\")) start_python() else "
      "setHook(packageEvent(\"reticulate\", \"onLoad\"), start_python)\n"
      "  invisible()\n"
      "}})\n",
      literal(kNoInterpreter), literal(kProjectModules), literal(document.root_dir));
  return text;
}

/// Each line of `text` indented by two blanks.
std::string indented(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (line != "\n") out += "  ";
    out += line;
  }
  return out;
}

/// The set-up chunk's lines for Python: the interpreter named, and Python
/// started away from the project directory whenever reticulate loads; or,
/// with none to name, none at all. An interpreter the server could not
/// vouch for is named, and runs only once the reader turns it on.
std::string python_setup(const Document& document) {
  if (document.python_interpreter && !document.python_interpreter_vouched) {
    // The reader's word is one line, read once here: whatever runs later
    // finds the chunks' options already decided.
    return fmt::format(
        "# The session's Python ran in {}, which this host cannot vouch for: it, or what it loads when it starts, "
        "lies where a cell of this session or an earlier one could have written (the project, a temporary "
        "directory), or it is not a compiled Python program. The Python chunks are shown, not run, and no Python "
        "starts here. Once you have checked it, set the next line to TRUE to run them in it.\n"
        "tarvick_run_python <- FALSE\n"
        "if (isTRUE(tarvick_run_python)) {{\n"
        "{}"
        "}} else {{\n"
        "{}"
        "}}\n"
        "rm(tarvick_run_python)\n",
        literal(*document.python_interpreter),
        indented(python_started_in(document, *document.python_interpreter) + "library(reticulate)\n"),
        indented(python_shown_not_run()));
  }
  const std::optional<std::string>& named =
      document.python_interpreter ? document.python_interpreter : document.found_python;
  if (!named) {
    return fmt::format(
        "{}the server found none outside everything its cells could write, so the Python chunks are shown, not "
        "run, and no Python starts here.\n"
        "{}",
        kNoneRecorded, python_shown_not_run());
  }
  std::string text;
  if (!document.python_interpreter && document.python_cells) {
    text += fmt::format(
        "{}the Python chunks run in one the server found on its PATH, outside everything the session's cells "
        "could write.\n",
        kNoneRecorded);
  }
  text += python_started_in(document, *named);
  // Attached for `py$` in R cells, once Python ran.
  if (document.python_interpreter || document.python_cells) text += "library(reticulate)\n";
  return text;
}

}  // namespace

std::string render_header(const Document& document) {
  if (document.target) {
    // Quarto reads `execute`; rmarkdown and knitr are kept from the cells by
    // each block's own options, and by the set-up chunk's for every later
    // chunk. knitr runs inline code even in a comment, and the target's
    // settings are the user's text.
    return fmt::format(
        "---\n# Generated by Tarvick. Do not edit.\ntitle: Tarvick code cells\nexecute:\n  eval: false\n---\n\n"
        "<!-- Cells ran on {} target {}. Files and environments remain remote. Enable execution only in a "
        "deliberately prepared environment. -->\n\n"
        "{}{}knitr::opts_chunk$set(eval = FALSE)\n```\n\n",
        target_kind_label(*document.target), json_without_backticks(*document.target), kSetupOpening, kKnitrGuard);
  }
  std::string text =
      "---\n# Generated by Tarvick. Do not edit.\ntitle: Tarvick code cells\nknitr:\n  opts_knit:\n    root.dir: ";
  text += yaml_scalar(document.root_dir);
  text += "\nir:\n  isolated: true\n";
  text += yaml_list("  packages", document.r_packages);
  text += yaml_list("  python-packages", document.python_packages);
  text += "---\n\n";
  // rmarkdown does not read the header's `knitr` key: the root directory is
  // set again here, so that relative paths resolve as they did in the
  // session wherever the document is rendered from.
  text += fmt::format("{}{}{}knitr::opts_knit$set(root.dir = {})\n", kSetupOpening, kKnitrGuard, kNoChunkReferences,
                      literal(document.root_dir));
  text += python_setup(document);
  if (document.sql_setup) {
    // The worker's SQL cells ran on an in-memory DuckDB that could read R's
    // data frames by name; `sql_connection()` and
    // `tarvick_sql_connection()` are the session's R functions over it, so
    // that R cells using them render too. DuckDB finds a data frame by name
    // only in the environments of the function that queries, which for a
    // `{sql}` chunk is knitr's own: the engine registers the data frames of
    // knitr's environment that no table or view shadows for each chunk.
    text += fmt::format(
        "tarvick_duckdb <- DBI::dbConnect(duckdb::duckdb(environment_scan = TRUE))\n"
        "{0} <- tarvick_duckdb\n"
        "sql_connection <- function() {0}\n"
        "tarvick_sql_connection <- function(connection) {{\n"
        "  {0} <<- if (is.null(connection)) tarvick_duckdb else connection\n"
        "  invisible({0})\n"
        "}}\n"
        "local({{\n"
        "  sql_engine <- knitr::knit_engines$get(\"sql\")\n"
        "  knitr::knit_engines$set(sql = function(options) {{\n"
        "    env <- knitr::knit_global()\n"
        "    connection <- get(options$connection, envir = env)\n"
        "    if (identical(connection, tarvick_duckdb)) {{\n"
        "      tables <- DBI::dbGetQuery(connection, \"SELECT table_name FROM information_schema.tables\")\n"
        "      free <- function(name) is.data.frame(get(name, envir = env)) && !tolower(name) %in% "
        "tolower(tables$table_name)\n"
        "      registered <- character()\n"
        "      on.exit(for (name in registered) duckdb::duckdb_unregister(connection, name), add = TRUE)\n"
        "      for (name in Filter(free, ls(env))) {{\n"
        "        made <- try(duckdb::duckdb_register(connection, name, get(name, envir = env)), silent = TRUE)\n"
        "        if (!inherits(made, \"try-error\")) registered <- c(registered, name)\n"
        "      }}\n"
        "    }}\n"
        "    sql_engine(options)\n"
        "  }})\n"
        "}})\n",
        kSqlConnectionName);
  }
  text += "```\n\n";
  return text;
}

namespace {

bool ran_to_its_end(CellFate fate) { return fate == CellFate::Finished || fate == CellFate::Failed; }

/// Whether the cell's recorded standard input is given to it again when the
/// document renders: Python's is, through `sys.stdin`; R's prompts read the
/// console, which a render has not got.
bool replays_stdin(const CellShape& shape, CellFate fate, std::string_view stdin_answers) {
  return shape.runs_here && shape.language == "python" && ran_to_its_end(fate) && !stdin_answers.empty();
}

/// The chunk options of a cell's block.
std::string cell_options(const CellShape& shape, CellFate fate, std::string_view stdin_answers) {
  const std::string_view language = shape.language;
  const std::string_view marker = language == "sql" ? "--|" : "#|";
  std::string prefix;
  // A cell that has not ended by itself, or never ran, must not run when the
  // document renders: it may loop for ever, wait for a reply, or end the
  // process that renders. Nor may one that read answers that cannot be given
  // to it again: it would wait, or go on without them. Nor may any cell
  // that ran on a target: it was written for that target's files and
  // rights, and would act on this host's, outside any sandbox.
  const bool answered_in_vain = !stdin_answers.empty() && !replays_stdin(shape, fate, stdin_answers);
  if (!shape.runs_here || !ran_to_its_end(fate) || answered_in_vain) {
    prefix += fmt::format("{} eval: false\n", marker);
  } else if (fate == CellFate::Failed) {
    prefix += fmt::format("{} error: true\n", marker);
  }
  if (language == "sql") prefix += fmt::format("{} connection: {}\n", marker, kSqlConnectionName);
  // knitr's Python engine loads reticulate even for a chunk it does not
  // run; this host need not have it.
  if (!shape.runs_here && language == "python") prefix += fmt::format("{} python.reticulate: false\n", marker);
  if (shape.guards_options) prefix += "\n";
  return prefix;
}

std::string chunk_info(std::string_view language) { return fmt::format("{{{}}}", language); }

/// The hidden chunk that gives a Python cell its recorded standard input; it
/// binds no name that the cells could have used.
std::string stdin_replay(std::string_view stdin_answers) {
  return fenced_block(
      "{python}", "#| include: false\n",
      fmt::format("__import__(\"sys\").stdin = __import__(\"io\").StringIO({})", literal(stdin_answers)));
}

/// Said between the code that runs and the rest, where the statement before
/// the cut raised the error that stopped the cell.
constexpr std::string_view kStoppedAtError =
    "_In the session, this cell stopped at the error above: the code below did not run there, and does not run "
    "here._\n\n";
/// Said before the rest where the statement that stopped the cell does not
/// run here.
constexpr std::string_view kStoppedBelow =
    "_In the session, this cell stopped in the code below (at a syntax error, an interrupt, or an error whose "
    "statement could not be told exactly): the code below does not run here._\n\n";

/// Whether `rest` holds no statement: each of its lines (as R and Python
/// break them, at a line feed or a carriage return) is blank or a comment
/// when `rest` begins at a statement's boundary.
bool holds_no_statement(std::string_view language, std::string_view rest) {
  const std::string_view comment = language == "sql" ? "--" : "#";
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t first = line.find_first_not_of(" \t\f");
    if (first != std::string_view::npos && !line.substr(first).starts_with(comment)) return false;
  }
  return true;
}

/// The block of a cell that ran here and stopped before its end, cut where
/// it stopped; nothing when the whole block stands for what ran.
std::optional<std::string> stopped_block(const Cell& cell, CellStop stop) {
  const std::string_view code = cell.code;
  // A place no worker of ours names is no cut: the safe side is that none of
  // the code runs.
  if (stop.end > code.size() || !utf8::is_valid(code.substr(0, stop.end))) stop = CellStop{};
  const std::string_view ran = code.substr(0, stop.end);
  const std::string_view rest = code.substr(stop.end);
  if (holds_no_statement(cell.language, rest)) return std::nullopt;
  const CellFate fate = stop.failed ? CellFate::Failed : CellFate::Finished;
  const CellShape shape = cell_shape(Cell{cell.language, std::string(ran)});
  std::string block = replays_stdin(shape, fate, cell.stdin_answers) ? stdin_replay(cell.stdin_answers) : "";
  if (!ran.empty()) block += fenced_block(chunk_info(cell.language), cell_options(shape, fate, {}), ran);
  block += stop.failed && !ran.empty() ? kStoppedAtError : kStoppedBelow;
  // The rest's first line may read as a cell option (`eval: true` among
  // them): a blank line always keeps it apart from the options.
  CellShape rest_shape = cell_shape(Cell{cell.language, std::string(rest)});
  rest_shape.guards_options = true;
  block += fenced_block(chunk_info(cell.language), cell_options(rest_shape, CellFate::Stopped, {}), rest);
  return block;
}

}  // namespace

std::string render_cell(const Cell& cell) {
  const CellShape shape = cell_shape(cell);
  CellFate fate = cell.fate;
  const bool answered_in_vain = !cell.stdin_answers.empty() && !replays_stdin(shape, fate, cell.stdin_answers);
  if (cell.stop && shape.runs_here && ran_to_its_end(fate) && !answered_in_vain) {
    if (std::optional<std::string> block = stopped_block(cell, *cell.stop)) return std::move(*block);
    // Nothing follows where it stopped: the whole block is what ran, and
    // its error shows whatever words R or Python found for it.
    if (cell.stop->failed) fate = CellFate::Failed;
  }
  std::string block = replays_stdin(shape, fate, cell.stdin_answers) ? stdin_replay(cell.stdin_answers) : "";
  block += fenced_block(chunk_info(cell.language), cell_options(shape, fate, cell.stdin_answers), cell.code);
  return block;
}

CellShape cell_shape(const Cell& cell) {
  return CellShape{cell.language, fence_length(cell.code), looks_like_cell_option(cell.language, cell.code),
                   cell.runs_here};
}

std::string render_cell_opening(const CellShape& shape, CellFate fate, std::string_view stdin_answers) {
  std::string opening = replays_stdin(shape, fate, stdin_answers) ? stdin_replay(stdin_answers) : "";
  opening += block_opening(shape.fence, chunk_info(shape.language), cell_options(shape, fate, stdin_answers));
  return opening;
}

std::string render_restart_note(std::string_view call_id, bool runs_here) {
  std::string note = fmt::format(
      "_Call {} restarted the worker here: in the session, the cells below ran without anything the cells above had "
      "made.",
      call_id);
  if (runs_here) note += " Rendering this document does not restart, so the cells below see it all.";
  note += "_\n\n";
  return note;
}

std::optional<std::vector<std::string>> requirement_list(const json::Value& requirements, std::string_view key) {
  const json::Value* list = requirements.find(key);
  if (list == nullptr) return std::vector<std::string>{};
  if (!list->is(json::Kind::Array)) return std::nullopt;
  std::vector<std::string> names;
  for (const json::Value& item : list->as_array()) {
    if (!item.is(json::Kind::String)) return std::nullopt;
    names.emplace_back(item.as_string());
  }
  return names;
}

void merge_packages(std::vector<std::string>& list, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
}

}  // namespace tarvick::transcript::quarto
