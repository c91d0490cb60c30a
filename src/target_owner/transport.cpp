#include "target_owner/transport.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/internal_failure.hpp"
#include "common/io_error.hpp"
#include "common/poll.hpp"
#include "common/process/child_exit.hpp"
#include "common/process/close_inherited.hpp"
#include "common/process/reap.hpp"
#include "common/process/stop.hpp"
#include "common/process/wait_status.hpp"
#include "common/process/wakeable_pipe_reader.hpp"
#include "common/utf8.hpp"
#include "launch_protocol/stream_reader.hpp"
#include "launch_protocol/retirement.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_owner/spawn_thread.hpp"

namespace tarvick::target_owner {
namespace {

using namespace std::chrono_literals;
using launch_protocol::FrameType;

/// The first chunk the re-framer looked at, then the rest of the pipe.
class PrefixedSource final : public process::RelayStdoutReader {
 public:
  PrefixedSource(std::string prefix, std::unique_ptr<process::RelayStdoutReader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

  IoResult<std::size_t> read(char* buffer, std::size_t size) override {
    if (offset_ < prefix_.size()) {
      const std::size_t n = std::min(size, prefix_.size() - offset_);
      std::memcpy(buffer, prefix_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    return rest_->read(buffer, size);
  }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::unique_ptr<process::RelayStdoutReader> rest_;
};

/// Hands the launcher its bootstrap frame, then copies the server's input to
/// it until that input ends or the run is cancelled. Its outcome is not
/// used: the transport's end and the launch stream tell what happened. Every
/// descriptor is closed when it returns, so the launcher sees its input end.
void forward_input(std::string frame, UniqueFd transport_stdin, UniqueFd cancel, int input_fd) {
  auto input_cancel = launch_protocol::duplicate_descriptor(cancel.get());
  auto to = launch_protocol::nonblocking_stream(std::move(transport_stdin), std::move(cancel), std::nullopt);
  if (!to || !input_cancel) return;
  if (!launch_protocol::transfer::write_all(*to, frame)) return;
  auto input = launch_protocol::duplicate_descriptor(input_fd);
  if (!input) return;
  auto from = launch_protocol::nonblocking_stream(std::move(*input), std::move(*input_cancel), std::nullopt);
  if (!from) return;
  (void)launch_protocol::transfer::copy_available(*from, *to);
}

/// Writes one typed frame of the owner's stream, unless the loop closed the
/// fence; "target transfer cancelled" then.
IoResult<void> write_frame(OutputFence& fence, launch_protocol::TransferStream& stream, FrameType type,
                           std::string_view payload) {
  IoResult<void> written;
  if (!fence.write([&](launch_protocol::UnfinishedFrame& unfinished) {
        written = launch_protocol::transfer::write_typed_frame(stream, type, payload, unfinished);
      })) {
    return std::unexpected(IoError(IoErrorKind::Other, "target transfer cancelled"));
  }
  return written;
}

/// Reads the launcher's launch stream and writes it again as the owner's:
/// the owner's greeting, the runner's repository ledger if one came, then
/// the runtime's output in data frames. Success
/// only for a stream that ended with a retirement report without error.
Result<void> reframe_launch_stream(const launch_protocol::Hello& hello, std::string label, UniqueFd transport_stdout,
                                   UniqueFd exit_wake, UniqueFd cancel, int output_fd, OutputFence& fence) {
  auto pipe = std::make_unique<process::WakeablePipeReader>(std::move(transport_stdout), exit_wake.get());
  std::string first(8192, '\0');
  IoResult<std::size_t> got = 0;
  do {
    got = pipe->read(first.data(), first.size());
  } while (!got && got.error().kind() == IoErrorKind::Interrupted);
  if (!got) return fail(got.error().message());
  first.resize(*got);
  // Anything but a greeting or a report first is not a launch stream (a
  // shell's message, the engine's complaint): passed on as text.
  if (!first.empty() && first[0] != static_cast<char>(FrameType::Greeting) &&
      first[0] != static_cast<char>(FrameType::Retirement)) {
    std::string text;
    utf8::decode_lossy(first, text);
    return fail(fmt::format("unexpected stdout in {} launch protocol: {}", label, text));
  }
  auto output = launch_protocol::duplicate_descriptor(output_fd);
  if (!output) return std::unexpected(output.error());
  auto stream = launch_protocol::nonblocking_stream(std::move(*output), std::move(cancel), std::nullopt);
  if (!stream) return std::unexpected(stream.error());
  // The runner's repository ledger goes on as the launcher framed it, ahead
  // of the output that followed it.
  launch_protocol::RepositoryLedgerSink ledger = [&](std::string text) -> IoResult<void> {
    for (std::string_view payload : launch_protocol::repository_ledger_payloads(text)) {
      if (auto written = write_frame(fence, *stream, FrameType::RepositoryLedger, payload); !written) return written;
    }
    return {};
  };
  launch_protocol::LaunchStreamReader reader(std::make_unique<PrefixedSource>(std::move(first), std::move(pipe)), label,
                                             std::make_shared<launch_protocol::TargetRetirement>(), {},
                                             std::move(ledger));
  if (auto written = write_frame(fence, *stream, FrameType::Greeting, json::record_to_string(hello)); !written) {
    return fail(written.error().message());
  }
  std::string buffer(launch_protocol::kMaxTypedFrame, '\0');
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return fail(n.error().message());
    }
    if (*n == 0) return {};
    if (auto written = write_frame(fence, *stream, FrameType::Data, std::string_view(buffer.data(), *n)); !written) {
      return fail(written.error().message());
    }
  }
}

/// The two threads of a run, let go unjoined on the early error returns:
/// they end by themselves once their pipes close or the handle is
/// cancelled, and the fence keeps a late frame off the owner's stream.
struct RunThreads {
  Task<std::monostate> forwarder;
  Task<Result<void>> reframer;
  void let_go() {
    forwarder.detach();
    reframer.detach();
  }
};

}  // namespace

Result<void> run_transport(tarvick::process::Command command, const launch_protocol::Bootstrap& bootstrap,
                           const launch_protocol::Hello& hello, std::string_view label,
                           const process::CancellationPipe& cancellation, const OwnerStreams& streams,
                           const std::shared_ptr<OutputFence>& fence) {
  command.stdin_mode = tarvick::process::Stdio::Pipe;
  command.stdout_mode = tarvick::process::Stdio::Pipe;
  command.stderr_mode = tarvick::process::Stdio::Inherit;
  command.new_process_group = true;
  command.pre_exec.push_back(process::close_inherited_pre_exec);
  auto child = tarvick::process::spawn(command);
  if (!child) {
    process::cancel(cancellation);
    return fail(fmt::format("cannot execute target transport: {}", child.error().message()));
  }
  const pid_t pid = child->pid;
  // Every failure from here on ends the transport first: it must not run
  // on while the owner retires the target under it.
  auto abandon = [&](std::string text) -> Result<void> {
    process::cancel(cancellation);
    (void)tarvick::process::kill_group_and_reap(pid);
    return fail(std::move(text));
  };

  auto exit_pipe = make_pipe();
  if (!exit_pipe) return abandon(exit_pipe.error().message());
  const int exit_fd = exit_pipe->read_end.get();
  auto observer = process::start_observer(pid, process::ExitNotice::wake_descriptor(std::move(exit_pipe->write_end)));
  if (!observer) return abandon(observer.error().message());

  if (!child->stdin_pipe) internal_failure("attachment stdin");
  if (!child->stdout_pipe) internal_failure("attachment stdout");

  auto forward_cancel = launch_protocol::duplicate_descriptor(cancellation.read_fd());
  if (!forward_cancel) return abandon(forward_cancel.error().message());
  auto reframe_cancel = launch_protocol::duplicate_descriptor(cancellation.read_fd());
  if (!reframe_cancel) return abandon(reframe_cancel.error().message());
  auto stop_pipe = make_pipe();
  if (!stop_pipe) return abandon(stop_pipe.error().message());
  auto frame = launch_protocol::encode_bootstrap_frame(bootstrap);
  if (!frame) return abandon(frame.error().message());
  auto exit_wake = launch_protocol::duplicate_descriptor(exit_fd);
  if (!exit_wake) return abandon(exit_wake.error().message());

  RunThreads threads;
  threads.forwarder =
      expect_task_spawned<std::monostate>([frame = std::move(*frame), in = std::move(child->stdin_pipe),
                                           cancel = std::move(*forward_cancel), input_fd = streams.input_fd]() mutable {
        forward_input(std::move(frame), std::move(in), std::move(cancel), input_fd);
      });
  threads.reframer = expect_task_spawned<Result<void>>(
      [hello, label = std::string(label), out = std::move(child->stdout_pipe), wake = std::move(*exit_wake),
       cancel = std::move(*reframe_cancel), output_fd = streams.output_fd, fence,
       stop = std::move(stop_pipe->write_end)]() mutable {
        Result<void> result = reframe_launch_stream(hello, std::move(label), std::move(out), std::move(wake),
                                                    std::move(cancel), output_fd, *fence);
        stop.reset();  // wakes the run, after the result is set
        return result;
      });
  const int stop_fd = stop_pipe->read_end.get();

  // Cancellation, then the re-framer's end, then the transport's exit.
  std::optional<int> status;
  bool killed_after_stream_end = false;
  {
    const PollEntry entries[] = {{cancellation.read_fd(), POLLIN}, {stop_fd, POLLIN}, {exit_fd, POLLIN}};
    auto ready = poll_until(entries, std::nullopt);
    if (!ready) {
      threads.let_go();
      return abandon(ready.error().message());
    }
    if ((*ready)[0] != 0 || (*ready)[1] != 0) {
      killed_after_stream_end = (*ready)[0] == 0;
      ::kill(-pid, SIGKILL);
    } else {
      auto reaped = tarvick::process::reap(pid);
      if (!reaped) {
        threads.let_go();
        process::cancel(cancellation);
        return fail(reaped.error().message());
      }
      status = *reaped;
      if (*status == 0) {
        // Let the re-framer pass on everything the transport wrote.
        const PollEntry rest[] = {{cancellation.read_fd(), POLLIN}, {stop_fd, POLLIN}};
        if (auto again = poll_until(rest, std::nullopt); !again) {
          threads.let_go();
          process::cancel(cancellation);
          return fail(again.error().message());
        }
      }
    }
  }

  // Stops the forwarder and any blocked write of the re-framer.
  process::cancel(cancellation);
  if (!status) {
    auto stopped =
        process::stop_child(pid, *observer, {.grace = 1s, .kill_scope = process::KillScope::Group, .kill_wait = 1s});
    if (!stopped) {
      threads.let_go();
      return fail(stopped.error().message());
    }
    if (!stopped->wait_status) {
      threads.let_go();
      return fail("target execution transport did not exit");
    }
    status = stopped->wait_status;
  }

  (void)threads.forwarder.join();
  std::optional<Result<void>> reframed = threads.reframer.join();
  if (!reframed) return fail("target output task panicked");
  if (!*reframed) return std::unexpected(reframed->error());
  // A transport killed because the launch stream had already ended cleanly
  // (the attach command lingers after the stream closed) did its work.
  if (*status != 0 && !killed_after_stream_end) {
    return fail(
        fmt::format("target execution transport exited with {}", tarvick::process::describe_wait_status(*status)));
  }
  return {};
}

}  // namespace tarvick::target_owner
