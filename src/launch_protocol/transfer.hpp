#pragma once
/// The frames of the launch protocol and the byte transfer under them.
///
/// A record frame carries one compact JSON record (a bootstrap, an owner
/// request): a 4-byte big-endian length, then at most 1 MiB of JSON; a
/// bootstrap that announces a repository ledger is followed by that many
/// bytes of its text. A typed frame carries the launch stream back: a type
/// byte (1 greeting, 2 data, 3 retirement report, 4 repository ledger), a
/// 4-byte big-endian length and at most 64 KiB of payload. The repository
/// ledger the runner wrote back comes, at most once and before the
/// runtime's first output, as consecutive ledger frames of its text ended
/// by an empty one.
///
/// The transfer works on non-blocking streams that carry their own deadline
/// and cancellation descriptor: every wait is a poll over the stream's
/// descriptor and its cancellation descriptor with the time left until the
/// deadline, so another thread stops a waiting read or write by closing the
/// write end of the cancellation pipe, and nothing ever spins. A typed frame
/// that such a stop cuts is completed before the next frame begins
/// (`UnfinishedFrame`), so a stream is only ever cut between frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/io_error.hpp"
#include "common/json/record.hpp"
#include "common/poll.hpp"

namespace tarvick::launch_protocol {

/// The largest payload of a record frame, for writers and readers alike.
inline constexpr std::size_t kMaxRecordFrame = 1048576;
/// The largest payload of a typed frame; output is cut into chunks of this.
inline constexpr std::size_t kMaxTypedFrame = 65536;

/// The longest repository ledger text either way: as much as the runner's
/// ledger file holds.
inline constexpr std::size_t kMaxRepositoryLedger = 64 * 1024 * 1024;

enum class FrameType : std::uint8_t { Greeting = 1, Data = 2, Retirement = 3, RepositoryLedger = 4 };

/// The payloads of the ledger frames that carry `text`: its pieces of at
/// most kMaxTypedFrame bytes, then the empty one that ends it.
std::vector<std::string_view> repository_ledger_payloads(std::string_view text);

/// A copy of `fd` numbered 3 or above, close-on-exec: never one of the
/// standard descriptors, and never inherited by a started program.
Result<UniqueFd> duplicate_descriptor(int fd);

/// A non-blocking byte stream with its own deadline and cancellation
/// descriptor; it owns both descriptors.
class TransferStream {
 public:
  TransferStream(UniqueFd fd, UniqueFd cancel, std::optional<SteadyTime> deadline)
      : fd_(std::move(fd)), cancel_(std::move(cancel)), deadline_(deadline) {}

  int fd() const { return fd_.get(); }
  int cancel_fd() const { return cancel_.get(); }
  std::optional<SteadyTime> deadline() const { return deadline_; }
  /// Closes both descriptors now (the peer of a pipe sees its end).
  void close() {
    fd_.reset();
    cancel_.reset();
  }

 private:
  UniqueFd fd_;
  UniqueFd cancel_;
  std::optional<SteadyTime> deadline_;
};

/// Sets O_NONBLOCK on `fd` and wraps it; on failure both descriptors are
/// closed and the system error's text returned.
Result<TransferStream> nonblocking_stream(UniqueFd fd, UniqueFd cancel, std::optional<SteadyTime> deadline);

/// An exact-length read over any source whose single read returns a count
/// (0 at its end) or an error: end of the source before the buffer is full
/// fails with "failed to fill whole buffer" (kind UnexpectedEof), an
/// interrupted read is repeated, other errors are returned unchanged.
using ReadSome = std::function<IoResult<std::size_t>(char*, std::size_t)>;
IoResult<void> read_exact(const ReadSome& read_some, char* buffer, std::size_t size);

/// `json` prefixed with its length, or "target bootstrap exceeds 1 MiB".
Result<std::string> encode_record_frame(std::string_view json);

/// A record as compact JSON in one record frame.
template <class Record>
Result<std::string> encode_bootstrap_frame(const Record& record) {
  std::string json;
  json.reserve(128);
  json::StringSink sink{json};
  json::write_record(sink, record);
  return encode_record_frame(json);
}

/// The 5-byte header of a typed frame.
std::string typed_frame_header(FrameType type, std::size_t length);

class UnfinishedFrame;

namespace transfer {

/// Waits until the stream is readable and reads once: a count, 0 at the
/// end. Fails with "target transfer cancelled" once the cancellation
/// descriptor is readable (before looking at the data, so cancellation wins
/// when both are ready), and with "target operation deadline exceeded".
IoResult<std::size_t> read_cancellable(TransferStream& stream, char* buffer, std::size_t size);

/// Writes all of `bytes`. While the stream is full it waits for room, for its
/// cancellation descriptor, or (on a stream without one) for this process's
/// standard input to hang up, the caller's connection: those two end it with
/// "target connection closed or transfer cancelled". A write that accepts
/// nothing fails with "failed to write whole buffer".
IoResult<void> write_all(TransferStream& stream, std::string_view bytes);

/// Copies from `from` to `to` in chunks of 8 KiB until `from` ends; the total
/// count, or the first read or write failure.
IoResult<std::uint64_t> copy_available(TransferStream& from, TransferStream& to);

/// Reads one record frame of at most `max` payload bytes. Failures:
/// "truncated {label} frame length: {cause}", "{label} frame exceeds {max}
/// bytes" (no payload byte is read then) and "truncated {label} frame
/// payload: {cause}".
IoResult<std::string> read_frame(TransferStream& stream, std::size_t max, std::string_view label);
/// The same over any source (a child's pipe).
IoResult<std::string> read_frame_from(const ReadSome& read_some, std::size_t max, std::string_view label);

/// Writes one typed frame: first whatever `unfinished` still owes of a frame
/// an earlier write cut, then the type byte, the length and the payload,
/// each with write_all; the first failure ends it. A failure once the frame
/// was begun leaves its unwritten end in `unfinished`; a failure while the
/// owed end is written writes nothing of this frame.
IoResult<void> write_typed_frame(TransferStream& stream, FrameType type, std::string_view payload,
                                 UnfinishedFrame& unfinished);

/// Writes whatever `unfinished` still owes of a cut frame, and nothing more;
/// a failure leaves the unwritten end owed.
IoResult<void> finish_frame(TransferStream& stream, UnfinishedFrame& unfinished);

}  // namespace transfer

/// What a writer of typed frames still owes its reader: the end of a frame
/// whose write stopped part-way (cancelled, past its deadline, or with the
/// caller gone). A reader takes whatever follows a header as that frame's
/// payload, so a frame written after a cut one, the retirement report above
/// all, would be read as the cut one's payload and the report lost. One is
/// kept per output stream, across every copy of its descriptor that frames
/// are written through, and every frame is written with it: the next frame
/// first completes the cut one, within its own stream's deadline.
class UnfinishedFrame {
 public:
  /// The bytes still to be written; 0 between whole frames.
  std::size_t owed() const { return rest_.size(); }

 private:
  friend IoResult<void> transfer::finish_frame(TransferStream& stream, UnfinishedFrame& unfinished);
  friend IoResult<void> transfer::write_typed_frame(TransferStream& stream, FrameType type, std::string_view payload,
                                                    UnfinishedFrame& unfinished);
  std::string rest_;
};

/// Writes the retirement report `payload` as one typed frame to a copy of
/// `fd`, after the owed end of a frame that a cancellation cut, all within
/// `end_wait` (the kind's retirement wait): a reader that lags behind the
/// output (what cuts a frame) is given the retirement's own deadline to catch
/// up, so that it still reads the report; a reader that keeps up takes it at
/// once. Fails with the system's or the transfer's error text; nothing of the
/// report is written when the owed end cannot be.
Result<void> write_retirement_report(int fd, std::string_view payload, UnfinishedFrame& unfinished,
                                     std::chrono::milliseconds end_wait);

/// Reads one record frame (at most `kMaxRecordFrame`) from a copy of `fd`
/// by `deadline`: the request a launcher or an owner is started with. Fails
/// with the system's error text or the frame reader's, which names `label`.
Result<std::string> read_record_frame(int fd, SteadyTime deadline, std::string_view label);

/// Reads the `size` bytes of repository ledger a bootstrap announced from a
/// copy of `fd` by `deadline`. Fails with "invalid {label} bootstrap: a
/// repository ledger of {size} bytes exceeds {max}" (nothing is read then)
/// or "truncated {label} repository ledger: {cause}".
Result<std::string> read_repository_ledger(int fd, std::uint64_t size, SteadyTime deadline, std::string_view label);

}  // namespace tarvick::launch_protocol
