// The Quarto document: YAML scalars and lists, the header of local and
// target sessions, cells with the chunk options their replies call for,
// packages, and the atomic replacement.

#include <malloc.h>

#include <cstddef>
#include <mutex>
#include <thread>

#include "transcript/quarto.hpp"
#include "transcript_fixture.hpp"

namespace tarvick::transcript::quarto {
namespace {

using testing::parse_json;
using testing::read_file;
using Strings = std::vector<std::string>;

/// The set-up chunk's first lines, which stop the render under an old knitr.
const std::string kKnitrGuard = R"R(if (utils::packageVersion("knitr") < "1.37") {
  stop("this document needs knitr 1.37 or later: an older knitr runs the cells it marks eval: false ",
       "(this R has knitr ", format(utils::packageVersion("knitr")), ")", call. = FALSE)
}
)R";

/// A local document's set-up chunk's first lines: the guard above, then
/// knitr's chunk references turned off.
const std::string kLocalGuards = kKnitrGuard + "knitr::knit_patterns$set(ref.chunk = NULL)\n";

/// The set-up chunk's lines for Python with no interpreter to name.
const std::string kNoPython =
    "# No Python interpreter was recorded for this session: the server found none outside everything its cells "
    "could write, so the Python chunks are shown, not run, and no Python starts here.\n" +
    std::string(
        R"R(Sys.setenv(RETICULATE_PYTHON = "/no Python interpreter outside what the session's cells could write")
knitr::opts_hooks$set(engine = function(options) {
  if (tolower(options$engine) == "python") options[c("eval", "python.reticulate")] <- list(FALSE, FALSE)
  options
})
)R");

/// The Python code that takes a module from the project only when a Python
/// chunk imports it by name, as an R string.
const std::string kProjectModules =
    R"("import sys\nwhile \"\" in sys.path: sys.path.remove(\"\")\n)"
    R"(def tarvick_project_modules(root, sources):\n    import ast, sys, importlib.machinery\n)"
    R"(    names = set()\n    for source in sources:\n)"
    R"(        try:\n            tree = ast.parse(source)\n        except Exception:\n            continue\n)"
    R"(        for node in ast.walk(tree):\n            if isinstance(node, ast.Import):\n)"
    R"(                names.update(alias.name.split(\".\")[0] for alias in node.names)\n)"
    R"(            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:\n)"
    R"(                names.add(node.module.split(\".\")[0])\n    class ProjectModules:\n)"
    R"(        @staticmethod\n        def find_spec(name, path=None, target=None):\n)"
    R"(            if path is not None or name not in names:\n                return None\n)"
    R"(            return importlib.machinery.PathFinder.find_spec(name, [root])\n)"
    R"(    sys.meta_path.append(ProjectModules)\n")";

/// The set-up chunk's lines that name `python` (written as an R string),
/// keep Python from the user's site-packages unless they are `outside` what
/// the cells could write, and start it whenever reticulate loads, in a
/// project directory written as a Python string inside an R one.
std::string python_start(std::string_view python, std::string_view root, bool outside = false) {
  const std::string user_site = outside ? ""
                                        : "# Python starts without the user's site-packages: the session's cells "
                                          "could write where they lie.\nSys.setenv(PYTHONNOUSERSITE = \"1\")\n";
  return fmt::format(R"R(Sys.setenv(RETICULATE_PYTHON = {})
{}local({{
  start_python <- function(...) {{
    empty <- tempfile("tarvick-python-")
    dir.create(empty, mode = "0700")
    here <- setwd(empty)
    on.exit({{
      setwd(here)
      unlink(empty, recursive = TRUE)
    }})
    tryCatch(reticulate::py_config(), error = function(e) {{
      Sys.setenv(RETICULATE_PYTHON = "/no Python interpreter outside what the session's cells could write")
      stop(e)
    }})
    runs <- function(code) {{
      options <- attr(code, "chunk_opts")
      identical(tolower(as.character(options$engine)), "python") && !isFALSE(options$eval)
    }}
    sources <- vapply(Filter(runs, knitr::knit_code$get()), paste, "", collapse = "\n")
    modules <- reticulate::py_run_string({}, local = TRUE)
    modules$tarvick_project_modules({}, as.list(unname(sources)))
  }}
  if (isNamespaceLoaded("reticulate")) start_python() else setHook(packageEvent("reticulate", "onLoad"), start_python)
  invisible()
}})
)R",
                     python, user_site, kProjectModules, root);
}

TEST(QuartoYaml, ScalarsArePlainOnlyWhenYamlReadsThemBackUnchanged) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"/home/user/my project/data", "/home/user/my project/data"},
      {"_a:b", "_a:b"},
      {"Trueish", "Trueish"},
      {"a#b", "a#b"},
      {"caf\u00e9", "caf\u00e9"},
      {"a: b", "\"a: b\""},
      {"a:", "\"a:\""},
      {"1abc", "\"1abc\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"a #b", "\"a #b\""},
      {"True", "\"True\""},
      {"NULL", "\"NULL\""},
      {"false", "\"false\""},
      {"", "\"\""},
      {"-dash", "\"-dash\""},
      {"a\"b\\c\td", "\"a\\\"b\\\\c\\td\""},
      {std::string("a\x01") + "b", "\"a\\u0001b\""},
      {"a\u0085b", "\"a\\Nb\""},
      {"a\u2028b\u2029c", "\"a\\Lb\\Pc\""},
      {"a\u007fb\u009fc", "\"a\\x7Fb\\x9Fc\""},
      {"a\ufeffb\uffffc", "\"a\\uFEFFb\\uFFFFc\""},
      {"a\u00a0", "\"a\u00a0\""},
      {"a:\u3000b", "\"a:\u3000b\""},
      // knitr runs inline R code wherever it meets it, the YAML header too.
      {"/p/`r f()`", "\"/p/\\u0060r f()\\u0060\""},
      {"a`b", "\"a\\u0060b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml_scalar(c.text), c.written) << c.text;
  EXPECT_EQ(yaml_list("  packages", {}), "  packages: []\n");
  EXPECT_EQ(yaml_list("  packages", {"DBI", "my pkg: 1"}), "  packages:\n    - DBI\n    - \"my pkg: 1\"\n");
}

TEST(QuartoDocument, LocalHeaderListsPackagesAndGuardsCellOptionLines) {
  Document document = new_document("/home/user/my project", std::nullopt);
  const Cell cells[] = {{"r", "#| echo: false\nx", CellFate::Finished},
                        {"python", "  # |x", CellFate::Finished},
                        {"sql", "-- | y", CellFate::Finished},
                        {"sql", "#| not an option", CellFate::Finished},
                        {"r", "x <- '#|'", CellFate::Finished},
                        {"r", "#| echo: false\nz", CellFate::Stopped}};
  std::string text = render_header(document);
  for (const Cell& cell : cells) text += render_cell(cell);
  EXPECT_EQ(text,
            "---\n# Generated by Tarvick. Do not edit.\ntitle: Tarvick code cells\nknitr:\n  opts_knit:\n    root.dir: "
            "/home/user/my project\nir:\n  isolated: true\n  packages: []\n  python-packages: []\n---\n\n"
            "```{r, error = FALSE}\n#| label: tarvick-setup\n#| include: false\n" +
                kLocalGuards + "knitr::opts_knit$set(root.dir = \"/home/user/my project\")\n" + kNoPython +
                "```\n\n"
                "```{r}\n\n#| echo: false\nx\n```\n\n"
                "```{python}\n\n  # |x\n```\n\n"
                "```{sql}\n--| connection: tarvick_sql\n\n-- | y\n```\n\n"
                "```{sql}\n--| connection: tarvick_sql\n#| not an option\n```\n\n"
                "```{r}\nx <- '#|'\n```\n\n"
                "```{r}\n#| eval: false\n\n#| echo: false\nz\n```\n\n");
  Document listed = new_document("1dir", std::nullopt);
  listed.r_packages = {"DBI"};
  listed.python_packages = {"numpy", "pandas"};
  EXPECT_EQ(render_header(listed),
            "---\n# Generated by Tarvick. Do not edit.\ntitle: Tarvick code cells\nknitr:\n  opts_knit:\n    root.dir: "
            "\"1dir\"\nir:\n  isolated: true\n  packages:\n    - DBI\n  python-packages:\n    - numpy\n    - pandas\n"
            "---\n\n```{r, error = FALSE}\n#| label: tarvick-setup\n#| include: false\n" +
                kLocalGuards + "knitr::opts_knit$set(root.dir = \"1dir\")\n" + kNoPython + "```\n\n");
  // The root directory as an R string, whatever it holds.
  Document odd = new_document("/p/a \"b\"\\c\td\u00e9", std::nullopt);
  EXPECT_NE(render_header(odd).find("knitr::opts_knit$set(root.dir = \"/p/a \\\"b\\\"\\\\c\\td\u00e9\")\n"),
            std::string::npos)
      << render_header(odd);
}

// Each fate in each language: a cell that did not end by itself, or never
// ran, is not evaluated; one that failed lets the render go on past its
// error; a SQL chunk names the connection the set-up chunk opens.
TEST(QuartoDocument, ChunkOptionsFollowTheCellsFate) {
  struct Case {
    std::string language;
    CellFate fate;
    std::string block;
  };
  const Case cases[] = {
      {"r", CellFate::Finished, "```{r}\nx\n```\n\n"},
      {"r", CellFate::Failed, "```{r}\n#| error: true\nx\n```\n\n"},
      {"r", CellFate::Stopped, "```{r}\n#| eval: false\nx\n```\n\n"},
      {"r", CellFate::Open, "```{r}\n#| eval: false\nx\n```\n\n"},
      {"python", CellFate::Finished, "```{python}\nx\n```\n\n"},
      {"python", CellFate::Failed, "```{python}\n#| error: true\nx\n```\n\n"},
      {"python", CellFate::Stopped, "```{python}\n#| eval: false\nx\n```\n\n"},
      {"sql", CellFate::Finished, "```{sql}\n--| connection: tarvick_sql\nx\n```\n\n"},
      {"sql", CellFate::Failed, "```{sql}\n--| error: true\n--| connection: tarvick_sql\nx\n```\n\n"},
      {"sql", CellFate::Open, "```{sql}\n--| eval: false\n--| connection: tarvick_sql\nx\n```\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_cell(Cell{c.language, "x", c.fate}), c.block) << c.language << " " << static_cast<int>(c.fate);
  }
  // The set-up chunk opens the SQL chunks' connection with the first SQL
  // cell.
  Document document = new_document("/p", std::nullopt);
  const std::string without = render_header(document);
  const std::string end = "```\n\n";
  ASSERT_TRUE(without.ends_with("knitr::opts_knit$set(root.dir = \"/p\")\n" + kNoPython + end));
  const std::string before = without.substr(0, without.size() - end.size());
  document.sql_setup = true;
  const std::string with = render_header(document);
  ASSERT_TRUE(with.starts_with(before));
  EXPECT_EQ(with.substr(before.size()),
            "tarvick_duckdb <- DBI::dbConnect(duckdb::duckdb(environment_scan = TRUE))\n"
            "tarvick_sql <- tarvick_duckdb\nsql_connection <- function() tarvick_sql\n"
            "tarvick_sql_connection <- function(connection) {\n"
            "  tarvick_sql <<- if (is.null(connection)) tarvick_duckdb else connection\n  invisible(tarvick_sql)\n}\n"
            "local({\n"
            "  sql_engine <- knitr::knit_engines$get(\"sql\")\n"
            "  knitr::knit_engines$set(sql = function(options) {\n"
            "    env <- knitr::knit_global()\n"
            "    connection <- get(options$connection, envir = env)\n"
            "    if (identical(connection, tarvick_duckdb)) {\n"
            "      tables <- DBI::dbGetQuery(connection, \"SELECT table_name FROM information_schema.tables\")\n"
            "      free <- function(name) is.data.frame(get(name, envir = env)) && !tolower(name) %in% "
            "tolower(tables$table_name)\n"
            "      registered <- character()\n"
            "      on.exit(for (name in registered) duckdb::duckdb_unregister(connection, name), add = TRUE)\n"
            "      for (name in Filter(free, ls(env))) {\n"
            "        made <- try(duckdb::duckdb_register(connection, name, get(name, envir = env)), silent = TRUE)\n"
            "        if (!inherits(made, \"try-error\")) registered <- c(registered, name)\n"
            "      }\n"
            "    }\n"
            "    sql_engine(options)\n"
            "  })\n"
            "})\n" + end);
  // A session on a target renders nothing, so it sets up nothing to run.
  Document remote = new_document("/p", parse_json(R"({"compute":{"kind":"docker"}})"));
  remote.python_interpreter = "/usr/bin/python3";
  remote.sql_setup = true;
  remote.python_cells = true;
  for (std::string_view unset : {"RETICULATE_PYTHON", "duckdb", "reticulate", "root.dir"}) {
    EXPECT_EQ(render_header(remote).find(unset), std::string::npos) << unset;
  }
}

/// The set-up chunk's lines for an interpreter `python` (as an R string)
/// that the server could not vouch for: named, and started as a vouched one
/// only where the reader turned the one line on, else no Python starts.
std::string unvouched(std::string_view python, std::string_view root, bool outside = false) {
  std::string start = python_start(python, root, outside) + "library(reticulate)\n";
  std::string shown = kNoPython.substr(kNoPython.find('\n') + 1);
  auto indent = [](std::string text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at) + 1;
      out += "  " + text.substr(at, end - at);
      at = end;
    }
    return out;
  };
  return fmt::format(
      "# The session's Python ran in {}, which this host cannot vouch for: it, or what it loads when it starts, lies "
      "where a cell of this session or an earlier one could have written (the project, a temporary directory), or "
      "it is not a compiled Python program. The Python chunks are shown, not run, and no Python starts here. Once "
      "you have checked it, set the next line to TRUE to run them in it.\n"
      "tarvick_run_python <- FALSE\nif (isTRUE(tarvick_run_python)) {{\n{}}} else {{\n{}}}\nrm(tarvick_run_python)\n",
      python, indent(start), indent(shown));
}

// The Python chunks run in the interpreter the session recorded, or else in
// the one the server found, started away from the project directory
// whenever reticulate loads (R cells may load it); with neither, no Python
// starts and the Python chunks are shown, not run. The reader is told when
// none was recorded for the Python cells, and reticulate is attached for
// `py$` once Python ran.
TEST(QuartoDocument, ThePythonSetUpNamesAVouchedInterpreterOrLetsNoneStart) {
  const std::string found_comment =
      "# No Python interpreter was recorded for this session: the Python chunks run in one the server found on its "
      "PATH, outside everything the session's cells could write.\n";
  const std::string root = R"("/p q/\"r\"")";
  struct Case {
    std::optional<std::string> recorded;
    std::optional<std::string> found;
    bool python_cells;
    std::string lines;
    bool user_site_outside = false;
    bool vouched = true;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, kNoPython},
      {std::nullopt, std::nullopt, true, kNoPython},
      {std::nullopt, std::nullopt, true, kNoPython, true},
      // Python reads the user's site-packages only where no cell could
      // have written them.
      {"/opt/py env/bin/python3", std::nullopt, true,
       python_start(R"("/opt/py env/bin/python3")", root, true) + "library(reticulate)\n", true},
      {std::nullopt, "/usr/bin/python3", false, python_start(R"("/usr/bin/python3")", root)},
      {std::nullopt, "/usr/bin/python3", true,
       found_comment + python_start(R"("/usr/bin/python3")", root) + "library(reticulate)\n"},
      {"/opt/py env/bin/python3", "/usr/bin/python3", true,
       python_start(R"("/opt/py env/bin/python3")", root) + "library(reticulate)\n"},
      // R cells started it.
      {"/opt/py env/bin/python3", std::nullopt, false,
       python_start(R"("/opt/py env/bin/python3")", root) + "library(reticulate)\n"},
      // One the server could not vouch for is named, and runs only once the
      // reader turns it on, in place of the one found; a path that would end
      // the comment's line stays on it.
      {"/p q/.venv/bin/python", "/usr/bin/python3", true, unvouched(R"("/p q/.venv/bin/python")", root), false, false},
      {"/p q/.venv/bin/python", std::nullopt, false, unvouched(R"("/p q/.venv/bin/python")", root, true), true, false},
      {"/t/x\nunlink('.')\n/python3", std::nullopt, true, unvouched(R"("/t/x\nunlink('.')\n/python3")", root), false,
       false},
  };
  for (const Case& c : cases) {
    Document document = new_document("/p q/\"r\"", std::nullopt);
    document.python_interpreter = c.recorded;
    document.found_python = c.found;
    document.python_cells = c.python_cells;
    document.python_user_site_outside = c.user_site_outside;
    document.python_interpreter_vouched = c.vouched;
    const std::string header = render_header(document);
    const std::string root_line = "knitr::opts_knit$set(root.dir = \"/p q/\\\"r\\\"\")\n";
    const std::size_t at = header.find(root_line);
    ASSERT_NE(at, std::string::npos) << header;
    EXPECT_EQ(header.substr(at + root_line.size()), c.lines + "```\n\n")
        << c.recorded.value_or("-") << " " << c.found.value_or("-") << " " << c.python_cells << " "
        << c.user_site_outside;
  }
}

// A Python cell that read standard input gets the recorded answers again
// through a hidden chunk before it; a cell of another language that was
// answered cannot get them, so it is not evaluated; a cell that did not end
// by itself is not evaluated, answers or not.
TEST(QuartoDocument, RecordedStdinAnswersAreReplayedOrTheCellIsNotRun) {
  struct Case {
    std::string language;
    CellFate fate;
    std::string answers;
    std::string block;
  };
  const std::string replay =
      "```{python}\n#| include: false\n"
      "__import__(\"sys\").stdin = __import__(\"io\").StringIO(\"Ada\\n\\\"x\\\"\")\n```\n\n";
  const Case cases[] = {
      {"python", CellFate::Finished, "Ada\n\"x\"", replay + "```{python}\nx\n```\n\n"},
      {"python", CellFate::Failed, "Ada\n\"x\"", replay + "```{python}\n#| error: true\nx\n```\n\n"},
      {"python", CellFate::Stopped, "Ada\n\"x\"", "```{python}\n#| eval: false\nx\n```\n\n"},
      {"python", CellFate::Open, "Ada\n\"x\"", "```{python}\n#| eval: false\nx\n```\n\n"},
      {"python", CellFate::Finished, "", "```{python}\nx\n```\n\n"},
      {"r", CellFate::Finished, "Ada\n", "```{r}\n#| eval: false\nx\n```\n\n"},
      {"r", CellFate::Failed, "Ada\n", "```{r}\n#| eval: false\nx\n```\n\n"},
      {"r", CellFate::Finished, "", "```{r}\nx\n```\n\n"},
  };
  for (const Case& c : cases) {
    const Cell cell{c.language, "x", c.fate, c.answers};
    EXPECT_EQ(render_cell(cell), c.block) << c.language << " " << static_cast<int>(c.fate);
    // The opening alone, as a reply renders it again, makes the same block.
    const std::string opening = render_cell_opening(cell_shape(cell), c.fate, c.answers);
    EXPECT_EQ(opening + "x\n```\n\n", c.block) << c.language << " " << static_cast<int>(c.fate);
  }
}

// A cell's options change without its code: the block rendered for one fate,
// its opening replaced by the opening for another, is the block for that
// other fate, whatever fences and option-like lines the code needs.
TEST(QuartoDocument, AnOpeningRenderedForAnotherFateMakesThatFatesBlock) {
  const CellFate fates[] = {CellFate::Open, CellFate::Finished, CellFate::Failed, CellFate::Stopped};
  const Cell cells[] = {{"r", "x", CellFate::Open},
                        {"python", "print('```')\n", CellFate::Open},
                        {"sql", "-- | y", CellFate::Open},
                        {"r", "#| echo: false\n````\nz", CellFate::Open},
                        {"r", "", CellFate::Open}};
  for (const Cell& cell : cells) {
    const CellShape shape = cell_shape(cell);
    for (CellFate from : fates) {
      const std::string block = render_cell({cell.language, cell.code, from});
      const std::string opening = render_cell_opening(shape, from);
      ASSERT_TRUE(block.starts_with(opening)) << block;
      for (CellFate to : fates) {
        EXPECT_EQ(render_cell_opening(shape, to) + block.substr(opening.size()),
                  render_cell({cell.language, cell.code, to}))
            << cell.code << " " << static_cast<int>(from) << " to " << static_cast<int>(to);
      }
    }
  }
}

TEST(QuartoDocument, ErrorsAreReadFromTheReplyAsEachLanguageShowsThem) {
  struct Case {
    std::string text;
    bool error;
  };
  const Case cases[] = {
      {"Error: boom\n", true},
      {"[1] 1\nError in f() : boom\n", true},
      {"Error in `f()`:\n! boom\n", true},
      {"Error: Catalog Error: Table with name t does not exist!\n", true},
      {"Traceback (most recent call last):\n  File \"<x>\", line 1\nValueError: boom\n", true},
      {"  File \"<x>\", line 1\n    1 +\n       ^\nSyntaxError: invalid syntax\n", true},
      {"pkg.errors.BadThingError: no\n", true},
      {"KeyError: 'a'\n", true},
      {"[1] 2\n", false},
      {"no Error: here\n", false},
      {"Errors: 0\n", false},
      {"valueError: lower case\n", false},
      {"ErrorMessage: fine\n", false},
      {"", false},
      {"\n[running; poll with an empty send]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shows_error(c.text), c.error) << c.text;
}

// Quarto reads `execute`; under rmarkdown and knitr the set-up chunk turns
// evaluation off for every later chunk, after it stopped the render under a
// knitr that reads none of the blocks' own options.
TEST(QuartoDocument, TargetHeaderNamesTheKindAndTurnsEvaluationOff) {
  struct Case {
    std::string target;
    std::string label;
    /// The target as the comment shows it.
    std::string shown;
  };
  const Case cases[] = {
      {R"({"compute":{"kind":"docker_sandbox"}})", "Docker Sandbox", R"({"compute":{"kind":"docker_sandbox"}})"},
      {R"({"compute":{"kind":"docker"},"image":"r:4"})", "Docker", R"({"compute":{"kind":"docker"},"image":"r:4"})"},
      {R"({"compute":{"kind":"ssh"}})", "SSH", R"({"compute":{"kind":"ssh"}})"},
      {R"({"compute":{"kind":1}})", "SSH", R"({"compute":{"kind":1}})"},
      {R"({"host":"h"})", "SSH", R"({"host":"h"})"},
      // knitr runs inline R code in a comment too; escaped, the JSON means
      // the same.
      {R"({"workspace":"/w/`r f()`","`r g()`":1})", "SSH",
       R"({"workspace":"/w/\u0060r f()\u0060","\u0060r g()\u0060":1})"},
  };
  for (const Case& c : cases) {
    Document document = new_document("/p", parse_json(c.target));
    document.sql_setup = true;  // no connection where nothing is evaluated
    Cell cell{"r", "1", CellFate::Finished};
    cell.runs_here = false;
    EXPECT_EQ(render_header(document) + render_cell(cell),
              "---\n# Generated by Tarvick. Do not edit.\ntitle: Tarvick code cells\nexecute:\n  eval: false\n---\n\n"
              "<!-- Cells ran on " +
                  c.label + " target " + c.shown +
                  ". Files and environments remain remote. Enable execution only in a deliberately prepared "
                  "environment. -->\n\n```{r, error = FALSE}\n#| label: tarvick-setup\n#| include: false\n" +
                  kKnitrGuard + "knitr::opts_chunk$set(eval = FALSE)\n```\n\n```{r}\n#| eval: false\n1\n```\n\n");
  }
}

// A cell of a session on a target ran there, on its files and with its
// rights: whatever became of it, its block is not evaluated where the
// document renders, and standard input answers are not replayed. A Python
// block is shown without reticulate, which knitr would load for it.
TEST(QuartoDocument, NoBlockOfASessionOnATargetIsEvaluated) {
  const CellFate fates[] = {CellFate::Open, CellFate::Finished, CellFate::Failed, CellFate::Stopped};
  for (const std::string language : {"r", "python", "sql"}) {
    const std::string options = language == "sql"      ? "--| eval: false\n--| connection: tarvick_sql\n"
                                : language == "python" ? "#| eval: false\n#| python.reticulate: false\n"
                                                       : "#| eval: false\n";
    for (CellFate fate : fates) {
      for (const std::string answers : {"", "Ada\n"}) {
        Cell cell{language, "x", fate, answers};
        cell.runs_here = false;
        const std::string block = "```{" + language + "}\n" + options + "x\n```\n\n";
        EXPECT_EQ(render_cell(cell), block) << language << " " << static_cast<int>(fate) << " " << answers;
        EXPECT_EQ(render_cell_opening(cell_shape(cell), fate, answers) + "x\n```\n\n", block);
      }
    }
  }
}

TEST(QuartoDocument, RequirementListsAndMerging) {
  auto requirements = parse_json(R"({"r":["dplyr","DBI"],"python":[],"duckdb":["x"],"bad":[1]})");
  EXPECT_EQ(requirement_list(requirements, "r"), (std::vector<std::string>{"dplyr", "DBI"}));
  EXPECT_EQ(requirement_list(requirements, "python"), std::vector<std::string>{});
  EXPECT_EQ(requirement_list(requirements, "absent"), std::vector<std::string>{});
  EXPECT_EQ(requirement_list(requirements, "bad"), std::nullopt);
  EXPECT_EQ(requirement_list(parse_json(R"({"r":"dplyr"})"), "r"), std::nullopt);
  std::vector<std::string> packages{"DBI"};
  merge_packages(packages, {"dplyr", "DBI", "dplyr"});
  EXPECT_EQ(packages, (std::vector<std::string>{"DBI", "dplyr"}));
}

class QuartoFile : public testing::RecorderTest {
 protected:
  std::string document() { return read_file(session_path() + "/transcript.qmd"); }
  static constexpr std::string_view kLocalHeaderStart = "---\n# Generated by Tarvick. Do not edit.\n";
};

TEST_F(QuartoFile, CellsAndPackagesArriveWithTheirCalls) {
  auto recorder = make_recorder(std::nullopt, true);
  call_send(*recorder);
  std::string first = document();
  EXPECT_TRUE(first.starts_with(kLocalHeaderStart));
  call_send(*recorder, R"({"timeout_ms":5})");  // a poll leaves the document alone
  EXPECT_EQ(document(), first);
  call_send(*recorder, R"({"requirements":{"r":["dplyr","DBI"],"python":[]}})");
  call_send(*recorder, R"j({"r":"library(dplyr)","requirements":{"r":7}})j");
  call_send(*recorder, R"({"python":"import x","requirements":{"python":["polars"]}})");
  std::string text = document();
  // Requested packages, then what the document's Python cells need.
  EXPECT_NE(text.find("  packages:\n    - dplyr\n    - DBI\n    - reticulate\n  python-packages:\n    - polars\n"
                      "    - numpy\n    - pandas\n---\n"),
            std::string::npos)
      << text;
  // No reply yet: neither cell has been seen to end, Python has not said
  // where it started, and the server found no interpreter.
  EXPECT_TRUE(text.ends_with("\")\n" + kNoPython +
                             "```\n\n```{r}\n#| eval: false\nlibrary(dplyr)\n```\n\n"
                             "```{python}\n#| eval: false\nimport x\n```\n\n"))
      << text;
  EXPECT_FALSE(std::filesystem::exists(session_path() + "/.transcript.qmd.tmp"));
}

// The interpreter the worker's Python started in goes into the event log and
// the set-up chunk, in place of the one the server found, with the cells
// after it kept; the same one again, or one before the session began,
// changes nothing.
TEST_F(QuartoFile, ThePythonInterpreterIsRecordedForTheSetUpChunk) {
  found_python_ = "/usr/local/bin/python3";
  auto recorder = make_recorder();
  recorder->record_python_started("/opt/early/python3", true);
  EXPECT_FALSE(std::filesystem::exists(session_path()));
  recorder->record_tool_result(call_send(*recorder, R"j({"python":"print(1)"})j"), text_result("1\n"));
  EXPECT_NE(document().find("# No Python interpreter was recorded for this session: the Python chunks run in one the "
                            "server found on its PATH, outside everything the session's cells could write.\n"
                            "Sys.setenv(RETICULATE_PYTHON = \"/usr/local/bin/python3\")\n"),
            std::string::npos)
      << document();
  recorder->record_python_started("/opt/py env/bin/python3", true);
  std::string text = document();
  EXPECT_NE(text.find("\")\nSys.setenv(RETICULATE_PYTHON = \"/opt/py env/bin/python3\")\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nlibrary(reticulate)\n```\n\n```{python}\nprint(1)\n```\n\n"), std::string::npos) << text;
  for (std::string_view gone : {"No Python interpreter was recorded", "/usr/local/bin/python3"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << text;
  }
  EXPECT_TRUE(text.ends_with("```{python}\nprint(1)\n```\n\n")) << text;
  EXPECT_EQ(text.find("/opt/early"), std::string::npos);
  std::size_t before = events().size();
  recorder->record_python_started("/opt/py env/bin/python3", true);
  EXPECT_EQ(document(), text);
  ASSERT_EQ(events().size(), before + 1);
  EXPECT_EQ(json::to_string(*events().back().find("python")), R"("/opt/py env/bin/python3")");
  EXPECT_EQ(json::to_string(*events().back().find("event")), R"("python_started")");
  // A restart may start another one: the document follows it.
  recorder->record_python_started("/usr/bin/python3", true);
  EXPECT_NE(document().find("Sys.setenv(RETICULATE_PYTHON = \"/usr/bin/python3\")"), std::string::npos);
  EXPECT_EQ(document().find("/opt/py env"), std::string::npos);
  EXPECT_EQ(notices_, std::vector<std::string>{});
}

// Whatever its replies say, no cell of a session on a target is evaluated
// where the document renders, and nothing of the target's settings reads as
// inline code. A restart is marked without a word of what a render keeps:
// none of the cells runs there.
TEST_F(QuartoFile, TheCellsOfASessionOnATargetStayUnevaluated) {
  auto recorder =
      make_recorder(std::nullopt, false, parse_json(R"({"compute":{"kind":"docker"},"workspace":"/w/`r 1`"})"));
  recorder->record_tool_result(call_send(*recorder, R"j({"r":"file.create('x')"})j"), text_result("[1] TRUE\n"));
  recorder->record_tool_result(call_send(*recorder, R"j({"r":"stop('e')"})j"), text_result("Error: e\n"));
  recorder->record_tool_result(call_send(*recorder, R"j({"python":"input()","timeout_ms":5})j"),
                               text_result("[waiting for stdin]"));
  recorder->record_tool_result(call_send(*recorder, R"({"stdin":"Ada\n"})"), text_result("Ada\n"));
  recorder->record_tool_result(call_send(*recorder, R"({"control":"restart"})"), text_result("[idle]"));
  recorder->record_tool_result(call_send(*recorder, R"j({"sql":"SELECT 1"})j"), text_result("1\n"));
  recorder->record_python_started("/usr/bin/python3", true);
  const std::string text = document();
  EXPECT_TRUE(
      text.ends_with("knitr::opts_chunk$set(eval = FALSE)\n```\n\n```{r}\n#| eval: false\nfile.create('x')\n```\n\n"
                     "```{r}\n#| eval: false\nstop('e')\n```\n\n"
                     "```{python}\n#| eval: false\n#| python.reticulate: false\ninput()\n```\n\n"
                     "_Call 5 restarted the worker here: in the session, the cells below ran without anything the "
                     "cells above had made._\n\n"
                     "```{sql}\n--| eval: false\n--| connection: tarvick_sql\nSELECT 1\n```\n\n"))
      << text;
  EXPECT_EQ(text.find("`r "), std::string::npos) << text;
  EXPECT_NE(text.find(R"("workspace":"/w/\u0060r 1\u0060")"), std::string::npos) << text;
}

// R reads no NUL in a string: an interpreter path holding one would stop the
// render at the set-up chunk, so the document does not take it.
TEST_F(QuartoFile, AnInterpreterHoldingANulIsNotTaken) {
  auto recorder = make_recorder();
  recorder->record_tool_result(call_send(*recorder, R"j({"python":"print(1)"})j"), text_result("1\n"));
  const std::string before = document();
  recorder->record_python_started(std::string("/usr/bin/python3\0x", 18), true);
  EXPECT_EQ(document(), before);
  recorder->record_python_started("/usr/bin/python3", true);
  EXPECT_NE(document().find("Sys.setenv(RETICULATE_PYTHON = \"/usr/bin/python3\")"), std::string::npos);
}

TEST_F(QuartoFile, AStaleTemporaryFileIsRemovedAndStopsTheDocumentAlone) {
  auto recorder = make_recorder();
  call_send(*recorder);
  std::string before = document();
  std::ofstream(session_path() + "/.transcript.qmd.tmp") << "stale";
  Call call = call_send(*recorder, R"({"r":"1"})");
  EXPECT_EQ(call.id(), 2u);
  recorder->record_tool_result(call, text_result("1"));
  EXPECT_EQ(notices_, (std::vector<std::string>{"tarvick: transcript projection transcript.qmd disabled: failed to "
                                                "create " +
                                                session_path() + "/.transcript.qmd.tmp: File exists (os error 17)\n"}));
  EXPECT_FALSE(std::filesystem::exists(session_path() + "/.transcript.qmd.tmp"));
  EXPECT_EQ(document(), before);
  EXPECT_EQ(events().size(), 4u);
  // The Markdown transcript goes on.
  EXPECT_NE(read_file(session_path() + "/transcript.md").find("## Result for call 2"), std::string::npos);
}

// A document another program cut short in place (an editor saving over it)
// no longer holds the cells where the recorder put them. The recorder says
// so once and starts a fresh document with the cells recorded from then on,
// and the Markdown transcript goes on. Met by a change that only adds a
// cell, and by one that settles a cell, keeping bytes of its block.
TEST_F(QuartoFile, ADocumentCutShortOutsideIsStartedAfresh) {
  for (bool settles : {false, true}) {
    SCOPED_TRACE(settles ? "a reply settles a cell" : "a call adds a cell");
    auto recorder = start_over();
    call_send(*recorder);
    const std::string header = document();
    recorder->record_tool_result(call_send(*recorder, R"({"r":"1"})"), text_result("[1] 1\n"));
    Call open = call_send(*recorder, R"({"r":"2"})");
    std::filesystem::resize_file(session_path() + "/transcript.qmd", 10);
    if (settles) {
      recorder->record_tool_result(open, text_result("[1] 2\n"));
      EXPECT_EQ(document(), header);
    }
    recorder->record_tool_result(call_send(*recorder, R"({"r":"3"})"), text_result("[1] 3\n"));
    EXPECT_EQ(notices_, std::vector<std::string>{"tarvick: " + session_path() +
                                                 "/transcript.qmd was shortened outside Tarvick; a fresh document "
                                                 "replaces it, with the cells recorded from now on\n"});
    EXPECT_EQ(document(), header + "```{r}\n3\n```\n\n");
    recorder->record_tool_result(call_send(*recorder, R"({"r":"4"})"), text_result("[1] 4\n"));
    EXPECT_EQ(document(), header + "```{r}\n3\n```\n\n```{r}\n4\n```\n\n");
    EXPECT_EQ(notices_.size(), 1u);
    std::string markdown = read_file(session_path() + "/transcript.md");
    EXPECT_NE(markdown.find("## Result for call 5"), std::string::npos) << markdown;
  }
}

// A projection's file that another program changed is started afresh with
// what is recorded from then on, and said once, on standard error and in
// the next reply; the other projection and the event log go on whole. The
// changes users make: a save that puts another file at the name (as editors
// and `sed -i` do, here with the same bytes), a link put there (never
// followed), the file moved away or deleted, or cut short in place.
TEST_F(QuartoFile, AFileChangedOutsideIsStartedAfreshAndTheOtherGoesOn) {
  namespace fs = std::filesystem;
  const std::string outside = project_ + "/outside";
  const std::string moved = project_ + "/moved";
  struct Change {
    const char* name;
    std::function<void(const std::string& path)> apply;
    const char* said;
  };
  const Change changes[] = {
      {"saved over",
       [](const std::string& path) {
         std::ofstream(path + ".new", std::ios::binary) << read_file(path);
         fs::rename(path + ".new", path);
       },
       "replaced outside Tarvick; a fresh {} takes its place"},
      {"a link put in its place",
       [&](const std::string& path) {
         fs::create_symlink(outside, path + ".link");
         fs::rename(path + ".link", path);
       },
       "replaced outside Tarvick; a fresh {} takes its place"},
      {"moved away", [&](const std::string& path) { fs::rename(path, moved); },
       "moved or deleted outside Tarvick; a fresh {} takes its place"},
      {"deleted", [](const std::string& path) { fs::remove(path); },
       "moved or deleted outside Tarvick; a fresh {} takes its place"},
      {"cut short", [](const std::string& path) { fs::resize_file(path, 10); },
       "shortened outside Tarvick; a fresh {} replaces it"},
  };
  struct Projection {
    const char* name;
    const char* fresh;
    const char* kept;
    /// Where the first text of the projection's first call begins, and
    /// the second's.
    const char* first;
    const char* second;
  };
  const Projection projections[] = {
      {"transcript.qmd", "document", "the cells", "```{r}\n1\n", "```{r}\n2\n"},
      {"transcript.md", "transcript", "what is", "## Session", "## Call 2: R"},
  };
  auto record_cells = [&](std::shared_ptr<TranscriptRecorder>& recorder, int from, int to) {
    for (int cell = from; cell <= to; ++cell) {
      recorder->record_tool_result(call_send(*recorder, fmt::format(R"({{"r":"{}"}})", cell)),
                                   text_result(fmt::format("[1] {}\n", cell)));
    }
  };
  const std::vector<std::string> names = {"transcript.qmd", "transcript.md", "internal/events.jsonl"};
  std::map<std::string, std::string> clean;
  {
    auto recorder = start_over();
    record_cells(recorder, 1, 3);
    for (const std::string& name : names) clean[name] = read_file(session_path() + "/" + name);
  }
  for (const Projection& projection : projections) {
    for (const Change& change : changes) {
      SCOPED_TRACE(fmt::format("{} {}", projection.name, change.name));
      auto recorder = start_over();
      fs::remove(moved);
      fs::remove(outside);
      std::ofstream{outside};
      record_cells(recorder, 1, 1);
      const std::string path = session_path() + "/" + projection.name;
      const std::string before = read_file(path);
      change.apply(path);
      record_cells(recorder, 2, 3);

      const std::string said =
          fmt::format("tarvick: {}/{} was {}, with {} recorded from now on", session_path(), projection.name,
                      fmt::format(fmt::runtime(change.said), projection.fresh), projection.kept);
      EXPECT_EQ(notices_, Strings{said + "\n"});
      EXPECT_EQ(recorder->take_reply_notice(), said);
      for (const std::string& name : names) {
        const std::string& whole = clean.at(name);
        if (name != projection.name) {
          EXPECT_EQ(read_file(session_path() + "/" + name), whole) << name;
          continue;
        }
        // The header, then what was recorded from the second call on.
        const std::string fresh =
            whole.substr(0, whole.find(projection.first)) + whole.substr(whole.find(projection.second));
        EXPECT_EQ(read_file(path), fresh);
        EXPECT_FALSE(fs::is_symlink(path));
      }
      EXPECT_EQ(read_file(outside), "");
      if (fs::exists(moved)) EXPECT_EQ(read_file(moved), before);
      record_cells(recorder, 4, 4);
      EXPECT_EQ(notices_.size(), 1u);
      EXPECT_EQ(recorder->take_reply_notice(), std::nullopt);
      EXPECT_FALSE(fs::exists(session_path() + "/.transcript.md.tmp"));
    }
  }
}

// A document deleted while a change is written to it, after the change
// looked for an outside change, is started afresh at the next change, like
// one deleted a moment sooner: nothing stops, and it is told once.
TEST_F(QuartoFile, ADocumentDeletedWhileAChangeIsWrittenIsStartedAfreshNext) {
  auto recorder = make_recorder();
  const std::string path = session_path() + "/transcript.qmd";
  recorder->record_tool_result(call_send(*recorder, R"({"r":"1"})"), text_result("[1] 1\n"));
  // The change keeps the shown document under a name of its own before it
  // renames the new one into place: the deletion comes just before that.
  files_->before_creating("transcript.qmd.previous", 1, [&](int) { std::filesystem::remove(path); });
  recorder->record_tool_result(call_send(*recorder, R"({"r":"2"})"), text_result("[1] 2\n"));
  ASSERT_FALSE(files_->planting_pending()) << "the change did not keep the shown document under a name";
  recorder->record_tool_result(call_send(*recorder, R"({"r":"3"})"), text_result("[1] 3\n"));

  const std::string said = fmt::format(
      "tarvick: {} was moved or deleted outside Tarvick; a fresh document takes its place, with the cells "
      "recorded from now on",
      path);
  EXPECT_EQ(notices_, Strings{said + "\n"});
  EXPECT_EQ(recorder->take_reply_notice(), said);
  const std::string fresh = read_file(path);
  EXPECT_TRUE(fresh.starts_with(kLocalHeaderStart)) << fresh;
  EXPECT_NE(fresh.find("```{r}\n3\n```"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("```{r}\n1\n```"), std::string::npos) << fresh;
  recorder->record_tool_result(call_send(*recorder, R"({"r":"4"})"), text_result("[1] 4\n"));
  EXPECT_NE(read_file(path).find("```{r}\n4\n```"), std::string::npos);
  const std::string markdown = read_file(session_path() + "/transcript.md");
  for (const char* code : {"```r\n1\n```", "```r\n2\n```", "```r\n3\n```", "```r\n4\n```"}) {
    EXPECT_NE(markdown.find(code), std::string::npos) << code;
  }
}

// A file that another program keeps replacing is told once until a reply
// carries the line, however many events of one call meet it (a cell's many
// plots): neither the reply nor standard error is flooded. Replaced again
// after the reply, it is told again.
TEST_F(QuartoFile, AFileReplacedAgainAndAgainIsToldOnceUntilTheReply) {
  auto recorder = make_recorder();
  const std::string path = session_path() + "/transcript.md";
  auto replace = [&] {
    std::filesystem::remove(path);
    std::ofstream{path};
  };
  Call call = call_send(*recorder, R"({"r":"1"})");
  for (int plot = 0; plot < 5; ++plot) {
    replace();
    ASSERT_TRUE(recorder->record_artifact(call.id(), "x", "image/png"));
  }
  const std::string said = "tarvick: " + path +
                           " was replaced outside Tarvick; a fresh transcript takes its place, with what is recorded "
                           "from now on";
  EXPECT_EQ(notices_, Strings{said + "\n"});
  EXPECT_EQ(recorder->take_reply_notice(), said);
  replace();
  recorder->record_tool_result(call, text_result("[1] 1\n"));
  EXPECT_EQ(notices_, (Strings{said + "\n", said + "\n"}));
  EXPECT_EQ(recorder->take_reply_notice(), said);
  EXPECT_NE(read_file(path).find("## Result for call 1"), std::string::npos);
}

// A projection that cannot be started afresh (a directory holds its name)
// stops alone, said once, and leaves no temporary file; the other projection
// and the event log hold every later cell.
TEST_F(QuartoFile, AProjectionThatCannotBeStartedAfreshStopsAloneAndTheOtherGoesOn) {
  struct Case {
    const char* name;
    const char* other;
    /// What the notices say, {0} being the session directory.
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"transcript.md",
       "transcript.qmd",
       {"tarvick: transcript projection transcript.md disabled: failed to replace {0}/transcript.md from "
        "{0}/.transcript.md.tmp: Is a directory (os error 21)"}},
      {"transcript.qmd",
       "transcript.md",
       {"tarvick: {0}/transcript.qmd was replaced outside Tarvick; a fresh document takes its place, with the cells "
        "recorded from now on",
        "tarvick: transcript projection transcript.qmd disabled: failed to replace {0}/transcript.qmd from "
        "{0}/.transcript.qmd.tmp: Is a directory (os error 21)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = start_over();
    recorder->record_tool_result(call_send(*recorder, R"({"r":"1"})"), text_result("[1] 1\n"));
    const std::string path = session_path() + "/" + c.name;
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    for (const char* cell : {"2", "3"}) {
      recorder->record_tool_result(call_send(*recorder, fmt::format(R"({{"r":"{}"}})", cell)), text_result("ok\n"));
    }
    Strings said;
    std::string reply;
    for (const std::string& line : c.said) {
      said.push_back(fmt::format(fmt::runtime(line), session_path()) + "\n");
      reply += said.back();
    }
    reply.pop_back();
    EXPECT_EQ(notices_, said);
    EXPECT_EQ(recorder->take_reply_notice(), reply);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_FALSE(std::filesystem::exists(session_path() + "/.transcript.md.tmp"));
    EXPECT_FALSE(std::filesystem::exists(session_path() + "/.transcript.qmd.tmp"));
    const std::string other = read_file(session_path() + "/" + c.other);
    for (const char* cell : {"1", "2", "3"}) {
      EXPECT_NE(other.find(fmt::format("```{}\n{}\n```", std::string(c.other) == "transcript.md" ? "r" : "{r}", cell)),
                std::string::npos)
          << other;
    }
    EXPECT_EQ(events().size(), 7u);
    EXPECT_EQ(recorder->take_reply_notice(), std::nullopt);
  }
}

TEST_F(QuartoFile, WriteAndRenameFailuresLeaveNoTemporaryFile) {
  struct Case {
    const char* operation;
    int nth;
    std::string message;
  };
  const Case cases[] = {
      {"write_all", 3, "failed to write {0}/.transcript.qmd.tmp: No space left on device (os error 28)"},
      {"rename_at", 1,
       "failed to replace {0}/transcript.qmd from {0}/.transcript.qmd.tmp: No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    auto recorder = start_over();
    call_send(*recorder);
    // The event line and the Markdown section go first.
    files_->fail(c.operation, ENOSPC, c.nth);
    call_send(*recorder, R"({"r":"1"})");
    EXPECT_EQ(notices_, (std::vector<std::string>{"tarvick: transcript projection transcript.qmd disabled: " +
                                                  fmt::format(fmt::runtime(c.message), session_path()) + "\n"}));
    EXPECT_FALSE(std::filesystem::exists(session_path() + "/.transcript.qmd.tmp"));
    EXPECT_TRUE(document().starts_with(kLocalHeaderStart));
  }
}

// A cell costs the writes of its own block, and a reply those of the blocks
// it changes, however large the document already is: the document is not
// rewritten for every cell.
TEST_F(QuartoFile, ACellWritesItsOwnBlockNotTheWholeDocument) {
  auto recorder = make_recorder(std::nullopt, true);
  call_send(*recorder);
  const std::string big(1 << 20, 'x');
  recorder->record_tool_result(call_send(*recorder, fmt::format(R"({{"r":"{}"}})", big)), text_result("[1] 1\n"));
  files_->bytes_written = 0;
  Call small = call_send(*recorder, R"({"r":"y"})");
  EXPECT_LT(files_->bytes_written, 4096u);
  files_->bytes_written = 0;
  recorder->record_tool_result(small, text_result("Error: y\n"));
  EXPECT_LT(files_->bytes_written, 4096u);
  const std::string cells = "```{r}\n" + big + "\n```\n\n```{r}\n#| error: true\ny\n```\n\n";
  std::string text = document();
  EXPECT_TRUE(text.starts_with(kLocalHeaderStart));
  EXPECT_NE(text.find("  packages: []\n  python-packages: []\n---\n\n```{r, error = FALSE}\n#| label: tarvick-setup\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(kNoPython + "```\n\n" + cells));
  // New packages rewrite the header, with every cell after it; packages
  // already listed do not.
  call_send(*recorder, R"({"r":"2","requirements":{"r":["dplyr"],"python":[]}})");
  text = document();
  EXPECT_NE(text.find("  packages:\n    - dplyr\n  python-packages: []\n---\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(cells + "```{r}\n#| eval: false\n2\n```\n\n"));
  files_->bytes_written = 0;
  call_send(*recorder, R"({"r":"3","requirements":{"r":["dplyr"],"python":[]}})");
  EXPECT_LT(files_->bytes_written, 4096u);
  EXPECT_EQ(document(), text + "```{r}\n#| eval: false\n3\n```\n\n");
  // The first SQL cell brings the set-up chunk and the packages it needs;
  // the next one only its block.
  call_send(*recorder, R"({"sql":"select 1"})");
  text = document();
  EXPECT_NE(
      text.find("    - dplyr\n    - DBI\n    - duckdb\n  python-packages: []\n---\n\n```{r, error = FALSE}\n#| label: "
                "tarvick-setup\n"),
      std::string::npos);
  EXPECT_TRUE(text.ends_with("```{sql}\n--| eval: false\n--| connection: tarvick_sql\nselect 1\n```\n\n"));
  files_->bytes_written = 0;
  call_send(*recorder, R"({"sql":"select 2"})");
  EXPECT_LT(files_->bytes_written, 4096u);
  EXPECT_EQ(document(), text + "```{sql}\n--| eval: false\n--| connection: tarvick_sql\nselect 2\n```\n\n");
  EXPECT_FALSE(std::filesystem::exists(session_path() + "/.transcript.qmd.tmp"));
}

/// Bytes the allocator has handed out and not had back.
std::ptrdiff_t heap_in_use() {
  struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::ptrdiff_t>(info.uordblks + info.hblkhd);
}

// What went into the record does not stay in memory: after hundreds of
// cells the recorder holds nothing of their sources, not even of the cells
// whose options may still change (one left running, one whose reply has not
// come), and a reply that settles such a cell later still rewrites its
// block from the file.
TEST_F(QuartoFile, RecordedCellsLeaveNothingOfTheirSourceInMemory) {
  auto recorder = make_recorder(std::nullopt, true);
  // What a session makes once is made by its first cell and reply.
  recorder->record_tool_result(call_send(*recorder, R"({"r":"0"})"), text_result("[1] 0\n"));
  const std::string source(16 << 10, 'x');
  const std::ptrdiff_t before = heap_in_use();
  constexpr int cell_count = 400;
  for (int i = 0; i < cell_count; ++i) {
    Call call = call_send(*recorder, fmt::format(R"({{"r":"{}"}})", source));
    recorder->record_tool_result(call, text_result(i % 2 == 0 ? "[1] 1\n" : "Error: x\n"));
  }
  recorder->record_tool_result(call_send(*recorder, fmt::format(R"({{"python":"{}"}})", source)),
                               text_result("\n[running; poll with an empty send]"));
  call_send(*recorder, fmt::format(R"({{"sql":"{}"}})", source));
  const std::ptrdiff_t grown = heap_in_use() - before;
  // The sources alone are 6.5 MiB.
  EXPECT_LT(grown, 256 << 10);
  std::string text = document();
  std::size_t shown = 0;
  for (std::size_t at = text.find(source); at != std::string::npos; at = text.find(source, at + source.size())) ++shown;
  EXPECT_EQ(shown, cell_count + 2u);
  const std::string sql_block = "```{sql}\n--| eval: false\n--| connection: tarvick_sql\n" + source + "\n```\n\n";
  EXPECT_TRUE(text.ends_with("```{r}\n#| error: true\n" + source + "\n```\n\n```{python}\n#| eval: false\n" + source +
                             "\n```\n\n" + sql_block));
  // The poll that ends the running cell takes its option line away.
  recorder->record_tool_result(call_send(*recorder, R"({"timeout_ms":5})"), text_result("done\n"));
  const std::string open_python = "```{python}\n#| eval: false\n";
  text.replace(text.rfind(open_python), open_python.size(), "```{python}\n");
  EXPECT_EQ(document(), text);
}

// Wherever the process dies while a cell is added, `transcript.qmd` holds
// the document before the cell or after it, whole; and a recorder that
// survives a failed step turns the projections off and leaves no temporary
// file.
TEST_F(QuartoFile, ADeathAtAnyStepOfAddingACellLeavesAWholeDocument) {
  const std::string cell = "```{r}\n#| eval: false\nsecond\n```\n\n";
  bool completed = false;
  for (int step = 1; !completed; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LT(step, 30) << "adding a cell never completed";
    files_->heal();
    auto recorder = start_over();
    call_send(*recorder);
    call_send(*recorder, R"({"r":"first"})");
    const std::string before = document();
    ASSERT_TRUE(before.ends_with("```{r}\n#| eval: false\nfirst\n```\n\n"));
    files_->crash(step);
    call_send(*recorder, R"({"r":"second"})");
    const std::string after = document();
    completed = after == before + cell;
    if (!completed) EXPECT_EQ(after, before);
  }
  files_->heal();
  // Once the process lives on after a failure, nothing is left behind.
  for (const char* operation : {"link_at", "truncate", "write_all", "copy_range", "rename_at"}) {
    for (int nth = 1; nth <= 4; ++nth) {
      SCOPED_TRACE(fmt::format("{} {}", operation, nth));
      auto recorder = start_over();
      call_send(*recorder);
      call_send(*recorder, R"({"r":"first"})");
      const std::string before = document();
      files_->fail(operation, EIO, nth);
      call_send(*recorder, R"({"r":"second"})");
      files_->heal();
      const std::string after = document();
      EXPECT_TRUE(after == before || after == before + cell) << after;
      EXPECT_FALSE(std::filesystem::exists(session_path() + "/.transcript.qmd.tmp"));
      EXPECT_FALSE(std::filesystem::exists(session_path() + "/internal/transcript.qmd.previous"));
      // Later cells land whole, appended or rewritten.
      call_send(*recorder, R"({"r":"third"})");
      if (notices_.empty()) EXPECT_EQ(document(), before + cell + "```{r}\n#| eval: false\nthird\n```\n\n");
    }
  }
}

/// The document's changes run elsewhere, as the server runs them on its
/// pool: off the operation that records the call, each settled by the next
/// operation before it writes.
class QuartoFileElsewhere : public QuartoFile {
 protected:
  void TearDown() override { join_all(); }

  /// Runs each change on a thread of its own.
  void run_on_threads() {
    run_document_work_ = [this](std::function<void()> work) {
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(work));
    };
  }
  void join_all() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

  /// A session of cells, replies, packages and SQL; the three files it
  /// leaves once the recorder has ended.
  std::vector<std::string> record_session() {
    {
      auto recorder = start_over();
      call_send(*recorder);
      recorder->record_tool_result(call_send(*recorder, R"({"r":"1"})"), text_result("[1] 1\n"));
      Call running = call_send(*recorder, R"({"python":"import time"})");
      recorder->record_tool_result(running, text_result("\n[running; poll with an empty send]"));
      recorder->record_tool_result(call_send(*recorder, R"({"timeout_ms":5})"), text_result("Error: x\n"));
      call_send(*recorder, R"({"r":"2","requirements":{"r":["dplyr"],"python":[]}})");
      recorder->record_tool_result(call_send(*recorder, R"({"sql":"select 1"})"), text_result("1\n"));
    }
    join_all();
    std::vector<std::string> files;
    for (const char* name : {"/transcript.qmd", "/transcript.md", "/internal/events.jsonl"}) {
      files.push_back(read_file(session_path() + name));
    }
    return files;
  }

  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

TEST_F(QuartoFileElsewhere, TheFilesEndAsWhenEveryChangeRunsWithinItsOperation) {
  const std::vector<std::string> within = record_session();
  ASSERT_TRUE(within[0].ends_with("```{sql}\n--| connection: tarvick_sql\nselect 1\n```\n\n")) << within[0];
  run_on_threads();
  EXPECT_EQ(record_session(), within);
  EXPECT_TRUE(notices_.empty());
}

TEST_F(QuartoFileElsewhere, TheCallDoesNotWaitForTheChangeAndTheNextOperationDoes) {
  // Changes run at once until `hold`; then they wait for the test to run them.
  bool hold = false;
  std::vector<std::function<void()>> held;
  held.reserve(8);  // pushed to from another thread while one of them runs
  run_document_work_ = [&](std::function<void()> work) {
    if (hold) {
      held.push_back(std::move(work));
    } else {
      work();
    }
  };
  auto recorder = make_recorder();
  call_send(*recorder);
  const std::string before = document();
  ASSERT_TRUE(before.starts_with(kLocalHeaderStart));
  hold = true;
  Call call = call_send(*recorder, R"({"r":"1"})");
  ASSERT_EQ(held.size(), 1u);
  // The cell is recorded, its document change not made yet.
  EXPECT_EQ(document(), before);
  EXPECT_NE(read_file(session_path() + "/transcript.md").find("## Call 2: R"), std::string::npos);
  // The next operation waits for that change before it writes anything.
  std::thread result([&] { recorder->record_tool_result(call, text_result("[1] 1\n")); });
  held[0]();
  result.join();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(document(), before + "```{r}\n#| eval: false\n1\n```\n\n");
  held[1]();
  EXPECT_EQ(document(), before + "```{r}\n1\n```\n\n");
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(QuartoFileElsewhere, AFailedChangeIsToldByTheNextOperationOrWhenTheRecorderEnds) {
  run_on_threads();
  const std::string notice = "tarvick: transcript projection transcript.qmd disabled: failed to create " +
                             session_path() + "/.transcript.qmd.tmp: File exists (os error 17)\n";
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "the failed change is the last" : "an operation follows");
    {
      auto recorder = start_over();
      call_send(*recorder);
      recorder->record_tool_result(call_send(*recorder, R"({"r":"1"})"), text_result("[1] 1\n"));
      join_all();  // the reply's change is made
      const std::string before = document();
      std::ofstream(session_path() + "/.transcript.qmd.tmp") << "stale";
      call_send(*recorder, R"({"r":"2"})");
      // The change runs after the call was recorded: no notice yet.
      EXPECT_TRUE(notices_.empty());
      if (!last) {
        recorder->record_tool_result(call_send(*recorder, R"({"timeout_ms":5})"), text_result("[2] 2\n"));
        EXPECT_EQ(notices_, std::vector<std::string>{notice});
      }
      join_all();
      EXPECT_EQ(document(), before);
    }
    join_all();
    EXPECT_EQ(notices_, std::vector<std::string>{notice});
    EXPECT_FALSE(std::filesystem::exists(session_path() + "/.transcript.qmd.tmp"));
    // The Markdown transcript went on.
    EXPECT_EQ(read_file(session_path() + "/transcript.md").find("## Result for call 4") != std::string::npos, !last);
  }
}

/// One call of a session and the reply recorded for it: a tool result with
/// `text` (marked as an error when `is_error`), or a JSON-RPC error.
struct Exchange {
  std::string arguments;
  std::string text;
  bool is_error = false;
  bool rpc_error = false;
};

class QuartoFates : public QuartoFile {
 protected:
  static ToolOutcome outcome(const Exchange& exchange) {
    if (exchange.rpc_error) return McpError{-32603, exchange.text, std::nullopt};
    return ToolResult{parse_json(fmt::format(R"j({{"content":[{{"type":"text","text":{}}}],"isError":{}}})j",
                                             json::to_string(json::Value::string(exchange.text)),
                                             exchange.is_error ? "true" : "false"))};
  }
  /// The cells of the document, after the header and the set-up chunk.
  std::string cells() {
    std::string text = document();
    std::size_t at = text.find("\n---\n\n");
    if (at == std::string::npos) return text;
    text = text.substr(at + 6);
    if (text.starts_with("```{r, error = FALSE}\n#| label: tarvick-setup\n")) {
      text = text.substr(text.find("```\n\n") + 5);
    }
    return text;
  }
};

// What the replies say of each cell decides its options: the cases a
// session meets, as the server answers them.
TEST_F(QuartoFates, ChunkOptionsComeFromTheRecordedReplies) {
  const std::string replay_opening =
      "```{python}\n#| include: false\n__import__(\"sys\").stdin = __import__(\"io\").StringIO";
  const std::string running = "\n[running; poll with an empty send]";
  auto restarted = [](int call) {
    return fmt::format(
        "_Call {} restarted the worker here: in the session, the cells below ran without anything the cells above "
        "had made. Rendering this document does not restart, so the cells below see it all._\n\n",
        call);
  };
  const std::string ended = "[worker sideband read failed: worker sideband closed]\n[worker exited with status 3]\n"
                            "[worker stopped: in-memory state lost]\n[starting new worker]\n[idle]";
  struct Case {
    std::string name;
    std::vector<Exchange> exchanges;
    std::string cells;
  };
  const Case cases[] = {
      {"normal", {{R"j({"r":"cat(1)"})j", "1"}}, "```{r}\ncat(1)\n```\n\n"},
      {"errored", {{R"j({"r":"stop('boom')"})j", "Error: boom\n"}}, "```{r}\n#| error: true\nstop('boom')\n```\n\n"},
      {"python normal", {{R"j({"python":"print(1)"})j", "1\n"}}, "```{python}\nprint(1)\n```\n\n"},
      {"python errored",
       {{R"j({"python":"1/0"})j", "Traceback (most recent call last):\n  File \"<c>\", line 1\nZeroDivisionError: x\n"}},
       "```{python}\n#| error: true\n1/0\n```\n\n"},
      {"sql normal",
       {{R"j({"sql":"select 42"})j", "   42\n1  42\n"}},
       "```{sql}\n--| connection: tarvick_sql\nselect 42\n```\n\n"},
      {"sql errored",
       {{R"j({"sql":"select * from t"})j", "Error: Catalog Error: Table with name t does not exist!\n"}},
       "```{sql}\n--| error: true\n--| connection: tarvick_sql\nselect * from t\n```\n\n"},
      {"interrupted",
       {{R"j({"r":"repeat {}","timeout_ms":300})j", running}, {R"j({"control":"interrupt"})j", "\nInterrupted\n"}},
       "```{r}\n#| eval: false\nrepeat {}\n```\n\n"},
      {"stopped by a restart",
       {{R"j({"python":"while True: pass","timeout_ms":300})j", running},
        {R"j({"control":"restart","r":"1"})j", "[worker stopped: in-memory state lost]\n[starting new worker]\n[1] 1\n"}},
       "```{python}\n#| eval: false\nwhile True: pass\n```\n\n" + restarted(2) + "```{r}\n1\n```\n\n"},
      // The restart is marked where it happened: the cells after it ran
      // without what the cells before it made, which a render keeps.
      {"restarted between cells",
       {{R"j({"r":"a <- 1"})j", ""},
        {R"j({"control":"restart"})j", "[worker stopped: in-memory state lost]\n[starting new worker]\n[idle]"},
        {R"j({"r":"exists('a')"})j", "[1] FALSE\n"}},
       "```{r}\na <- 1\n```\n\n" + restarted(2) + "```{r}\nexists('a')\n```\n\n"},
      {"a restart refused unread marks nothing",
       {{R"j({"r":"a <- 1"})j", ""},
        {R"j({"control":"restart","later":1})j", "failed to deserialize parameters: unknown field `later`", true},
        {R"j({"r":"exists('a')"})j", "[1] TRUE\n"}},
       "```{r}\na <- 1\n```\n\n```{r}\nexists('a')\n```\n\n"},
      {"timed out, then completed by a poll",
       {{R"j({"r":"Sys.sleep(1); cat('late')","timeout_ms":100})j", running},
        {R"j({"timeout_ms":100})j", running},
        {R"j({"timeout_ms":5000})j", "late"}},
       "```{r}\nSys.sleep(1); cat('late')\n```\n\n"},
      {"timed out, then failed",
       {{R"j({"r":"Sys.sleep(1); stop('late')","timeout_ms":100})j", running}, {"{}", "Error: late\n"}},
       "```{r}\n#| error: true\nSys.sleep(1); stop('late')\n```\n\n"},
      {"timed out and never completed",
       {{R"j({"sql":"select 1","timeout_ms":100})j", running}},
       "```{sql}\n--| eval: false\n--| connection: tarvick_sql\nselect 1\n```\n\n"},
      {"waited for its worker, then a poll",
       {{R"j({"r":"1 + 1","timeout_ms":1})j", "[worker starting]"}, {"{}", "[1] 2\n"}},
       "```{r}\n1 + 1\n```\n\n"},
      // R reads an answer from the console, which a render has not got.
      {"waited for stdin, given it",
       {{R"j({"r":"readline()"})j", "[waiting for stdin]"}, {R"j({"stdin":"a\n"})j", "[1] \"a\"\n"}},
       "```{r}\n#| eval: false\nreadline()\n```\n\n"},
      {"python waited for stdin, given it twice, then polled",
       {{R"j({"python":"a = input(); b = input()"})j", "[waiting for stdin]"},
        {R"j({"stdin":"x\n"})j", "[waiting for stdin]"},
        {R"j({"stdin":"y\n","timeout_ms":5})j", running},
        {"{}", ""}},
       replay_opening + "(\"x\\ny\\n\")\n```\n\n```{python}\na = input(); b = input()\n```\n\n"},
      {"python given stdin with its code",
       {{R"j({"python":"a = input()","stdin":"z\n"})j", ""}},
       replay_opening + "(\"z\\n\")\n```\n\n```{python}\na = input()\n```\n\n"},
      {"python given stdin by a refused call, then by a poll",
       {{R"j({"python":"a = input()"})j", "[waiting for stdin]"},
        {R"j({"stdin":"lost\n","r":"1"})j", "[worker is already evaluating a cell; poll without a code field]", true},
        {R"j({"stdin":"kept\n"})j", ""}},
       replay_opening + "(\"kept\\n\")\n```\n\n```{python}\na = input()\n```\n\n```{r}\n#| eval: false\n1\n```\n\n"},
      {"python given stdin, then interrupted",
       {{R"j({"python":"a = input(); input()"})j", "[waiting for stdin]"},
        {R"j({"stdin":"x\n"})j", "[waiting for stdin]"},
        {R"j({"control":"interrupt"})j", "\nInterrupted\n"}},
       "```{python}\n#| eval: false\na = input(); input()\n```\n\n"},
      {"ended the process", {{R"j({"r":"quit(status = 3)"})j", ended, true}},
       "```{r}\n#| eval: false\nquit(status = 3)\n```\n\n"},
      {"python ended the process", {{R"j({"python":"import os; os._exit(5)"})j", ended, true}},
       "```{python}\n#| eval: false\nimport os; os._exit(5)\n```\n\n"},
      {"refused while another runs",
       {{R"j({"r":"Sys.sleep(2)","timeout_ms":100})j", running},
        {R"j({"r":"cat('no')"})j", "[worker is already evaluating a cell; poll without a code field]", true},
        {R"j({"requirements":{"r":["x"]}})j", "worker is already evaluating a cell; poll it before preparing requirements",
         true},
        {R"j({"r":"1","python":"1"})j", "only one of `r`, `python`, or `sql` may be supplied", true},
        {R"j({"timeout_ms":5000})j", ""}},
       "```{r}\nSys.sleep(2)\n```\n\n```{r}\n#| eval: false\ncat('no')\n```\n\n"},
      {"the header grows while a cell runs",
       {{R"j({"r":"Sys.sleep(2)","timeout_ms":100})j", running},
        {R"j({"sql":"select 1"})j", "[worker is already evaluating a cell; poll without a code field]", true},
        {R"j({"timeout_ms":5000})j", ""}},
       "```{r}\nSys.sleep(2)\n```\n\n```{sql}\n--| eval: false\n--| connection: tarvick_sql\nselect 1\n```\n\n"},
      {"code that needs a longer fence and starts as an option line, settled by a poll",
       {{R"j({"r":"#| x\ncat('```')","timeout_ms":100})j", running}, {"{}", "```"}},
       "````{r}\n\n#| x\ncat('```')\n````\n\n"},
      {"a JSON-RPC error", {{R"j({"r":"1"})j", "internal error", false, true}}, "```{r}\n#| eval: false\n1\n```\n\n"},
      {"a worker that dies while polled",
       {{R"j({"r":"Sys.sleep(2)","timeout_ms":100})j", running}, {"{}", "[worker terminated by signal 9]", true}},
       "```{r}\n#| eval: false\nSys.sleep(2)\n```\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = start_over();
    for (const Exchange& exchange : c.exchanges) {
      recorder->record_tool_result(call_send(*recorder, exchange.arguments), outcome(exchange));
    }
    EXPECT_EQ(cells(), c.cells);
    EXPECT_EQ(notices_, std::vector<std::string>{});
  }
}

// A cell its worker says stopped before its end runs, when the document
// renders, only what ran in the session: knitr and reticulate would run
// every statement after its error. The code is all shown; the rest is kept
// in a chunk that does not run, after a note. A stop no worker could name
// (outside the code, inside a character) runs none of the cell.
TEST_F(QuartoFates, ACellThatStoppedRunsOnlyWhatRan) {
  const std::string at_error =
      "_In the session, this cell stopped at the error above: the code below did not run there, and does not run "
      "here._\n\n";
  const std::string below =
      "_In the session, this cell stopped in the code below (at a syntax error, an interrupt, or an error whose "
      "statement could not be told exactly): the code below does not run here._\n\n";
  const std::string running = "\n[running; poll with an empty send]";
  struct Step {
    std::string arguments;
    std::string text;
    std::optional<CellStop> stop;
    bool is_error = false;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string cells;
  };
  const Case cases[] = {
      {"r on separate lines",
       {{R"j({"r":"x <- 1\nstop('boom')\nz <- 5\n"})j", "Error: boom\n", CellStop{20, true}}},
       "```{r}\n#| error: true\nx <- 1\nstop('boom')\n```\n\n" + at_error +
           "```{r}\n#| eval: false\n\nz <- 5\n```\n\n"},
      {"r on one line",
       {{R"j({"r":"stop('boom'); z <- 5"})j", "Error: boom\n", CellStop{13, true}}},
       "```{r}\n#| error: true\nstop('boom');\n```\n\n" + at_error + "```{r}\n#| eval: false\n\n z <- 5\n```\n\n"},
      {"python on separate lines",
       {{R"j({"python":"q = 1\nraise ValueError('bad')\nw = 2"})j", "Traceback (most recent call last):\n",
         CellStop{30, true}}},
       "```{python}\n#| error: true\nq = 1\nraise ValueError('bad')\n```\n\n" + at_error +
           "```{python}\n#| eval: false\n\nw = 2\n```\n\n"},
      {"python on one line",
       {{R"j({"python":"q = 1; raise ValueError('bad'); w = 2"})j", "ValueError: bad\n", CellStop{31, true}}},
       "```{python}\n#| error: true\nq = 1; raise ValueError('bad');\n```\n\n" + at_error +
           "```{python}\n#| eval: false\n\n w = 2\n```\n\n"},
      // An error in words the reply does not read as one (R in another
      // language) still lets the render go on past it.
      {"stopped at its last statement, comments after it",
       {{R"j({"r":"x <- 1\nstop('kaputt')\n  # done\n\n"})j", "Fehler: kaputt\n", CellStop{22, true}}},
       "```{r}\n#| error: true\nx <- 1\nstop('kaputt')\n  # done\n\n```\n\n"},
      {"a syntax error: only what came before it runs",
       {{R"j({"r":"a <- 1\nb <- )\nc <- 3"})j", "Error: unexpected ')' in \"b <- )\"\n", CellStop{7, false}}},
       "```{r}\na <- 1\n```\n\n" + below + "```{r}\n#| eval: false\n\nb <- )\nc <- 3\n```\n\n"},
      {"nothing ran",
       {{R"j({"python":"q = 1\nw = = 2"})j", "SyntaxError: invalid syntax\n", CellStop{0, false}}},
       below + "```{python}\n#| eval: false\n\nq = 1\nw = = 2\n```\n\n"},
      // R's own interrupt (the cell signalled itself) reads as no error; a
      // render must run neither the statement it stopped nor what follows.
      {"interrupted by itself",
       {{R"j({"r":"a <- 1\ntools::pskill(Sys.getpid(), 2L)\nz <- 5"})j", "\nInterrupted\n", CellStop{7, false}}},
       "```{r}\na <- 1\n```\n\n" + below +
           "```{r}\n#| eval: false\n\ntools::pskill(Sys.getpid(), 2L)\nz <- 5\n```\n\n"},
      // The rest's first line would read as a chunk option that turns
      // evaluation back on.
      {"the rest starts as an option line",
       {{R"j({"r":"stop('x')\n#| eval: true\nunlink('d')"})j", "Error: x\n", CellStop{10, true}}},
       "```{r}\n#| error: true\nstop('x')\n```\n\n" + at_error +
           "```{r}\n#| eval: false\n\n#| eval: true\nunlink('d')\n```\n\n"},
      {"a stop past the code's end",
       {{R"j({"r":"stop('x'); z <- 5"})j", "Error: x\n", CellStop{99, true}}},
       below + "```{r}\n#| eval: false\n\nstop('x'); z <- 5\n```\n\n"},
      {"a stop inside a character",
       {{R"j({"r":"x <- 'é'; stop('x')"})j", "Error: x\n", CellStop{7, true}}},
       below + "```{r}\n#| eval: false\n\nx <- 'é'; stop('x')\n```\n\n"},
      {"settled by a poll",
       {{R"j({"r":"Sys.sleep(1); stop('late'); z <- 5","timeout_ms":100})j", running},
        {"{}", "Error: late\n", CellStop{27, true}}},
       "```{r}\n#| error: true\nSys.sleep(1); stop('late');\n```\n\n" + at_error +
           "```{r}\n#| eval: false\n\n z <- 5\n```\n\n"},
      // A cell an interrupt call stopped does not run at all, whatever its
      // worker said.
      {"interrupted by a call",
       {{R"j({"r":"Sys.sleep(9); z <- 5","timeout_ms":100})j", running},
        {R"j({"control":"interrupt"})j", "\nInterrupted\n", CellStop{0, false}}},
       "```{r}\n#| eval: false\nSys.sleep(9); z <- 5\n```\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = start_over();
    std::optional<std::uint64_t> cell_call;
    for (const Step& step : c.steps) {
      Call call = call_send(*recorder, step.arguments);
      if (!cell_call) cell_call = call.id();
      if (step.stop) recorder->record_cell_stopped(*cell_call, step.stop->end, step.stop->failed);
      recorder->record_tool_result(call, outcome(Exchange{step.arguments, step.text, step.is_error}));
    }
    EXPECT_EQ(cells(), c.cells);
    EXPECT_EQ(notices_, std::vector<std::string>{});
  }
}

// An interrupt sent beside a send that still waits for its cell answers
// first; the cell's own reply, which comes after it, does not make the cell
// one that ended by itself.
TEST_F(QuartoFates, ACellInterruptedBeforeItsOwnReplyStaysUnevaluated) {
  auto recorder = make_recorder();
  Call cell = call_send(*recorder, R"j({"r":"repeat {}"})j");
  Call interrupt = call_send(*recorder, R"j({"control":"interrupt"})j", 2);
  recorder->record_tool_result(interrupt, outcome({"", "[interrupt sent]"}));
  recorder->record_tool_result(cell, outcome({"", "Interrupted\n"}));
  Call next = call_send(*recorder, R"j({"r":"2"})j", 3);
  recorder->record_tool_result(next, outcome({"", "[1] 2\n"}));
  EXPECT_EQ(cells(), "```{r}\n#| eval: false\nrepeat {}\n```\n\n```{r}\n2\n```\n\n");
}

// Wherever the process dies while a reply changes a cell's options, the
// document holds the cell before the change or after it, whole.
TEST_F(QuartoFates, ADeathAtAnyStepOfSettlingACellLeavesAWholeDocument) {
  const std::string before_cells = "```{r}\n1\n```\n\n```{r}\n#| eval: false\nstop('x')\n```\n\n";
  const std::string after_cells = "```{r}\n1\n```\n\n```{r}\n#| error: true\nstop('x')\n```\n\n";
  bool completed = false;
  for (int step = 1; !completed; ++step) {
    SCOPED_TRACE(step);
    ASSERT_LT(step, 30) << "settling a cell never completed";
    files_->heal();
    auto recorder = start_over();
    recorder->record_tool_result(call_send(*recorder, R"j({"r":"1"})j"), outcome({"", "[1] 1\n"}));
    Call failing = call_send(*recorder, R"j({"r":"stop('x')"})j");
    ASSERT_EQ(cells(), before_cells);
    files_->crash(step);
    recorder->record_tool_result(failing, outcome({"", "Error: x\n"}));
    completed = cells() == after_cells;
    if (!completed) EXPECT_EQ(cells(), before_cells);
  }
}

}  // namespace
}  // namespace tarvick::transcript::quarto
