/*
 * Runs the server's end of a preparation session around one `ssh` process. The reader, the writer
 * and the exit observer post to one event queue; the owner thread takes from it and feeds the
 * writer through a second queue. The start hands out the discovery's control, waits for the answer
 * to request 0 and then returns a client that posts to the same event queue. Teardown belongs to
 * the owner thread and keeps one order: close the input queue, wake and join both pipe threads,
 * stop `ssh`, join the stderr copier, and then make `owner_done` ready.
 */
#include "ssh/preparation/client/session.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <cerrno>
#include <thread>

#include "common/fd.hpp"
#include "common/process/child_exit.hpp"
#include "common/process/close_inherited.hpp"
#include "common/process/command.hpp"
#include "common/process/reap.hpp"
#include "common/process/stderr_copier.hpp"
#include "common/process/stop.hpp"
#include "settings/target/validate.hpp"
#include "ssh/preparation/client/start_failure.hpp"
#include "launch_protocol/transfer.hpp"
#include "target_kind/kinds.hpp"

namespace tarvick::ssh::preparation::client {

namespace {

using launch_protocol::TransferStream;

/// A stream over one pipe of `ssh`, woken by the cancellation pipe.
Result<TransferStream> pipe_stream(UniqueFd fd, UniqueFd cancel) {
  // There is no deadline, because a session may stay idle between requests for any length of time.
  // A wait ends by data, by the end of the pipe or by the cancellation.
  return launch_protocol::nonblocking_stream(std::move(fd), std::move(cancel), std::nullopt);
}

// Posts one `Output` event for each decoded frame. The first failure, of the transfer or of the
// decoding, goes out as the error of the same event and ends the thread, so the owner has one
// place to learn that the host's side is lost.
void read_messages(EventSender events, UniqueFd stdout_pipe, UniqueFd cancel) {
  auto stream = pipe_stream(std::move(stdout_pipe), std::move(cancel));
  if (!stream) {
    events.send(event::Output{std::unexpected(stream.error().message())});
    return;
  }
  for (;;) {
    auto payload = launch_protocol::transfer::read_frame(*stream, kMaxMessageBytes, kFrameLabel);
    if (!payload) {
      events.send(event::Output{std::unexpected(payload.error().message())});
      return;
    }
    auto message = decode_output(*payload);
    if (!message) {
      events.send(event::Output{std::unexpected(std::move(message.error()))});
      return;
    }
    const bool closed = std::holds_alternative<output::Closed>(*message);
    if (closed) {
      // The host's last word: anything after it means the session did not
      // end the way the host said.
      char byte = 0;
      // Waits for one byte more. A result of 0 is the end of the stream, so the owner gets
      // `Closed` after `ssh` has really closed its output and not merely after the host announced
      // it.
      auto more = launch_protocol::transfer::read_cancellable(*stream, &byte, 1);
      if (!more) {
        events.send(event::Output{std::unexpected(more.error().message())});
        return;
      }
      if (*more != 0) {
        events.send(event::Output{std::unexpected(std::string("unexpected stdout after SSH preparation shutdown"))});
        return;
      }
    }
    if (!events.send(event::Output{std::move(*message)}) || closed) return;
  }
}

// Writes the owner's messages in queue order, one frame each. When the queue has been closed the
// loop ends, and destroying the stream closes the pipe, which is how the remote side sees the end
// of its input. A failure is posted once and the rest of the queue is left unsent.
void write_messages(Channel<Input>::Receiver inputs, EventSender events, UniqueFd stdin_pipe, UniqueFd cancel) {
  auto stream = pipe_stream(std::move(stdin_pipe), std::move(cancel));
  if (!stream) {
    events.send(event::WriterFailed{stream.error().message()});
    return;
  }
  while (auto message = inputs.receive()) {
    auto json = encode_input(*message);
    if (!json) {
      events.send(event::WriterFailed{std::move(json.error())});
      return;
    }
    auto frame = launch_protocol::encode_record_frame(*json);
    if (!frame) {
      events.send(event::WriterFailed{frame.error().message()});
      return;
    }
    if (auto written = launch_protocol::transfer::write_all(*stream, *frame); !written) {
      events.send(event::WriterFailed{written.error().message()});
      return;
    }
  }
}

/// What the owner thread leaves for the start to explain a failure with,
/// filled before the thread's end is announced.
struct OwnerEnd {
  // Chooses the failure text: false with exit status 127 gives the text about a program that could
  // not be started, true with the same status gives the general one.
  bool heard_from_host = false;
  // Whether the owner itself ended with an error. If not, the start returns the host's discovery
  // failure unchanged.
  bool failed = false;
  // The raw form of `waitpid`, not an exit code: exit 127 is stored as 32512 and has to be
  // decoded.
  std::optional<int> wait_status;
};

/// What the owner thread takes over.
struct OwnerParts {
  EventReceiver events;
  // The owner's send function and the teardown share this one optional, so resetting it closes the
  // queue for both.
  std::shared_ptr<std::optional<Channel<Input>::Sender>> to_writer;
  RunReply discovery_reply;
  // The control given to the start's sink holds the same state, which ties that control to the
  // discovery.
  std::shared_ptr<PreparationControlState> discovery_state;
  std::shared_ptr<FailureLatch> state;
  input::Open open;
  process::ChildExitObserver observer;
  std::thread reader;
  std::thread writer;
  pid_t pid = -1;
  UniqueFd cancel_write;
  /// Copies the standard error of `ssh` on; stops once `ssh` has exited.
  Task<> stderr_copier;
  std::shared_ptr<OwnerEnd> end;
  std::promise<void> done;
};

// Runs the session to its end and then dismantles it. The inner block destroys the owner before
// the queue is closed. All of `end` is written before `done` is set, so whoever has waited for
// `owner_done` may read it without a lock.
void owner_thread(OwnerParts parts) {
  {
    auto to_writer = parts.to_writer;
    Owner owner([to_writer](Input message) { return *to_writer && (*to_writer)->send(std::move(message)); },
                parts.state, std::move(parts.discovery_reply), std::move(parts.discovery_state));
    owner.start(std::move(parts.open), std::chrono::steady_clock::now());
    run_owner(owner, parts.events);
    parts.end->heard_from_host = owner.heard_from_host();
    parts.end->failed = owner.error().has_value();
  }
  // The writer finds its queue closed and closes the input of `ssh`; the
  // cancellation wakes a reader or writer still waiting.
  parts.to_writer->reset();
  parts.cancel_write.reset();
  if (parts.reader.joinable()) parts.reader.join();
  if (parts.writer.joinable()) parts.writer.join();
  // `ssh` shares the server's process group: only it is killed, and the
  // reap waits as long as the kill takes.
  auto stopped = process::stop_child(parts.pid, parts.observer,
                                     {.grace = kSshExitTimeout,
                                      .kill_scope = process::KillScope::Child,
                                      .kill_wait = std::chrono::nanoseconds::max()});
  if (stopped && stopped->wait_status) parts.end->wait_status = *stopped->wait_status;
  // `ssh` is gone: the copier stops once it has copied what the pipe held.
  parts.stderr_copier.join();
  parts.done.set_value();
}

// "a\nb" gives "b", and a text without a newline is returned whole. A trailing newline would give
// an empty line, so the caller must pass text that has been trimmed.
std::string last_line(const std::string& lines) {
  std::size_t newline = lines.rfind('\n');
  return newline == std::string::npos ? lines : lines.substr(newline + 1);
}

}  // namespace

// Cleanup changes hands halfway. Until the owner thread is started, a failure kills and reaps
// `ssh` here through `abandon`; after that, failures go through `shutdown` and the owner thread
// does the reaping. Calling `abandon` later could signal a process id that has already been
// reused.
Result<OpenedSession> start_session(const target::SshSession& session, const Selections& selections,
                                    const ControlSink& sink) {
  auto command_line = ssh::target::command_line(session, target_kind::kSsh.prepare_subcommand);
  if (!command_line) return std::unexpected(std::move(command_line.error()));
  tarvick::process::Command command(command_line->program);
  for (const auto& argument : command_line->arguments) command.arg(argument);
  command.stdin_mode = tarvick::process::Stdio::Pipe;
  command.stdout_mode = tarvick::process::Stdio::Pipe;
  // Passed on as before, and its last line kept: why `ssh` failed is there.
  command.stderr_mode = tarvick::process::Stdio::Pipe;
  command.pre_exec.push_back(&process::close_inherited_pre_exec);
  auto child = tarvick::process::spawn(command);
  if (!child) return fail(fmt::format("cannot start SSH preparation: {}", child.error().message()));
  const pid_t pid = child->pid;
  // Until the owner thread takes `ssh` over, a failure here must not leave it
  // running unreaped.
  auto abandon = [pid] {
    (void)::kill(pid, SIGKILL);
    (void)tarvick::process::reap(pid);
  };

  auto [event_sender, events] = Channel<ClientEvent>::create();
  auto [input_sender, inputs] = Channel<Input>::create();
  auto cancel = make_pipe();
  if (!cancel) {
    abandon();
    return fail(cancel.error().message());
  }
  // Each stream owns its descriptor, so the two threads need separate read ends of the one pipe.
  // Closing the write end wakes both.
  auto reader_cancel = launch_protocol::duplicate_descriptor(cancel->read_end.get());
  if (!reader_cancel) {
    abandon();
    return std::unexpected(std::move(reader_cancel.error()));
  }
  std::thread reader(
      [sender = event_sender, out = std::move(child->stdout_pipe), wake = std::move(*reader_cancel)]() mutable {
        read_messages(std::move(sender), std::move(out), std::move(wake));
      });
  std::thread writer([inputs = std::move(inputs), sender = event_sender, in = std::move(child->stdin_pipe),
                      wake = std::move(cancel->read_end)]() mutable {
    write_messages(std::move(inputs), std::move(sender), std::move(in), std::move(wake));
  });
  auto stderr_exit = make_pipe();
  if (!stderr_exit) {
    cancel->write_end.reset();
    // Destroying a joinable `std::thread` ends the process. Both threads own what they use, so
    // they may outlive this call.
    reader.detach();
    writer.detach();
    abandon();
    return fail(stderr_exit.error().message());
  }
  // Shared with the copier, which fills it while it passes the text on; the failure path below
  // reads it after the copier has been joined.
  auto ssh_stderr = std::make_shared<process::LauncherStderr>();
  Task<> stderr_copier = process::start_launcher_stderr_copier(
      std::move(child->stderr_pipe), std::move(stderr_exit->read_end), STDERR_FILENO, ssh_stderr);
  // Open while `ssh` runs. The exit notice closes it, which tells the copier to finish even if
  // another process still holds the stderr pipe open.
  auto ssh_running = std::make_shared<UniqueFd>(std::move(stderr_exit->write_end));
  auto on_exit = [sender = event_sender, ssh_running] {
    ssh_running->reset();
    sender.send(event::Exited{});
  };
  auto observer = process::start_observer(pid, process::ExitNotice::post(std::move(on_exit)));
  if (!observer) {
    // The reader and writer end on their own once their cancellation closes.
    cancel->write_end.reset();
    reader.detach();
    writer.detach();
    abandon();
    return std::unexpected(std::move(observer.error()));
  }

  auto discovery_state = std::make_shared<PreparationControlState>();
  auto [discovery_reply, discovery_answer] = Channel<Result<json::Value>>::create();
  auto client = std::make_shared<SshPreparationClient>();
  client->events = event_sender;
  client->state = session.state;
  std::promise<void> done;
  client->owner_done = done.get_future().share();
  auto owner_end = std::make_shared<OwnerEnd>();

  // Aggregate initialisation follows the member order of `OwnerParts`: a new member needs its
  // value at the same place here.
  OwnerParts parts{std::move(events),
                   std::make_shared<std::optional<Channel<Input>::Sender>>(std::move(input_sender)),
                   std::move(discovery_reply),
                   discovery_state,
                   session.state,
                   input::Open{kProtocolVersion, std::string(kProtocolBuild), session.workspace(), selections},
                   std::move(*observer),
                   std::move(reader),
                   std::move(writer),
                   pid,
                   std::move(cancel->write_end),
                   std::move(stderr_copier),
                   owner_end,
                   std::move(done)};
  std::thread(owner_thread, std::move(parts)).detach();
  // The start gives up its own sender, so that it does not keep the event queue open by itself.
  event_sender.reset();

  SharedOperationControl control = new_control(client->events, discovery_state, 0);
  // The control is handed over before the wait below, so that the discovery can be cancelled while
  // it runs.
  if (auto admitted = sink(control); !admitted) {
    (void)control->cancel();
    (void)shutdown(*client);
    return std::unexpected(std::move(admitted.error()));
  }
  auto answer = discovery_answer.receive();
  auto failed = [&](std::string text) -> Result<OpenedSession> {
    (void)shutdown(*client);
    return fail(std::move(text));
  };
  // No value means that the reply channel was dropped without an answer.
  if (!answer) return failed("SSH preparation discovery stopped");
  if (!*answer) {
    std::string failure = answer->error().message();
    (void)shutdown(*client);
    // The owner has ended; once `ssh` is reaped and its last words copied,
    // they and its status say what went wrong.
    client->owner_done.wait();
    if (!owner_end->failed) return fail(std::move(failure));
    // The copier was joined before `owner_done` became ready, so a deadline of now misses nothing.
    // With exit status 255, no word from the host and the last line "ssh: connect to host h port
    // 22: Connection refused", the text becomes "cannot reach SSH target".
    StartEnd end{session.host(),
                 settings::target::command_of(session.target) == settings::target::ssh_default_command(),
                 owner_end->heard_from_host,
                 owner_end->wait_status,
                 last_line(ssh_stderr->reason_until(std::chrono::steady_clock::now())),
                 session.workspace()};
    return fail(explain_start_failure(end, failure));
  }
  auto discovery = read_discovery(**answer);
  if (!discovery) return failed(fmt::format("invalid remote capability result: {}", discovery.error()));
  return OpenedSession{std::move(client), std::move(*discovery)};
}

// Waits even when `shutdown` reports a failure, and returns that failure afterwards. The check is
// needed because waiting on an invalid future is undefined.
Result<void> shutdown_task(std::shared_ptr<SshPreparationClient> client) {
  Result<void> closed = shutdown(*client);
  if (client->owner_done.valid()) client->owner_done.wait();
  client.reset();
  return closed;
}

}  // namespace tarvick::ssh::preparation::client
