// Answers questions about versions, specifiers and requirements one line at
// a time, so a test can hold this program's parsers against another
// implementation. Each input line is tab-separated:
//   version TEXT            -> "valid" or "invalid"
//   specifier TEXT          -> "valid" or "invalid"
//   requirement TEXT        -> "named", "url" or "invalid"
//   contains SPEC VERSION   -> "true" or "false"
//   compare A B             -> "-1", "0" or "1"

#include <iostream>
#include <string>

#include "common/strings.hpp"
#include "resolver/pep440.hpp"
#include "resolver/pep508.hpp"

using namespace tarvick;
using namespace tarvick::resolver;

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto fields = split(line, '\t');
    std::string_view kind = fields[0];
    if (kind == "version" && fields.size() == 2) {
      std::cout << (pep440::parse_version(fields[1]) ? "valid" : "invalid");
    } else if (kind == "specifier" && fields.size() == 2) {
      std::cout << (pep440::parse_specifier(fields[1]) ? "valid" : "invalid");
    } else if (kind == "requirement" && fields.size() == 2) {
      auto r = pep508::parse_requirement(fields[1]);
      std::cout << (!r ? "invalid" : r->url ? "url" : "named");
    } else if (kind == "contains" && fields.size() == 3) {
      auto spec = pep440::parse_specifier(fields[1]);
      auto version = pep440::parse_version(fields[2]);
      std::cout << (spec && version && pep440::contains(*spec, *version) ? "true" : "false");
    } else if (kind == "compare" && fields.size() == 3) {
      auto a = pep440::parse_version(fields[1]);
      auto b = pep440::parse_version(fields[2]);
      if (!a || !b) {
        std::cout << "invalid";
      } else {
        auto c = pep440::compare(*a, *b);
        std::cout << (c < 0 ? "-1" : c > 0 ? "1" : "0");
      }
    } else {
      std::cout << "unknown";
    }
    std::cout << '\n';
  }
  return 0;
}
