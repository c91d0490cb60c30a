#pragma once
/// What an R package resolution produces.

#include <string>
#include <vector>

namespace tarvick::resolver::managed_r {

/// A resolved managed R library.
struct ResolvedManagedR {
  /// Absolute path of the library directory.
  std::string library;
  /// The worker's R_LIBS: the library, then the server's own R_LIBS entries.
  std::string r_libs;
  /// The Rscript of the R installation the library was built for; later
  /// steps (the DuckDB installer, the reticulate probe) run R through it.
  std::string rscript;
  /// The R requirements the library was resolved for, as given.
  std::vector<std::string> requirements;

  friend bool operator==(const ResolvedManagedR&, const ResolvedManagedR&) = default;
};

}  // namespace tarvick::resolver::managed_r
