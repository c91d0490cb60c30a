/*
 * Decodes typed frames from a byte source into a plain stream of output bytes. A read first drains
 * the pending data frame and fetches another only when nothing is left, so greeting and ledger
 * frames are handled inside the loop without returning to the caller. Ledger and data frames need
 * a greeting before them, and the members keep that order between calls.
 */
#include "launch_protocol/stream_reader.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "launch_protocol/transfer.hpp"

namespace tarvick::launch_protocol {

IoResult<std::size_t> MemorySource::read(char* buffer, std::size_t size) {
  // The offset never passes the size, so the subtraction cannot wrap; once they are equal the
  // count is 0, the end of the stream.
  const std::size_t n = std::min(size, bytes_.size() - offset_);
  std::memcpy(buffer, bytes_.data() + offset_, n);
  offset_ += n;
  return n;
}

IoResult<void> LaunchStreamReader::take_ledger(std::string payload) {
  if (!greeted_ || ledger_closed_) {
    return std::unexpected(protocol_error(fmt::format("unexpected stdout in {} launch protocol", label_)));
  }
  if (!payload.empty()) {
    // An engaged `ledger_` means a ledger was begun and not ended; the data and retirement cases
    // test for exactly that.
    if (!ledger_) ledger_.emplace();
    // The sum is checked before the append, so the kept text never passes the limit: 1024 full
    // frames of 65536 bytes reach it exactly, and one more byte is refused.
    if (ledger_->size() + payload.size() > kMaxRepositoryLedger) {
      return std::unexpected(
          protocol_error(fmt::format("{} repository ledger exceeds {} bytes", label_, kMaxRepositoryLedger)));
    }
    ledger_->append(payload);
    return {};
  }
  ledger_closed_ = true;
  std::string text = ledger_ ? std::move(*ledger_) : std::string();
  // Moving the text out leaves the optional engaged, so without this reset the next data frame
  // would be refused as following a cut ledger.
  ledger_.reset();
  if (!ledger_sink_) return {};
  return ledger_sink_(std::move(text));
}

IoResult<std::size_t> LaunchStreamReader::read(char* buffer, std::size_t size) {
  // A request for no bytes must not fetch a frame, since its 0 says nothing about the end.
  if (size == 0) return 0;
  const ReadSome read_some = [this](char* into, std::size_t n) { return source_->read(into, n); };
  for (;;) {
    if (pending_offset_ < pending_.size()) {
      const std::size_t n = std::min(size, pending_.size() - pending_offset_);
      std::memcpy(buffer, pending_.data() + pending_offset_, n);
      pending_offset_ += n;
      return n;
    }
    if (finished_) return 0;

    char type = 0;
    // The type byte is read apart from the rest so that a stream ending between frames is reported
    // as a missing retirement.
    if (auto read = read_exact(read_some, &type, 1); !read) {
      return std::unexpected(IoError(
          read.error().kind(),
          fmt::format("{} launch stream ended before confirmed retirement: {}", label_, read.error().message())));
    }
    if (type < 1 || type > 4) {
      return std::unexpected(protocol_error(fmt::format("unexpected stdout in {} launch protocol", label_)));
    }
    // A typed frame is its length and payload under the typed frames' limit.
    auto payload = transfer::read_frame_from(read_some, kMaxTypedFrame, label_);
    if (!payload) return std::unexpected(payload.error());

    switch (static_cast<FrameType>(type)) {
      case FrameType::Greeting: {
        if (greeted_)
          return std::unexpected(protocol_error(fmt::format("unexpected stdout in {} launch protocol", label_)));
        auto hello = read_hello(*payload);
        if (!hello) return std::unexpected(protocol_error(std::move(hello.error())));
        if (auto compatible = check_compatible(label_, hello->version, hello->build); !compatible) {
          return std::unexpected(protocol_error(compatible.error().message()));
        }
        if (generations_) {
          if (hello->container_id) generations_(hello->container_id, std::nullopt);
          if (hello->sandbox) generations_(std::nullopt, hello->sandbox);
        }
        greeted_ = true;
        break;
      }
      case FrameType::RepositoryLedger:
        if (auto taken = take_ledger(std::move(*payload)); !taken) return std::unexpected(taken.error());
        break;
      case FrameType::Data:
        // A ledger begun and not ended is cut.
        if (!greeted_ || ledger_)
          return std::unexpected(protocol_error(fmt::format("unexpected stdout in {} launch protocol", label_)));
        // Even an empty data frame closes the ledger. It leaves nothing pending, so the loop goes
        // on to the next frame instead of returning a 0 that would look like the end.
        ledger_closed_ = true;
        pending_ = std::move(*payload);
        pending_offset_ = 0;
        break;
      case FrameType::Retirement: {
        if (ledger_)
          return std::unexpected(protocol_error(fmt::format("unexpected stdout in {} launch protocol", label_)));
        auto retired = read_retired(*payload);
        if (!retired) return std::unexpected(protocol_error(std::move(retired.error())));
        char extra = 0;
        std::size_t more = 0;
        // The source is read directly here, without `read_exact`, so interrupted reads are
        // repeated by hand.
        for (;;) {
          auto n = source_->read(&extra, 1);
          if (!n) {
            if (n.error().kind() == IoErrorKind::Interrupted) continue;
            return std::unexpected(n.error());
          }
          more = *n;
          break;
        }
        if (more > 0) {
          return std::unexpected(protocol_error(fmt::format("unexpected stdout after {} retirement", label_)));
        }
        // The flag is stored before the report's error is returned, so a failed launch can still
        // count as retired. That error comes out once; later reads return 0.
        retirement_->store(retired->confirmed);
        finished_ = true;
        pending_.clear();
        pending_offset_ = 0;
        if (retired->error) return std::unexpected(IoError(IoErrorKind::Other, *retired->error));
        return 0;
      }
    }
  }
}

}  // namespace tarvick::launch_protocol
