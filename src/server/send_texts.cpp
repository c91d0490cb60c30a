// The texts a client reads about the `send` tool: its description and the
// description of each argument. Clients show them to models word for word,
// so they change only together with the tests that pin them.

#include "server/send_texts.hpp"

namespace tarvick::server::texts {

// The `extern` declarations in the included header give these constants external linkage; a
// namespace-scope `const` is otherwise internal to its source file, and the schema and tool code
// could not link to it. Adjacent literals are joined without a separator, so each line break must
// be written as `\n`, and a lone `"\n"` piece makes the blank line between paragraphs. The length
// is counted up to the first null character, so a text must not contain one. This text ends
// without a newline because `send_tool` appends `"\n\n"` and the target paragraph.
const std::string_view kBaseDescription =
    "Persistent R, Python, and SQL workbench for exact computation, file and data inspection, transformation, visualization, statistics, simulation, and modeling. State persists across calls. Choose the language best suited to each cell and reuse live state when switching: Python reads R globals through `r.name`, R reads Python globals through `py$name`, and managed DuckDB SQL can query R data frames by name. R accesses its SQL connection through `sql_connection()`; R or Python can select a user-owned connection with `tarvick_sql_connection(connection)`.\n"
    "\n"
    "Send one complete `r`, `python`, or `sql` cell per call. Code-bearing calls must be sequential; a control-only interrupt may overlap a pending `send`. Inspect intermediate results before submitting dependent cells. Cells are not transactional; changes made before an error may remain.\n"
    "\n"
    "Omit code to poll, supply stdin, control the session, or prepare requirements when available. If a response ends in `[running; poll with an empty send]`, call `send` again without code or stdin; do not resubmit the cell. Send `stdin` alone to answer an active prompt or debugger. Field descriptions specify preparation, control, and timeout ordering.\n"
    "\n"
    "Each result has at most 8 KiB of UTF-8 text, including notices; oversized output keeps its beginning and latest tail. Images have separate limits. Retained raw-log paths are relative to the Tarvick server recording workspace (the controller for remote targets). Full retained text requires filesystem access there through existing tools; Tarvick provides no read/search interface.";

// `r`
const std::string_view kR =
    "One complete R cell evaluated in persistent global state. Its final visible expression\n"
    "autoprints through R's normal console display; R also autoprints earlier visible top-level\n"
    "expressions. Leave the primary result last and print only when additional output is needed.\n"
    "When dynamic resolution is available, the built-in worker resolves missing plain CRAN\n"
    "package names on demand through `library()`, `require()`, `requireNamespace()`,\n"
    "`loadNamespace()`, `::`, or `:::`. Use packages directly; do not probe package availability\n"
    "or call `install.packages()`. Resolution makes a package available but attaches it only\n"
    "through the original `library()` or `require()` call. In a bare runtime, packages must\n"
    "already be installed and these operations keep their ordinary R behavior. R source is not\n"
    "scanned in advance. Read Python globals through `py$name`. With managed DuckDB active, R data\n"
    "frames are directly queryable by name from later SQL cells. `sql_connection()` returns the\n"
    "R-owned SQL connection for DBI or dplyr use. Select a user-owned DBI connection for later SQL\n"
    "cells with `tarvick_sql_connection(connection)` and restore managed DuckDB with\n"
    "`tarvick_sql_connection(NULL)`. Do not disconnect the managed DuckDB connection, and restore a\n"
    "selected connection before disconnecting it. Default-device plots return as PNG images. Keep\n"
    "all drawing operations for one plot in the same cell. Set persistent dimensions with\n"
    "`options(tarvick.plot.width = ..., tarvick.plot.height = ..., tarvick.plot.dpi = ...)`;\n"
    "width and height are in inches. Omit this field for polling or stdin-only calls.";

// `python`
const std::string_view kPython =
    "One complete Python cell evaluated in persistent `__main__` state. Its final visible expression\n"
    "autoprints through Python's normal display hook. Leave the primary result last and print only\n"
    "when additional output is needed. When dynamic resolution is available and an import is\n"
    "missing, the built-in managed worker resolves a PyPI distribution on demand, using a curated mapping for well-known\n"
    "import/distribution differences and otherwise assuming the distribution matches the top-level\n"
    "module. Python source is not scanned; resolution starts only when execution reaches the import.\n"
    "Use `requirements.python` when the distribution differs from the inferred name, exact registry\n"
    "metadata is needed, or the package should be prepared before the cell. A user-selected Python\n"
    "environment or bare runtime disables both automatic resolution and managed requirements;\n"
    "import packages already installed there directly. Read R globals and call R functions through\n"
    "`r.name`. Select a user-owned DB-API connection for later SQL cells with\n"
    "`tarvick_sql_connection(connection)` and restore managed DuckDB with\n"
    "`tarvick_sql_connection(None)`. Python data frames are not automatically visible to managed\n"
    "DuckDB SQL; bind them to an R name before querying them there. At cell end, including after a\n"
    "Python error, every open `matplotlib.pyplot` figure returns once as a PNG image and is closed.\n"
    "`show()` is optional. R plots called through `r` follow the R plot rules. Omit this field for\n"
    "polling or stdin-only calls.";

// `sql`
const std::string_view kSql =
    "One complete SQL cell evaluated through the active connection. The managed DuckDB backend is\n"
    "active by default and keeps a persistent catalog. A result with columns returns a bounded\n"
    "preview. With managed DuckDB, an unqualified relation name can query a data frame in R global\n"
    "state, and a DuckDB table or view with the same name takes precedence. A user-selected R\n"
    "connection receives cells through `DBI::dbSendQuery()`; a Python DB-API connection executes\n"
    "them through its connection or cursor protocol. The selected driver supplies its own SQL\n"
    "dialect and type mappings. Use DBI from an R cell for commands that require the statement\n"
    "interface. Managed DuckDB conveniences and extension requirements apply only to the managed\n"
    "backend. With the sandbox enabled, use `ATTACH 'path' AS name (READ_ONLY)` for existing DuckDB\n"
    "databases outside the sandbox's writable paths; the sandbox blocks DuckDB's\n"
    "default writable mode for those paths. Use `SHOW TABLES`, `DESCRIBE`, `SUMMARIZE`, and `EXPLAIN`\n"
    "for DuckDB discovery. DuckDB CLI dot commands are not supported. Omit this field for polling\n"
    "or stdin-only calls.";

// `control`
const std::string_view kControl =
    "Applies lifecycle control alone or before compatible same-call fields. `interrupt` requests\n"
    "SIGINT from the active host resolver or live worker and preserves in-memory state. After\n"
    "successful delivery, stdin is queued and `send` waits 100 milliseconds before observing the\n"
    "earlier evaluation or attempting an optional following cell; the cell is not run if the\n"
    "interrupted evaluation remains active. When `requirements` is available, restart resolves\n"
    "same-call requirements before replacement. It then discards R, Python, DuckDB, debugger,\n"
    "and unread-stdin state and sends same-call stdin and code only to the replacement.";

// `requirements`
const std::string_view kRequirements =
    "Additive R packages, Python packages, or DuckDB extensions to retain for later calls.\n"
    "Requirements alone perform standalone preparation. With one cell, they are preconditions of\n"
    "that cell. With `control = \"restart\"`, they are part of the restart transaction, with or\n"
    "without a cell. Requirements are not accepted with interrupt unless a cell follows.\n"
    "Preparation does not import, attach, or load dependencies. On a code-bearing call without\n"
    "control, preparation completes before same-call nonempty stdin is queued. Standalone\n"
    "preparation cannot queue nonempty stdin. With restart, failure leaves the current worker\n"
    "unchanged and sends neither stdin nor code. With interrupt and a following cell, signal\n"
    "delivery and stdin enqueue happen before requirements are validated or prepared and are not\n"
    "rolled back if that later work fails. Ordinary CRAN packages used by the built-in R worker need\n"
    "not be declared here; use `requirements.r` to stage packages ahead of evaluation or provide\n"
    "explicit `ir` references. In the built-in managed Python environment, missing imports normally\n"
    "resolve at runtime. Use `requirements.python` to stage a distribution before the cell, provide\n"
    "a version, extra, or marker, or correct automatic inference. Python source is not pre-scanned,\n"
    "and SQL does not trigger package discovery. A cell is not run if explicit preparation fails or\n"
    "further changes require restart. Resolution runs with server permissions and may download\n"
    "packages or extensions or execute installation or build code. Use only trusted requirements.";

// `stdin`
const std::string_view kStdin =
    "Input for an active read, prompt, or debugger. When responding to active input, omit R, Python,\n"
    "and SQL code and send stdin on its own. Its UTF-8 encoding is queued exactly; no newline is added.\n"
    "Line-oriented input therefore normally needs a trailing `\\n`. On a code-bearing call without\n"
    "control, available requirements are prepared before nonempty stdin is queued. Standalone\n"
    "preparation cannot queue nonempty stdin. After `interrupt`, nonempty stdin is queued before the\n"
    "100-millisecond grace and may be consumed while the earlier operation unwinds. After `restart`,\n"
    "same-call stdin is sent only to the replacement. When sent with a cell, nonempty text is queued\n"
    "before the code is run; an already waiting interactive read may consume it before the new cell\n"
    "begins. Empty text queues nothing. If output ends in `[waiting for stdin]`, send the requested\n"
    "input here. Unread text can satisfy later reads and is discarded by restart.";

// `timeout_ms`
const std::string_view kTimeoutMs =
    "Maximum time this call waits once a cell has been dispatched or the call has attached to an\n"
    "active evaluation, including one automatic worker replacement attempt. Reaching the timeout\n"
    "does not cancel evaluation, resolution, or startup. Inline control, interrupt grace, restart,\n"
    "and explicit requirement preparation happen before dispatch and may make the complete call take\n"
    "longer. This value does not limit standalone preparation. Automatic R and Python import\n"
    "resolution are part of the running evaluation and count toward this wait. On expiry, the call\n"
    "returns available output and a state marker, such as\n"
    "`[running; poll with an empty send]` or `[worker starting]`. If evaluation remains active, poll\n"
    "with an empty `send` call; do not resubmit the cell.";

// `requirements.duckdb`
const std::string_view kRequirementsDuckdb =
    "Additive DuckDB extension names for the managed DuckDB backend, for standalone preparation,\n"
    "preparation before a cell, or a restart transaction, for example `fts`, `spatial`, or `excel`.\n"
    "JSON and ICU are included in built-in defaults. Names must start with a lowercase ASCII\n"
    "letter and contain only lowercase ASCII letters, digits, and underscores. The host resolver\n"
    "uses DuckDB's own `INSTALL`, with DuckDB's default extension repository and\n"
    "native cache. Preparation does not load extension code; `LOAD` and automatic loading happen\n"
    "later inside the worker.";

// `requirements.r`
const std::string_view kRequirementsR =
    "Additive, single-line `ir` package references for standalone preparation, preparation before a\n"
    "cell, or a restart transaction, for example `data.table`, `sf`, or `yaml12`. Use this field\n"
    "to stage packages ahead of evaluation or supply an explicit supported remote `ir` reference.\n"
    "Automatic R discovery accepts only plain package names. An idle worker that implements R\n"
    "preparation can add requirements without losing live state. Local package sources are\n"
    "rejected because resolution runs with server permissions.";

// `requirements.python`
const std::string_view kRequirementsPython =
    "Additive, named PEP 508 registry requirements for standalone preparation, preparation before a\n"
    "cell, or a restart transaction, for example `polars>=1`, `scikit-learn`, or\n"
    "`matplotlib; python_version >= '3.10'`. Use explicit requirements when automatic import\n"
    "inference needs a different distribution, a version, an extra, or an environment marker, or\n"
    "when the distribution should be prepared before the cell. Automatic imports infer bare\n"
    "distribution names only. Paths, file URLs, editable requirements, direct references, local\n"
    "archives, and local projects are rejected. Preparation does not import the package. An idle\n"
    "server-managed worker may activate compatible additions without losing state. A nonempty\n"
    "user-selected `RETICULATE_PYTHON` disables automatic resolution and managed Python\n"
    "requirements.";

}  // namespace tarvick::server::texts
