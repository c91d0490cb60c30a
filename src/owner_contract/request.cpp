/*
 * Formats the refusal that decode_request returns for a payload the JSON reader rejects.
 */
#include "owner_contract/request.hpp"

#include <fmt/format.h>

namespace tarvick::owner_contract {

std::string invalid_request(std::string_view label, std::string_view message) {
  return fmt::format("invalid {} owner request: {}", label, message);
}

}  // namespace tarvick::owner_contract
