#include "server_transport/admissions.hpp"

namespace tarvick::server_transport {

std::optional<ResponseAdmissionCall> OpenAdmissions::admit_send(const mcp::RequestId& id) {
  if (closed_) return std::nullopt;
  return ResponseAdmissionCall{id};
}

Dispatch OpenAdmissions::wait_for_dispatch(const ResponseAdmissionCall&, mcp::RequestContext& context) {
  if (context.cancellation().raised()) return Dispatch::Withdrawn;
  if (closed_) return Dispatch::Closed;
  return Dispatch::Dispatched;
}

}  // namespace tarvick::server_transport
