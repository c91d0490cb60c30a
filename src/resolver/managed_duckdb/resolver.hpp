#pragma once
/// DuckDB extensions installed ahead of time into DuckDB's default extension
/// directory, by an R script run with the managed library's Rscript so that
/// the library's duckdb package does the installing. The names go to the
/// script on its standard input as {"extensions":[...]}.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "resolver/managed_r/records.hpp"
#include "resolver/process/runner.hpp"

namespace tarvick::resolver::managed_duckdb {

/// The installer's standard input: compact JSON, no newline.
std::string encode_input(const std::vector<std::string>& extensions);

/// "failed to write DuckDB extension requirements: {}".
std::string write_failure(const std::string& error);

/// The installer's R source.
std::string_view installer_script();

/// Installs the extensions, in the order given, with the library's R.
Result<void> resolve_extensions(const managed_r::ResolvedManagedR& managed_r,
                                const std::vector<std::string>& extensions, process::ResolutionContext& context);

}  // namespace tarvick::resolver::managed_duckdb
