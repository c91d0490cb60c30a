// The last step of every `send`.

#include "worker_client/send/finish_reply.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "output/delivery.hpp"
#include "output/preview.hpp"

namespace tarvick::worker_client::send {

namespace {

/// Stores each image the reply shows that has no artifact yet. The first
/// failure switches recording off and stops storing.
void retain_images(output::Preview& preview, const transcript::Call& call,
                   transcript::TranscriptRecorder& recorder) {
  for (output::PreviewSegment& segment : preview.segments) {
    auto* image = std::get_if<output::ImageSegment>(&segment);
    if (image == nullptr || image->image.artifact) continue;
    Result<std::optional<transcript::RetainedArtifact>> retained =
        recorder.retain_result_image(call.id(), image->image.data, image->image.mime_type);
    if (!retained) {
      recorder.disable_recording(retained.error().message());
      return;
    }
    if (!*retained) {
      // Recording is off: nothing more will be stored.
      if (recorder.disabled_reason()) return;
      continue;
    }
    image->image.artifact = std::move(*retained);
  }
}

}  // namespace

server::ToolResult finish_send_reply(output::Response response, const transcript::Call& call,
                                     const std::shared_ptr<transcript::TranscriptRecorder>& recorder,
                                     const server::DeliveryRegistrar& register_delivery) {
  if (recorder) retain_images(response.preview, call, *recorder);
  server::ToolResult result;
  result.content = output::preview::render_bounded(response.preview);
  result.is_error = response.is_error;
  // Replies handed back unwritten were recorded as their own calls' results;
  // this one's record says it gives them again. If this reply is handed back
  // in turn, its own record holds all of it.
  std::vector<std::uint64_t> repeated = std::move(response.recorded_calls);
  response.recorded_calls.clear();
  if (call.id()) response.recorded_calls.push_back(*call.id());
  std::optional<output::ResponseDelivery> delivery;
  if (!response.target.is_none()) delivery.emplace(output::ResponseDelivery::retain(std::move(response)));
  if (recorder && call.id()) {
    std::vector<transcript::RetainedArtifact> artifacts;
    for (const output::ContentItem& item : result.content) {
      if (const auto* image = std::get_if<output::ImageContent>(&item); image && image->artifact) {
        artifacts.push_back(*image->artifact);
      }
    }
    Result<void> kept = call.retain_result_images(std::move(artifacts));
    if (kept && !repeated.empty()) kept = call.note_repeated_calls(std::move(repeated));
    if (!kept) recorder->disable_recording(kept.error().message());
  }
  if (delivery) {
    if (register_delivery) {
      register_delivery(std::move(*delivery));
    } else {
      delivery->cancel();
    }
  }
  return result;
}

}  // namespace tarvick::worker_client::send
