#pragma once
/// Which interpreter the session record names for the Quarto document's
/// Python cells, which run there, on this host and outside any sandbox,
/// when the document renders: never one a cell could have placed or
/// changed. A cell can send the worker's report of the interpreter its
/// Python started in with any text, so the report is not believed where the
/// server knows better, and taken otherwise only as far as this host can
/// vouch for it; an interpreter the server knows is held to the same
/// checks. Where the session names none, the document names one the server
/// found itself.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvick::worker_client::client {

struct ClientRecord;

/// The interpreter the session's Python runs in as the server knows it:
/// the managed one it resolved (the last the worker activated), or the one
/// it was given (`RETICULATE_PYTHON`). None for the ambient interpreter,
/// which reticulate finds in the worker. Reads the environment under the
/// "worker environment lock".
Result<std::optional<std::string>> known_python_interpreter(ClientRecord& client);

/// `path` when this host can vouch for it as an interpreter the document
/// may run: the worker runs on this host, and the text is a valid UTF-8
/// absolute path without NUL to an existing executable file named as a
/// Python interpreter ("python", then digits and dots), as written and once
/// resolved, that is a compiled program, not a script (a launcher such as
/// a pyenv shim picks the interpreter by what it finds where it runs), and
/// that lies, with every link on the way to it, outside everything a cell
/// of this session or an earlier one could write: what the sandbox lets
/// them write, and in any case the project and the temporary directories;
/// and so does what it loads when it starts: the prefix each of its paths
/// gives (a virtual environment's `pyvenv.cfg` and site-packages, or the
/// installation's), wholly. None otherwise.
std::optional<std::string> vouched_python_interpreter(const ClientRecord& client, std::string_view path);

/// The interpreter a session record names as the one its Python ran in,
/// and whether the document may run it without the reader's word.
struct RecordedPython {
  std::string path;
  /// As `vouched_python_interpreter`.
  bool vouched = false;
};

/// `path` as the record names it: on this host, a valid UTF-8 absolute
/// path without NUL whose last part names a Python interpreter, vouched
/// for or not. None on a target or for any other text: a report that names
/// no interpreter is no report.
std::optional<RecordedPython> recorded_python_interpreter(const ClientRecord& client, std::string_view path);

/// The interpreter the document names when the session records none: the
/// first `python3` on the server's own PATH that this host vouches for,
/// else the first such `python`. None on a target, or when there is none.
std::optional<std::string> found_python_interpreter(const ClientRecord& client);

/// Whether the user base every interpreter reads its user site-packages
/// from when it starts (running their `.pth` files), `PYTHONUSERBASE` in
/// the server's environment or else `~/.local`, exists and lies, with
/// everything in it, outside what the worker's cells can write (as for
/// the interpreter). False on a target.
bool python_user_site_outside(const ClientRecord& client);

}  // namespace tarvick::worker_client::client
