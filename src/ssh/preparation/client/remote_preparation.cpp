/*
 * Adapts the resolver's preparation calls to the session's requests. Each method converts its
 * arguments to wire types, passes an admission built from the resolution context, and blocks until
 * the request has its answer. Where the operation's control matters to the caller, it is also
 * written to a slot. The methods keep no state of their own beyond the shared client.
 */
#include "ssh/preparation/client/remote_preparation.hpp"

namespace tarvick::ssh::preparation::client {

namespace {

using resolver::execution::RemoteManagedR;
using resolver::process::ResolutionContext;

/// Every request is admitted through the resolution's sink.
Admission admission_of(ResolutionContext& context) {
  // Holds the context by reference, which is sound only because each request finishes inside the
  // call that built the admission; do not store it.
  return [&context](const SharedOperationControl& control) -> Result<void> {
    // Without a sink there is nobody to register the control with, so the request is admitted as
    // it is.
    if (!context.sink) return {};
    return context.sink(control);
  };
}

/// The caller's control cell, or a slot of the call's own.
ControlSlot& slot_of(ResolutionContext& context, ControlSlot& own) {
  // `own` must outlive the request, which is why callers declare it as a local before making the
  // call.
  return context.control_cell != nullptr ? *context.control_cell : own;
}

}  // namespace

ManagedR to_wire(const RemoteManagedR& managed) {
  // Copies, because the caller keeps its environment for later calls, while `from_wire` may
  // consume its argument.
  return ManagedR{managed.library, launch_protocol::OsString{managed.r_libs}, managed.requirements};
}

RemoteManagedR from_wire(ManagedR managed) {
  return RemoteManagedR{std::move(managed.library), std::move(managed.r_libs.bytes), std::move(managed.requirements)};
}

Result<void> RemotePreparation::bootstrap(ResolutionContext& context) {
  ControlSlot own;
  // Goes through `request_duckdb` because a bootstrap also answers with null and nothing to
  // decode.
  return request_duckdb(*client_, operation::Bootstrap{}, admission_of(context), slot_of(context, own));
}

Result<RemoteManagedR> RemotePreparation::managed_r(const std::vector<std::string>& requirements,
                                                    ResolutionContext& context) {
  ControlSlot own;
  auto managed = request_managed_r(*client_, operation::R{requirements}, admission_of(context), slot_of(context, own));
  if (!managed) return std::unexpected(std::move(managed.error()));
  return from_wire(std::move(*managed));
}

Result<ManagedPython> RemotePreparation::python_preparation(const PythonRequirementManifest& requirements,
                                                            const std::optional<RemoteManagedR>& r,
                                                            ResolutionContext& context) {
  ControlSlot own;
  std::optional<ManagedR> wire_r;
  // An absent R environment stays absent on the wire; no empty one is sent in its place.
  if (r) wire_r = to_wire(*r);
  return request_python_preparation(*client_, operation::Python{requirements, std::move(wire_r)}, admission_of(context),
                                    slot_of(context, own));
}

Result<ManagedPython> RemotePreparation::python(const PythonRequirementManifest& requirements,
                                                const std::optional<RemoteManagedR>& r, ResolutionContext& context) {
  std::optional<ManagedR> wire_r;
  if (r) wire_r = to_wire(*r);
  // Sends the same operation as `python_preparation`, but fills no slot: the context's control
  // cell is left untouched, and the control reaches only the sink.
  return request_python(*client_, operation::Python{requirements, std::move(wire_r)}, admission_of(context));
}

Result<std::string> RemotePreparation::python_version(const std::vector<std::string>& constraints,
                                                      const std::optional<RemoteManagedR>& r,
                                                      ResolutionContext& context) {
  // The host chooses a version for a managed R environment only.
  if (!r) return fail("remote Python bootstrap requires managed R");
  return request_python_version(*client_, operation::PythonVersion{constraints, to_wire(*r)}, admission_of(context));
}

Result<void> RemotePreparation::duckdb(const RemoteManagedR& r, const std::vector<std::string>& extensions,
                                       ResolutionContext& context) {
  ControlSlot own;
  return request_duckdb(*client_, operation::Duckdb{to_wire(r), extensions}, admission_of(context),
                        slot_of(context, own));
}

}  // namespace tarvick::ssh::preparation::client
