/*
 * Feeds a child's input and collects its output on separate threads, so neither transfer waits for
 * the other, and shortens long text for messages. Each thread owns its descriptor and closes it
 * before sending the outcome, so whoever receives the outcome knows the descriptor is already
 * closed.
 */
#include "resolver/process/capture.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/utf8.hpp"

namespace tarvick::resolver::process {

namespace {

constexpr std::size_t kDetailLimit = 4096;

std::string omitted_line(unsigned long long count) { return fmt::format("\n[... {} bytes omitted ...]\n", count); }

}  // namespace

// Fills the head first, then the tail, then overwrites the oldest tail byte. With a limit of 4,
// "abcdefghij" leaves "abcd" in the head and "ijgh" in the ring, with tail_start_ 2 and omitted_
// 2.
void BoundedCapture::append(std::string_view bytes) {
  if (head_.size() < limit_) {
    std::size_t n = std::min(limit_ - head_.size(), bytes.size());
    head_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  for (char c : bytes) {
    if (tail_.size() < limit_) {
      tail_.push_back(c);
    } else {
      tail_[tail_start_] = c;
      tail_start_ = (tail_start_ + 1) % limit_;
      ++omitted_;
    }
  }
}

std::string BoundedCapture::finish() && {
  std::string out = std::move(head_);
  if (omitted_ > 0) out += omitted_line(omitted_);
  // The oldest byte sits at tail_start_, so "ijgh" with start 2 comes out as "ghij". Before the
  // ring wraps the start is 0 and the second append adds nothing.
  out.append(tail_, tail_start_, std::string::npos);
  out.append(tail_, 0, tail_start_);
  return out;
}

// Reading ends only once every copy of the write end is closed, including one inherited by a
// grandchild. A read error discards the output gathered so far.
Channel<ReadOutcome>::Receiver start_pipe_reader(UniqueFd pipe) {
  auto [sender, receiver] = Channel<ReadOutcome>::create();
  std::thread([fd = std::move(pipe), sender = std::move(sender)]() mutable {
    BoundedCapture capture;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        capture.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      } else if (n == 0) {
        fd.reset();
        sender.send(std::move(capture).finish());
        return;
      } else if (errno != EINTR) {
        auto error = IoError::last_os_error();
        fd.reset();
        sender.send(std::unexpected(std::move(error)));
        return;
      }
    }
  }).detach();
  return std::move(receiver);
}

Channel<WriteOutcome>::Receiver start_stdin_writer(UniqueFd pipe, std::string input) {
  auto [sender, receiver] = Channel<WriteOutcome>::create();
  std::thread([fd = std::move(pipe), input = std::move(input), sender = std::move(sender)]() mutable {
    // A child that closed its input makes the write fail with EPIPE; blocked
    // here, SIGPIPE stays with this thread and ends with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    WriteOutcome outcome;
    std::size_t written = 0;
    while (written < input.size()) {
      ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
      } else if (errno != EINTR) {
        outcome = IoError::last_os_error();
        break;
      }
    }
    // Closing the pipe is what signals end of input to the child, also when the input is empty and
    // nothing was written.
    fd.reset();
    sender.send(std::move(outcome));
  }).detach();
  return std::move(receiver);
}

Channel<WriteOutcome>::Receiver completed_stdin() {
  auto [sender, receiver] = Channel<WriteOutcome>::create();
  sender.send(WriteOutcome{});
  return std::move(receiver);
}

std::string message_detail(std::string_view bytes) {
  std::string decoded;
  utf8::decode_lossy(bytes, decoded);
  std::string_view text = utf8::trim_white_space(decoded);
  if (text.size() <= 2 * kDetailLimit) return std::string(text);
  // Both cuts fall on character boundaries, and the count is in decoded bytes. For 10000 ASCII
  // bytes the head ends at 4096, the tail starts at 5904 and 1808 are reported omitted. The length
  // check above keeps the two parts from overlapping.
  std::size_t head_end = utf8::floor_char_boundary(text, kDetailLimit);
  std::size_t tail_start = utf8::ceil_char_boundary(text, text.size() - kDetailLimit);
  return std::string(text.substr(0, head_end)) + omitted_line(tail_start - head_end) +
         std::string(text.substr(tail_start));
}

}  // namespace tarvick::resolver::process
