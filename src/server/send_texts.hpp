#pragma once
/// The fixed texts of the `send` tool: the base description and the
/// description of each argument property.

#include <string_view>

namespace tarvick::server::texts {

extern const std::string_view kBaseDescription;
extern const std::string_view kR;
extern const std::string_view kPython;
extern const std::string_view kSql;
extern const std::string_view kControl;
extern const std::string_view kRequirements;
extern const std::string_view kStdin;
extern const std::string_view kTimeoutMs;
extern const std::string_view kRequirementsDuckdb;
extern const std::string_view kRequirementsR;
extern const std::string_view kRequirementsPython;

}  // namespace tarvick::server::texts
