/*
 * Formats the text that marks a host's retirement as unconfirmed and stores it under the session
 * lock, where a later call overwrites the earlier text.
 */
#include "ssh/session_state.hpp"

#include <fmt/format.h>

namespace tarvick::ssh {

std::string unconfirmed_retirement_message(std::string_view host) {
  return fmt::format("SSH target '{}' retirement is unconfirmed; this session cannot start a replacement", host);
}

Result<void> SshSessionState::record_unconfirmed_retirement(std::string_view host) {
  return with_lock([&](Fields& fields) { fields.unconfirmed_retirement = unconfirmed_retirement_message(host); });
}

}  // namespace tarvick::ssh
