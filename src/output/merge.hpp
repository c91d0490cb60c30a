#pragma once
/// Combining replies and giving them their delivery targets.

#include <memory>

#include "output/response.hpp"

namespace tarvick::output {

/// Appends `other` to `self`: previews in order (under `self`'s budgets),
/// error marks or-ed, and `other`'s target moved over. Both having a target
/// is a broken invariant.
void merge_response(Response& self, Response&& other);

/// As `merge_response`, but first ends `self`'s last line with a "\n" notice
/// when its visible text does not end one and `other` starts with visible
/// text, so the two never run together on one line.
void merge_on_new_line(Response& self, Response&& other);

/// Merges a cell's reply after the output collected while no cell ran; when
/// both show something, "[output produced while idle]" tells them apart.
void merge_idle_output(Response& idle, Response&& reply);

/// Makes the session's recovery slot the reply's target.
void set_recovery_target(Response& response, std::shared_ptr<WorkerOutput> output);

/// Makes a new acknowledgment channel the reply's target and returns its
/// receiving end, on which the reply comes back unless it was written.
AcknowledgmentChannel::Receiver attach_acknowledgment(Response& response);

}  // namespace tarvick::output
