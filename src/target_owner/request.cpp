/*
 * Formats request errors: "Docker" and "bad name" give "invalid Docker owner request: bad name".
 */
#include "target_owner/request.hpp"

#include <fmt/format.h>

namespace tarvick::target_owner {

std::string invalid_request(std::string_view label, std::string_view message) {
  return fmt::format("invalid {} owner request: {}", label, message);
}

}  // namespace tarvick::target_owner
