#pragma once
/// The cell languages a server offers, as `TARVICK_LANGUAGES` names them.
/// The server reads the variable at start-up and passes it on to a
/// container's image probe, so both read it by the same rule.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace tarvick {

/// The cell languages enabled; all three unless the variable names others.
struct EnabledLanguages {
  bool r = true;
  bool python = true;
  bool sql = true;
  friend bool operator==(const EnabledLanguages&, const EnabledLanguages&) = default;
};

/// From the variable's value (nothing when unset: all three). The value is
/// split at every comma, nothing trimmed; each piece must be exactly "r",
/// "python" or "sql". Nothing when it is not; each reader says so in its own
/// words.
std::optional<EnabledLanguages> parse_enabled_languages(std::optional<std::string_view> value);

namespace languages_detail {
inline constexpr std::string_view kReticulate[] = {"reticulate"};
inline constexpr std::string_view kPythonModules[] = {"numpy", "pandas"};
inline constexpr std::string_view kSqlWorker[] = {"DBI", "duckdb", "nanoarrow", "pillar", "tibble"};
inline constexpr std::string_view kSqlDocument[] = {"DBI", "duckdb"};
}  // namespace languages_detail

/// What a cell language needs beyond R itself: the R packages the worker's
/// own R code loads for its cells, those a rendered session document loads
/// (Python through reticulate, SQL through DuckDB), and the Python modules
/// the document's cells expect. R cells need nothing beyond R and have no
/// row.
struct LanguageNeeds {
  std::string_view language;
  std::span<const std::string_view> worker_r_packages;
  std::span<const std::string_view> document_r_packages;
  std::span<const std::string_view> document_python_modules;
};

/// Every language that needs more than R, once.
inline constexpr std::array<LanguageNeeds, 2> kLanguageNeeds{{
    {"python", languages_detail::kReticulate, languages_detail::kReticulate, languages_detail::kPythonModules},
    {"sql", languages_detail::kSqlWorker, languages_detail::kSqlDocument, {}},
}};

}  // namespace tarvick
