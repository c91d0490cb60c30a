#pragma once
/// Python requirement strings ("name[extra] >=1, <2; marker"), as users
/// write them for `requirements` and as `uv` takes them: a parser that tells
/// a named requirement from a direct reference. Markers are checked for
/// form only; nothing is evaluated.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/pep440.hpp"

namespace tarvick::resolver::pep508 {

struct Requirement {
  std::string name;
  std::vector<std::string> extras;
  std::vector<pep440::Specifier> specifiers;
  /// The text after "@" for a direct reference.
  std::optional<std::string> url;
  /// The marker expression as written, when there is one.
  std::optional<std::string> marker;
};

/// One whole requirement string; nothing when it is malformed.
std::optional<Requirement> parse_requirement(std::string_view text);

}  // namespace tarvick::resolver::pep508
