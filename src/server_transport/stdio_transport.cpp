#include "server_transport/stdio_transport.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tarvick::server_transport {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
/// At most this much is written after each readiness check, so that a write
/// to a pipe never blocks and a closing transport can always give up.
constexpr std::size_t kWritePiece = 4096;

IoError transport_closed() { return IoError(IoErrorKind::NotConnected, "Transport is closed"); }

/// Whether a request is a call of the `send` tool (name compared bytewise;
/// the arguments are not looked at).
bool is_send_call(const mcp::Request& request) {
  if (request.method != "tools/call") return false;
  const json::Value* name = request.param("name");
  return name != nullptr && name->is(json::Kind::String) && name->as_string() == "send";
}

/// The ticket of a `send` answer, if the message is one.
const ResponseWriteTicket* write_ticket(mcp::Message& message) {
  if (auto* response = std::get_if<mcp::Response>(&message)) return response->extensions.find<ResponseWriteTicket>();
  if (auto* error = std::get_if<mcp::ErrorResponse>(&message)) return error->extensions.find<ResponseWriteTicket>();
  return nullptr;
}

}  // namespace

IoResult<std::shared_ptr<StdioTransport>> StdioTransport::open(int input, int output, BlockingPool& pool,
                                                               StdinClosed::Sender stdin_closed,
                                                               std::shared_ptr<ResponseAdmissions> admissions) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(IoError::last_os_error());
  std::shared_ptr<StdioTransport> transport(
      new StdioTransport(input, output, pool, std::move(stdin_closed), std::move(admissions), std::move(wake)));
  StdioTransport* self = transport.get();
  self->writer_running_ = true;
  self->writer_ = pool.spawn([self] { self->write_frames(); });
  return transport;
}

StdioTransport::StdioTransport(int input, int output, BlockingPool& pool, StdinClosed::Sender stdin_closed,
                               std::shared_ptr<ResponseAdmissions> admissions, UniqueFd closed_wake)
    : input_(input),
      output_(output),
      pool_(pool),
      stdin_closed_(std::move(stdin_closed)),
      admissions_(std::move(admissions)),
      closed_wake_(std::move(closed_wake)) {}

StdioTransport::~StdioTransport() { close(); }

std::optional<mcp::Message> StdioTransport::receive() {
  for (;;) {
    std::optional<std::string> line = next_line();
    if (!line) {
      close_admissions();
      return std::nullopt;
    }
    std::string_view text = *line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.empty()) continue;
    // Passed over like a line that is not JSON; one that arrives in pieces is
    // already dropped by next_line before it is whole.
    if (text.size() > mcp::kMaxLineBytes) continue;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    mcp::ParsedLine parsed = mcp::parse_line(text);
    if (parsed.kind == mcp::ParsedLine::Kind::Skip) continue;
    if (parsed.kind == mcp::ParsedLine::Kind::Invalid || parsed.kind == mcp::ParsedLine::Kind::Refused) {
      // Answered before the next line is read; an answer that cannot be
      // written ends the input.
      mcp::Message answer = parsed.kind == mcp::ParsedLine::Kind::Refused ? std::move(*parsed.message)
                                                                          : mcp::invalid_request_error();
      if (!mcp::send_and_wait(*this, std::move(answer))) {
        close_admissions();
        return std::nullopt;
      }
      continue;
    }
    mcp::Message& message = *parsed.message;
    if (auto* request = std::get_if<mcp::Request>(&message); request != nullptr && is_send_call(*request)) {
      std::optional<ResponseAdmissionCall> call = admissions_->admit_send(request->id);
      if (!call) {
        // A refused call is dropped unanswered and ends the input.
        close_admissions();
        return std::nullopt;
      }
      request->extensions.insert(std::move(*call));
    } else if (auto* notification = std::get_if<mcp::Notification>(&message)) {
      if (auto id = mcp::cancelled_request(*notification)) admissions_->cancel_admission(*id);
    }
    return std::move(message);
  }
}

std::optional<std::string> StdioTransport::next_line() {
  for (;;) {
    std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      if (discarding_) {
        // The end of a line over the cap: reading goes on after it.
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        discarding_ = false;
        continue;
      }
      return take_line(end);
    }
    if (discarding_) {
      buffer_.clear();
    } else if (buffer_.size() > mcp::kMaxLineBytes + 1) {
      // Longer than any line that is read, even one ended by a carriage
      // return: its bytes are dropped as they come, up to its line feed.
      std::string().swap(buffer_);
      discarding_ = true;
    }
    scanned_ = buffer_.size();
    if (input_done_ || !fill()) {
      input_done_ = true;
      if (discarding_) buffer_.clear();
      if (buffer_.empty()) return std::nullopt;
      // The last line may end without a line feed.
      scanned_ = 0;
      return std::exchange(buffer_, std::string());
    }
  }
}

std::string StdioTransport::take_line(std::size_t end) {
  scanned_ = 0;
  if (buffer_.capacity() <= kKeptCapacity) {
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }
  // A long line takes the buffer it grew with it, to be let go once the line
  // is read; the little that follows it starts a buffer of its own.
  std::string rest = buffer_.substr(end + 1);
  std::string line = std::move(buffer_);
  line.resize(end);
  buffer_ = std::move(rest);
  return line;
}

void StdioTransport::end_input_at(std::chrono::steady_clock::time_point deadline) { input_deadline_ = deadline; }

bool StdioTransport::input_readable_by(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    struct pollfd readable {input_, POLLIN, 0};
    int n = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (n < 0 && errno == EINTR) continue;
    // A failed poll leaves the answer to the read.
    if (n != 0) return true;
  }
}

bool StdioTransport::fill() {
  const std::size_t before = buffer_.size();
  const std::size_t needed = before + kReadChunk;
  if (needed > buffer_.capacity()) {
    // Doubled as usual until a doubling would reach the cap; then grown
    // once to what the longest line needs (the cap, its carriage return and
    // the chunk read with it), so that a line near the cap is not copied
    // into a buffer of twice the cap.
    constexpr std::size_t most = mcp::kMaxLineBytes + 1 + kReadChunk;
    std::size_t doubled = 2 * buffer_.capacity();
    buffer_.reserve(std::max(needed, doubled >= mcp::kMaxLineBytes ? most : doubled));
  }
  // Read straight into the buffer's room: a long line is not copied once
  // more on its way in.
  buffer_.resize(needed);
  if (input_deadline_ && !input_readable_by(*input_deadline_)) {
    buffer_.resize(before);
    input_ended();
    return false;
  }
  // Read on the loop's own thread: it has nothing else to do meanwhile, and
  // a line handed over from another thread would cost a wake-up on the way
  // of every request.
  ssize_t n;
  do {
    n = ::read(input_, buffer_.data() + before, kReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    buffer_.resize(before);
    // End of file and a read error both end the input.
    input_ended();
    return false;
  }
  buffer_.resize(before + static_cast<std::size_t>(n));
  return true;
}

void StdioTransport::input_ended() {
  StdinClosed::Sender sender = std::move(stdin_closed_);
  sender.send(std::chrono::steady_clock::now());
}

void StdioTransport::close_admissions() {
  admissions_->close_admissions();
  std::uint64_t one = 1;
  // A full counter already wakes every waiter; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(closed_wake_.get(), &one, sizeof one);
}

void StdioTransport::send(mcp::Message message, mcp::WriteDone done) {
  std::optional<PendingResponseWrite> pending;
  if (const ResponseWriteTicket* ticket = write_ticket(message)) {
    AnswerWrite write = admissions_->begin_write(*ticket);
    if (write.kind == AnswerWrite::Kind::Withheld) {
      // The client cancelled the call and its reply went back to the
      // session: the answer is not written.
      if (done) done({});
      return;
    }
    if (write.pending) pending.emplace(std::move(*write.pending));
  }
  std::string line = mcp::write_message(message);
  line.push_back('\n');
  std::unique_lock lock(write_mutex_);
  write_changed_.wait(lock, [&] { return writer_closed_ || frames_.size() < kQueueLimit; });
  if (writer_closed_) {
    lock.unlock();
    // Never written: a tracked reply goes back.
    pending.reset();
    if (done) done(std::unexpected(transport_closed()));
    return;
  }
  Frame frame{std::move(line), std::move(done), std::move(pending)};
  if (writing_ || !frames_.empty()) {
    frames_.push_back(std::move(frame));
    lock.unlock();
    write_changed_.notify_all();
    return;
  }
  // Nothing is being written and nothing waits: the line goes out from this
  // thread as far as the output takes it without blocking, which spares the
  // writer's wake-up on the way of every answer. Whatever does not fit at
  // once is left to the writer, ahead of anything queued meanwhile.
  writing_ = true;
  lock.unlock();
  start_line(frame);
  IoResult<void> written;
  bool finished = write_ready(frame, written);
  if (finished) {
    settle(frame, std::move(written));
    lock.lock();
  } else {
    lock.lock();
    if (writer_running_) {
      frames_.push_front(std::move(frame));
    } else {
      // The writer has ended (the transport closed meanwhile): the rest of
      // the line is never written.
      lock.unlock();
      settle(frame, std::unexpected(transport_closed()));
      lock.lock();
    }
  }
  writing_ = false;
  // Only queued lines wait for the role; with none, no one is woken.
  const bool queued = !frames_.empty();
  lock.unlock();
  if (queued) write_changed_.notify_all();
}

void StdioTransport::start_line(Frame& frame) {
  // A line given up part-way is ended before the next one, so that one
  // broken line does not swallow the answer after it.
  if (frame.started) return;
  frame.started = true;
  if (line_open_) frame.line.insert(0, 1, '\n');
}

void StdioTransport::settle(Frame& frame, IoResult<void> written) {
  if (frame.sent != 0) line_open_ = frame.line[frame.sent - 1] != '\n';
  if (frame.pending) {
    if (written) {
      frame.pending->settle_written();
    } else {
      frame.pending->settle_failed();
    }
  }
  if (frame.done) frame.done(std::move(written));
}

bool StdioTransport::write_ready(Frame& frame, IoResult<void>& written) {
  while (frame.sent < frame.line.size()) {
    pollfd ready{output_, POLLOUT, 0};
    int n = ::poll(&ready, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = std::unexpected(IoError::last_os_error());
      return true;
    }
    if (n == 0) return false;
    std::size_t piece = std::min(kWritePiece, frame.line.size() - frame.sent);
    ssize_t put = ::write(output_, frame.line.data() + frame.sent, piece);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      written = std::unexpected(IoError::last_os_error());
      return true;
    }
    frame.sent += static_cast<std::size_t>(put);
  }
  written = {};
  return true;
}

void StdioTransport::write_frames() {
  std::unique_lock lock(write_mutex_);
  for (;;) {
    write_changed_.wait(lock, [&] { return writer_closed_ || (!frames_.empty() && !writing_); });
    if (writer_closed_) break;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    writing_ = true;
    lock.unlock();
    write_changed_.notify_all();
    start_line(frame);
    IoResult<void> written = write_frame(frame.line, frame.sent);
    settle(frame, std::move(written));
    lock.lock();
    writing_ = false;
  }
  std::deque<Frame> left = std::move(frames_);
  frames_.clear();
  writer_running_ = false;
  lock.unlock();
  write_changed_.notify_all();
  for (Frame& frame : left) {
    frame.pending.reset();
    if (frame.done) frame.done(std::unexpected(transport_closed()));
  }
}

IoResult<void> StdioTransport::write_frame(const std::string& line, std::size_t& offset) {
  while (offset < line.size()) {
    pollfd fds[2] = {{output_, POLLOUT, 0}, {closed_wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // The write goes first when both are ready.
    if (fds[0].revents != 0) {
      std::size_t piece = std::min(kWritePiece, line.size() - offset);
      ssize_t n = ::write(output_, line.data() + offset, piece);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(IoError::last_os_error());
      }
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (fds[1].revents != 0) return std::unexpected(IoError::from_os(EPIPE));
  }
  return {};
}

void StdioTransport::close() {
  close_admissions();
  // The worker shutdown waits for the end of input; a transport that closes
  // without having seen it lets the shutdown go on with the current time.
  stdin_closed_.reset();
  {
    std::lock_guard lock(write_mutex_);
    writer_closed_ = true;
  }
  write_changed_.notify_all();
  if (writer_.valid()) {
    writer_.wait();
    writer_ = {};
  }
}

}  // namespace tarvick::server_transport
