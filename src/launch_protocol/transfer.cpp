/*
 * Moves length-prefixed frames over non-blocking descriptors. One loop waits for reads and one for
 * writes, and the frame functions are built on these two, so deadlines and cancellation act the
 * same way under all of them. Typed frame writes share an `UnfinishedFrame`, which keeps the
 * unwritten end of a cut frame until a later call completes it. The functions at the end work on a
 * duplicate of a plain descriptor, so the caller's own stays open.
 */
#include "launch_protocol/transfer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

namespace tarvick::launch_protocol {

namespace {

// A failed wait gets the kind Other, never Interrupted, so the loops that repeat interrupted reads
// stop at a passed deadline.
IoError io_error_of(const Error& error) { return IoError(IoErrorKind::Other, error.message()); }

std::string big_endian_length(std::size_t length) {
  // The length has to fit 32 bits, as higher bits are dropped. For example, 70000 is 0x00011170
  // and is written as the bytes 00 01 11 70.
  const auto n = static_cast<std::uint32_t>(length);
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

}  // namespace

Result<UniqueFd> duplicate_descriptor(int fd) {
  // The close-on-exec flag is set in the same call as the copy, which leaves no moment in which
  // another thread could start a program that inherits it.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(os_error_text(errno));
  return UniqueFd(copy);
}

Result<TransferStream> nonblocking_stream(UniqueFd fd, UniqueFd cancel, std::optional<SteadyTime> deadline) {
  // O_NONBLOCK belongs to the open file, not to the descriptor number, so setting it on a
  // duplicate makes the original non-blocking too.
  if (IoResult<void> set = set_nonblocking(fd.get()); !set) return fail(set.error().message());
  return TransferStream(std::move(fd), std::move(cancel), deadline);
}

IoResult<void> read_exact(const ReadSome& read_some, char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // Asks only for what is missing, so nothing past `size` is consumed: four bytes that arrive as
    // 1 and then 3 take two rounds. With a size of 0 the source is not read at all.
    auto n = read_some(buffer + filled, size - filled);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    filled += *n;
  }
  return {};
}

std::vector<std::string_view> repository_ledger_payloads(std::string_view text) {
  std::vector<std::string_view> payloads;
  // The pieces are views into `text`, which has to outlive them. A text of 131072 bytes gives two
  // full pieces and the empty one; an empty text gives the empty one alone.
  for (std::size_t at = 0; at < text.size(); at += kMaxTypedFrame) payloads.push_back(text.substr(at, kMaxTypedFrame));
  payloads.emplace_back();
  return payloads;
}

Result<std::string> encode_record_frame(std::string_view json) {
  if (json.size() > kMaxRecordFrame) return fail("target bootstrap exceeds 1 MiB");
  std::string frame = big_endian_length(json.size());
  frame.append(json);
  return frame;
}

std::string typed_frame_header(FrameType type, std::size_t length) {
  // A data frame of 5 bytes, for example, starts with 02 00 00 00 05.
  std::string header(1, static_cast<char>(type));
  header.append(big_endian_length(length));
  return header;
}

namespace transfer {

IoResult<std::size_t> read_cancellable(TransferStream& stream, char* buffer, std::size_t size) {
  for (;;) {
    // A stream without cancellation has a negative descriptor here, which poll ignores, so its
    // entry never becomes ready.
    const PollEntry entries[] = {{stream.fd(), POLLIN}, {stream.cancel_fd(), POLLIN}};
    auto ready = poll_until(entries, stream.deadline());
    if (!ready) return std::unexpected(io_error_of(ready.error()));
    if ((*ready)[1] != 0) return std::unexpected(IoError(IoErrorKind::Other, "target transfer cancelled"));
    const ssize_t n = ::read(stream.fd(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Another holder of the same open file may have taken the bytes after the poll; that shows as
    // EAGAIN and leads back to waiting.
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

namespace {

/// write_all that leaves in `bytes` what it did not write.
IoResult<void> write_all_from(TransferStream& stream, std::string_view& bytes) {
  while (!bytes.empty()) {
    // The write is tried before any wait, so bytes that fit go out even on a stream already
    // cancelled or past its deadline.
    const ssize_t n = ::write(stream.fd(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(IoError::last_os_error());
    // Without a cancellation descriptor the caller's connection is this
    // process's standard input: its hang-up means nobody reads any more.
    const bool watch_stdin = stream.cancel_fd() < 0;
    // Standard input is polled with no requested events: poll still reports a hang-up or error
    // then, while mere input waiting there does not end the write.
    const PollEntry entries[] = {{stream.fd(), POLLOUT}, {stream.cancel_fd(), POLLIN}, {watch_stdin ? 0 : -1, 0}};
    auto ready = poll_until(entries, stream.deadline());
    if (!ready) return std::unexpected(io_error_of(ready.error()));
    if ((*ready)[1] != 0 || (*ready)[2] != 0) {
      return std::unexpected(IoError(IoErrorKind::Other, "target connection closed or transfer cancelled"));
    }
  }
  return {};
}

}  // namespace

// `bytes` is this function's own copy, so after a failure the caller cannot tell how much was
// written.
IoResult<void> write_all(TransferStream& stream, std::string_view bytes) { return write_all_from(stream, bytes); }

IoResult<std::uint64_t> copy_available(TransferStream& from, TransferStream& to) {
  char buffer[8192];
  std::uint64_t total = 0;
  for (;;) {
    auto n = read_cancellable(from, buffer, sizeof buffer);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return total;
    // Each chunk is written out before the next read, so a slow receiver holds back the reading.
    // After a failure the count so far is not returned.
    if (auto written = write_all(to, std::string_view(buffer, *n)); !written) return std::unexpected(written.error());
    total += *n;
  }
}

IoResult<std::string> read_frame_from(const ReadSome& read_some, std::size_t max, std::string_view label) {
  unsigned char header[4];
  if (auto read = read_exact(read_some, reinterpret_cast<char*>(header), sizeof header); !read) {
    return std::unexpected(
        IoError(read.error().kind(), fmt::format("truncated {} frame length: {}", label, read.error().message())));
  }
  // The header bytes are unsigned so that values above 127 are not sign-extended into the higher
  // bits. The bytes 00 01 00 00 give 65536, which a typed frame may just have; 00 01 00 01 is
  // refused.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // The limit is checked before the payload is allocated; otherwise a stray header could ask for
  // almost 4 GiB.
  if (length > max) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, fmt::format("{} frame exceeds {} bytes", label, max)));
  }
  std::string payload(length, '\0');
  if (length == 0) return payload;
  if (auto read = read_exact(read_some, payload.data(), payload.size()); !read) {
    return std::unexpected(
        IoError(read.error().kind(), fmt::format("truncated {} frame payload: {}", label, read.error().message())));
  }
  return payload;
}

IoResult<std::string> read_frame(TransferStream& stream, std::size_t max, std::string_view label) {
  return read_frame_from([&](char* buffer, std::size_t size) { return read_cancellable(stream, buffer, size); }, max,
                         label);
}

IoResult<void> finish_frame(TransferStream& stream, UnfinishedFrame& unfinished) {
  if (unfinished.rest_.empty()) return {};
  std::string_view rest = unfinished.rest_;
  IoResult<void> written = write_all_from(stream, rest);
  // Runs after success and failure alike: with 10 bytes owed and 4 written, the last 6 stay. It
  // must follow the write, because `rest` points into this string.
  unfinished.rest_.erase(0, unfinished.rest_.size() - rest.size());
  return written;
}

IoResult<void> write_typed_frame(TransferStream& stream, FrameType type, std::string_view payload,
                                 UnfinishedFrame& unfinished) {
  if (IoResult<void> finished = finish_frame(stream, unfinished); !finished) return finished;
  const std::string header = typed_frame_header(type, payload.size());
  // The type byte is a part of its own, so a failure in the first part means that nothing of the
  // frame went out.
  const std::string_view parts[] = {std::string_view(header).substr(0, 1), std::string_view(header).substr(1), payload};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    std::string_view rest = parts[i];
    if (IoResult<void> written = write_all_from(stream, rest); !written) {
      // Once its first byte is out the frame is owed whole; a frame never
      // begun leaves the stream between frames.
      if (i > 0 || rest.size() < parts[0].size()) {
        // Nothing is overwritten here, since `finish_frame` succeeded above and left nothing owed.
        // If two of the four length bytes of a 10-byte payload were written, the other two and the
        // payload are kept, 12 bytes in all.
        unfinished.rest_.assign(rest);
        for (std::size_t next = i + 1; next < std::size(parts); ++next) unfinished.rest_.append(parts[next]);
      }
      return written;
    }
  }
  return {};
}

}  // namespace transfer

Result<void> write_retirement_report(int fd, std::string_view payload, UnfinishedFrame& unfinished,
                                     std::chrono::milliseconds end_wait) {
  auto output = duplicate_descriptor(fd);
  if (!output) return std::unexpected(output.error());
  // One deadline for the owed end and the report: a reader that fell behind
  // (which is what cut the frame, if one was cut) may find a full pipe ahead
  // of the report as well, and the report is what confirms the retirement.
  auto stream = nonblocking_stream(std::move(*output), UniqueFd(),
                                   saturating_deadline(std::chrono::steady_clock::now(), end_wait));
  if (!stream) return std::unexpected(stream.error());
  // The frame writer completes an owed end first and writes nothing of the
  // report when it cannot.
  if (auto written = transfer::write_typed_frame(*stream, FrameType::Retirement, payload, unfinished); !written) {
    return fail(written.error().message());
  }
  return {};
}

Result<std::string> read_record_frame(int fd, SteadyTime deadline, std::string_view label) {
  auto input = duplicate_descriptor(fd);
  if (!input) return std::unexpected(input.error());
  auto stream = nonblocking_stream(std::move(*input), UniqueFd(), deadline);
  if (!stream) return std::unexpected(stream.error());
  // Nothing beyond the frame is read, so ledger text that follows it is still there for
  // `read_repository_ledger`.
  auto payload = transfer::read_frame(*stream, kMaxRecordFrame, label);
  if (!payload) return fail(payload.error().message());
  return std::move(*payload);
}

Result<std::string> read_repository_ledger(int fd, std::uint64_t size, SteadyTime deadline, std::string_view label) {
  // Checked before the text is allocated, since `size` comes from the caller's bootstrap.
  if (size > kMaxRepositoryLedger) {
    return fail(fmt::format("invalid {} bootstrap: a repository ledger of {} bytes exceeds {}", label, size,
                            kMaxRepositoryLedger));
  }
  auto input = duplicate_descriptor(fd);
  if (!input) return std::unexpected(input.error());
  auto stream = nonblocking_stream(std::move(*input), UniqueFd(), deadline);
  if (!stream) return std::unexpected(stream.error());
  std::string text(static_cast<std::size_t>(size), '\0');
  // The deadline covers the whole text, not each read. A size of 0 succeeds at once with an empty
  // text, without waiting for input.
  auto read = read_exact([&](char* buffer, std::size_t n) { return transfer::read_cancellable(*stream, buffer, n); },
                         text.data(), text.size());
  if (!read) return fail(fmt::format("truncated {} repository ledger: {}", label, read.error().message()));
  return text;
}

}  // namespace tarvick::launch_protocol
