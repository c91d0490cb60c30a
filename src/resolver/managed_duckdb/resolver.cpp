/*
 * Installs DuckDB extensions by running an embedded R script in a child process.
 * resolve_extensions encodes the names as JSON for the child's standard input, points R at the
 * managed library and turns a failed start, a bad exit or a failed write into an error. The names
 * are checked by the script, not by the C++ code.
 */
#include "resolver/managed_duckdb/resolver.hpp"

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "common/process/wait_status.hpp"
#include "resolver/managed_r/probe.hpp"

namespace tarvick::resolver::managed_duckdb {

namespace {

// Stops on an empty list or a name outside the pattern: "httpfs" passes, "Httpfs" does not. Names
// are installed one at a time, so a failure leaves the earlier ones installed.
constexpr std::string_view kScript = R"(base::local({
  input <- base::readLines(base::file("stdin", encoding = "UTF-8"), warn = FALSE)
  request <- jsonlite::fromJSON(base::paste(input, collapse = "\n"))
  extensions <- base::unlist(request$extensions, use.names = FALSE)
  base::stopifnot(
    base::is.character(extensions),
    base::length(extensions) >= 1L,
    base::all(base::grepl("^[a-z][a-z0-9_]*$", extensions))
  )
  storage <- base::tempfile("tarvick-duckdb-resolver-")
  connection <- DBI::dbConnect(
    duckdb::duckdb(),
    dbdir = ":memory:",
    config = base::list(
      extension_directory = "",
      secret_directory = base::file.path(storage, "stored-secrets"),
      temp_directory = base::file.path(storage, "spill")
    )
  )
  base::on.exit(DBI::dbDisconnect(connection), add = TRUE)
  DBI::dbExecute(connection, "SET enable_progress_bar = false")
  for (extension in extensions) {
    DBI::dbExecute(connection, base::paste("INSTALL", DBI::dbQuoteIdentifier(connection, extension)))
  }
}))";

}  // namespace

std::string_view installer_script() { return kScript; }

// The names icu and json give {"extensions":["icu","json"]}; the key must match request$extensions
// in the script.
std::string encode_input(const std::vector<std::string>& extensions) {
  json::Array names;
  for (const std::string& name : extensions) names.push_back(json::Value::string(name));
  json::Object request;
  request.push_back(json::Member{json::String::owned("extensions"), json::Value(std::move(names))});
  return json::to_string(json::Value(std::move(request)));
}

std::string write_failure(const std::string& error) {
  return fmt::format("failed to write DuckDB extension requirements: {}", error);
}

Result<void> resolve_extensions(const managed_r::ResolvedManagedR& managed_r,
                                const std::vector<std::string>& extensions, process::ResolutionContext& context) {
  std::string input = encode_input(extensions);
  tarvick::process::Command command(managed_r.rscript);
  // --vanilla keeps R from reading profile and environment files, while R_LIBS, set below in the
  // child's environment, still applies.
  command.arg("--vanilla").arg("-e").arg(std::string(kScript));
  // A library that fails this check returns its error before any child is started.
  if (auto present = managed_r::require_library(managed_r); !present) return std::unexpected(present.error());
  command.env("R_LIBS", managed_r.r_libs);
  process::ResolverControl control;
  auto output = process::spawn_and_run(
      control, std::move(command), context, managed_r.rscript, "DuckDB extension",
      [&](const std::string& error) {
        return fmt::format("failed to run DuckDB extension resolver with `{}`: {}", managed_r.rscript, error);
      },
      std::move(input));
  if (!output) return std::unexpected(output.error());
  // Tested before the write error, since a script that stops early can also break the write, and
  // its own output explains more.
  if (output->status != 0) {
    return fail(fmt::format("DuckDB extension resolution failed with {}: {}",
                            tarvick::process::describe_wait_status(output->status),
                            process::failure_detail(*output)));
  }
  // Even with exit status 0, an incomplete write counts as a failure, because the script may not
  // have received the whole request.
  if (output->stdin_error) return fail(write_failure(output->stdin_error->message()));
  return {};
}

}  // namespace tarvick::resolver::managed_duckdb
