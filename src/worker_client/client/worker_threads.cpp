// The relay command writer, the relay event reader and the worker event
// dispatcher thread.

#include "worker_client/client/worker_threads.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/base64.hpp"
#include "common/deadline.hpp"
#include "common/process/wakeable_pipe_reader.hpp"
#include "launch_protocol/stream_reader.hpp"
#include "protocol/relay_stream.hpp"
#include "transcript/events.hpp"
#include "transcript/recorder.hpp"
#include "worker_client/client/event_dispatch.hpp"
#include "worker_client/client/worker_retirement.hpp"

namespace tarvick::worker_client::client {

namespace wr = protocol;

namespace {

/// The launch stream reader over a target's standard output.
std::unique_ptr<process::RelayStdoutReader> launch_stream_source(
    std::unique_ptr<process::RelayStdoutReader> pipe, const LaunchStream& target) {
  // The kind decides whether generations are recorded and supplies the label the stream reader is
  // given.
  const target_kind::TargetKind& kind = target_session::launch_kind(target.launch.record);
  launch_protocol::TargetGenerationSink generations;
  // The sink stays empty unless the kind records generations and a recorder exists.
  if (kind.records_generations && target.recorder) {
    generations = [recorder = target.recorder](const std::optional<std::string>& container_id,
                                               const std::optional<launch_protocol::SandboxIdentity>& sandbox) {
      // Translates the launch protocol's identity into the transcript's type; an absent sandbox
      // stays absent.
      std::optional<transcript::SandboxIdentity> identity;
      if (sandbox) identity = transcript::SandboxIdentity{sandbox->name, sandbox->id};
      recorder->record_target_generation(container_id, identity);
    };
  }
  // Only a launch handed the server's ledger keeps what its runner wrote
  // back; the start settles it once the worker is ready.
  launch_protocol::RepositoryLedgerSink ledger;
  if (target.launch.repository_ledger) {
    ledger = [report = target.launch.repository_ledger](std::string text) -> IoResult<void> {
      report->store(std::move(text));
      return {};
    };
  }
  // The retirement record handed over here is the one start_relay_event_reader checks with
  // confirm_retirement once the stream has been read.
  return std::make_unique<launch_protocol::LaunchStreamReader>(
      std::move(pipe), std::string(kind.label), target.launch.retirement, std::move(generations), std::move(ledger));
}

}  // namespace

// Rounds up, so time that is left never turns into a grace of 0: 1 ns gives 1 ms, and 1,500,000 ns
// gives 1 + 1 = 2 ms.
std::uint64_t shutdown_grace_millis(Clock::time_point deadline, Clock::time_point now) {
  // Without this check a past deadline would give a negative count, which turns into a huge
  // unsigned grace.
  if (deadline <= now) return 0;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  auto millis = static_cast<std::uint64_t>(left / 1'000'000) + (left % 1'000'000 != 0 ? 1 : 0);
  return millis;
}

// The thread owns the relay's stdin. It writes the target's first frame if there is one, opens the
// input to direct writes, then writes queued messages until it is told to close, its senders are
// gone or a write fails. Each way out goes through finish.
Task<> start_relay_command_writer(RelayCommandChannel::Receiver commands, UniqueFd relay_stdin,
                                  std::shared_ptr<RelayInputState> input, DispatcherChannel::Sender dispatcher,
                                  std::optional<target_session::TargetLaunch> target) {
  return Task<>::spawn([commands = std::move(commands), relay_stdin = std::move(relay_stdin), input = std::move(input),
                        dispatcher = std::move(dispatcher), target = std::move(target)]() mutable {
    // The descriptor is closed only after direct writes have stopped, so a
    // sender never writes to a number the process has reused.
    auto finish = [&] {
      input->close();
      commands.close();
      relay_stdin.reset();
    };
    if (target) {
      // Written before the input is opened, so no command can reach the relay ahead of the
      // bootstrap frame.
      if (IoResult<void> written = write_fully(relay_stdin.get(), target->first_frame); !written) {
        dispatcher.send(DispatcherInput{
            DispatcherInput::Failed{fmt::format("{} bootstrap write failed: {}",
                                                target_session::launch_kind(target->record).label,
                                                written.error().message())}});
        finish();
        return;
      }
    }
    // From here other threads may write to the descriptor directly, until input->close() stops
    // them.
    input->open(relay_stdin.get());
    for (;;) {
      std::optional<RelayWriterMessage> message = commands.receive();
      // An ended channel and an explicit Close are treated alike: both stop the thread without
      // reporting a failure.
      if (!message || std::holds_alternative<RelayWriterMessage::Close>(message->item)) break;
      std::optional<Channel<Result<void>>::Sender> reply;
      IoResult<void> written;
      if (auto* command = std::get_if<wr::RelayCommand>(&message->item)) {
        written = wr::write_command_frame(relay_stdin.get(), *command);
      } else if (auto* rest = std::get_if<RelayWriterMessage::Rest>(&message->item)) {
        // These bytes go out exactly as given, with no command frame put around them.
        written = write_fully(relay_stdin.get(), rest->bytes);
      } else {
        auto& shutdown = std::get<RelayWriterMessage::Shutdown>(message->item);
        // Taken out before the write so that both outcomes below can answer
        // request_relay_shutdown, which is waiting for it. The other messages leave it empty.
        reply = std::move(shutdown.reply);
        // The grace is worked out when the frame is written, so time spent in the queue is
        // deducted: a deadline 500 ms away at sending and taken up 200 ms later gives 300 ms.
        written = wr::write_command_frame(relay_stdin.get(),
                                          wr::Shutdown{shutdown_grace_millis(shutdown.deadline, Clock::now())});
      }
      if (!written) {
        std::string text = fmt::format("worker relay stdin write failed: {}", written.error().message());
        // Direct writes stop before the failure is known to anyone.
        input->close();
        dispatcher.send(DispatcherInput{DispatcherInput::Failed{text}});
        // The dispatcher's message is queued first, so a requester that sees this failure knows
        // the dispatcher has been sent it too.
        if (reply) reply->send(fail(text));
        break;
      }
      input->done();
      if (reply) reply->send(Result<void>{});
    }
    // The relay sees the end of its input; later commands find no receiver.
    finish();
  });
}

// Forwards relay events in stream order. Read and retirement failures are queued ahead of the
// final StreamEnded, because the dispatcher may leave its loop on StreamEnded and would then miss
// them.
Task<> start_relay_event_reader(UniqueFd relay_stdout, UniqueFd exit_notice, DispatcherChannel::Sender dispatcher,
                                std::optional<LaunchStream> target) {
  return Task<>::spawn([relay_stdout = std::move(relay_stdout), exit_notice = std::move(exit_notice),
                        dispatcher = std::move(dispatcher), target = std::move(target)]() mutable {
    {
      // The reader borrows the exit notice's descriptor, which the closure owns and so outlives
      // it. The enclosing scope drops the stream before the retirement is confirmed.
      std::unique_ptr<process::RelayStdoutReader> source =
          std::make_unique<process::WakeablePipeReader>(std::move(relay_stdout), exit_notice.get());
      if (target) source = launch_stream_source(std::move(source), *target);
      wr::EventStream stream(std::move(source));
      for (;;) {
        IoResult<std::optional<wr::RelayEvent>> frame = wr::read_event_frame(stream);
        if (!frame) {
          dispatcher.send(DispatcherInput{
              DispatcherInput::Failed{fmt::format("worker relay stdout read failed: {}", frame.error().message())}});
          break;
        }
        // An empty frame is an orderly end of the stream and needs no failure; the dispatcher
        // judges from its own state whether the end came too early.
        if (!*frame) break;
        if (!dispatcher.send(DispatcherInput{std::move(**frame)})) {
          dispatcher.send(DispatcherInput{DispatcherInput::Failed{"worker event dispatcher stopped"}});
          break;
        }
      }
    }
    if (target) {
      // Checked only after the loop, since the launch stream reader fills this record while it
      // reads.
      Result<void> confirmed = target_session::confirm_retirement(target->launch.record, *target->launch.retirement);
      if (!confirmed) dispatcher.send(DispatcherInput{DispatcherInput::Failed{confirmed.error().message()}});
    }
    // Sent after a read error as well as after a normal end, because a retired dispatcher stays in
    // its loop until it arrives.
    dispatcher.send(DispatcherInput{DispatcherInput::StreamEnded{}});
  });
}

// Text the worker printed too early is quoted in the message, as it often tells why the start went
// wrong; other events get a general text.
std::string readiness_violation(const wr::RelayEvent& event) {
  if (const auto* text = event.get_if<wr::ConsoleOutput>()) {
    return fmt::format("worker emitted output before readiness: {}", text->data);
  }
  if (const auto* text = event.get_if<wr::ConsoleDiagnostic>()) {
    return fmt::format("worker emitted output before readiness: {}", text->data);
  }
  if (event.holds<wr::Image>()) return "worker emitted an image before readiness";
  return "worker did not report readiness";
}

namespace {

/// The thread's own state over its whole run.
class DispatcherLoop {
 public:
  explicit DispatcherLoop(DispatcherSetup setup) : s_(std::move(setup)) {}

  // Handles one input at a time on this thread, so the flags below need no lock. After the loop it
  // settles whatever is still open: unfinished streams, a worker that neither ended nor was
  // retired, and waiting interrupts.
  WorkerOutcome run() {
    while (!leave_) {
      std::optional<DispatcherInput> input = s_.input.receive();
      if (!input) break;
      std::visit([&](auto& item) { handle(item); }, input->item);
    }
    // close_stream has already finished any stream whose flag is set, so each stream is finished
    // once.
    if (!stdout_closed_) output::finish_worker_stream(*s_.output, output::Stream::Stdout);
    if (!stderr_closed_) output::finish_worker_stream(*s_.output, output::Stream::Stderr);
    // Skipped only after an orderly stream end or a retirement.
    if (!ended_ && !retired_) fail_worker("worker event queue closed");
    // Runs on every normal way out, so no interrupt is left waiting for a thread that has gone.
    fail_pending_interrupts(*s_.interrupts, "worker stopped before interrupt completed");
    // A fatal failure reported during retirement takes precedence over an exit that was also
    // reported.
    if (final_fatal_) return WorkerOutcome{WorkerOutcome::FinalFatal{*final_fatal_}};
    return outcome_;
  }

 private:
  // Releases the waiters in turn: the spawn, the interrupts, then the operations. The text is
  // moved from in the last call, so that call must stay last. Once failed_ is set, semantic events
  // are ignored, but stream output is still taken in.
  void fail_worker(std::string text) {
    pending_.clear();
    answer_readiness(fail(text));
    fail_pending_interrupts(*s_.interrupts, text);
    fail_operations(*s_.operation_state, std::move(text), false);
    failed_ = true;
  }

  void handle(DispatcherInput::Failed& item) {
    // After retirement, failures such as a broken stdin write follow from the stop itself and have
    // no operation left to fail.
    if (!retired_) fail_worker(std::move(item.text));
  }

  void handle(DispatcherInput::RetireOperation& item) {
    answer_readiness(fail(item.text));
    fail_pending_interrupts(*s_.interrupts, item.text);
    retire_operations(*s_.operation_state, item.text);
    pending_.clear();
    // Sent after the cleanup, so when retire_relay_operation wakes, the interrupts and operations
    // have already been released.
    item.reply.send(std::monostate{});
    // If the stream has ended there is nothing left to drain and the thread can leave; otherwise
    // it stays, retired, until StreamEnded.
    if (ended_) {
      leave_ = true;
    } else {
      retired_ = true;
    }
  }

  void handle(DispatcherInput::StreamEnded&) {
    if (retired_) {
      leave_ = true;
      return;
    }
    bool has_outcome = !std::holds_alternative<WorkerOutcome::None>(outcome_.value);
    // An orderly end needs both outputs and the sideband closed and an exit reported. If even one
    // is missing, the relay stopped early and the code below fails the worker.
    if (stdout_closed_ && stderr_closed_ && sideband_closed_ && has_outcome) {
      ended_ = true;
      // After an orderly shutdown the loop stays to answer the coming RetireOperation; with a
      // failure, or with no shutdown begun, it leaves at once.
      if (failed_ || !shutdown_started_) leave_ = true;
      return;
    }
    std::string text =
        ready_sender_present() ? early_exit_text() : "worker relay stdout closed before retirement completed";
    answer_readiness(fail(text));
    fail_pending_interrupts(*s_.interrupts, text);
    // The last argument is true only here, for a failure caused by the end of the stream. The
    // other calls in this thread pass false.
    fail_operations(*s_.operation_state, text, true);
    leave_ = true;
  }

  bool ready_sender_present() const { return readiness_present_; }

  /// Why the relay ended before readiness, as far as the launcher said: a
  /// sandbox runner's refusal or a failure of bubblewrap is written only to
  /// its standard error, which ends with the launcher soon after.
  std::string early_exit_text() {
    std::string text = "worker relay exited before readiness";
    if (!s_.launcher_stderr) return text;
    std::string reason =
        s_.launcher_stderr->reason_until(saturating_deadline(Clock::now(), process::kLauncherStderrWait));
    if (!reason.empty()) text += ": " + reason;
    return text;
  }

  /// The spawn waiting for readiness gets one answer; later ones are dropped.
  void answer_readiness(Result<void> answer) {
    if (!readiness_present_) return;
    s_.readiness.send(std::move(answer));
    s_.readiness.reset();
    readiness_present_ = false;
  }

  void handle(wr::RelayEvent& event) {
    // The exit must be the relay's last event: even output or a stream closing after it is a
    // protocol failure.
    if (!std::holds_alternative<WorkerOutcome::None>(outcome_.value)) {
      fail_worker("worker relay sent an event after worker outcome");
      return;
    }
    // The handler gets both the concrete event and the whole one, because semantic_event passes
    // the whole one on to dispatch_worker_event.
    std::visit([&](auto& e) { relay_event(e, event); }, event.value);
  }

  // Plain text is appended as it is; encoded data is base64 and is decoded first, and a decoding
  // error fails the worker without adding partial output.
  void stream_bytes(output::Stream stream, bool closed, std::string_view data, bool encoded) {
    if (closed) {
      fail_worker(stream == output::Stream::Stdout ? "worker relay sent stdout after closing the stream"
                                                   : "worker relay sent stderr after closing the stream");
      return;
    }
    if (!encoded) {
      output::append_worker_bytes(*s_.output, stream, data);
      return;
    }
    Result<std::string> bytes = base64::decode(data);
    if (!bytes) {
      fail_worker(fmt::format("relay received invalid base64 data: {}", bytes.error().message()));
      return;
    }
    output::append_worker_bytes(*s_.output, stream, *bytes);
  }

  void close_stream(output::Stream stream, bool& closed) {
    if (closed) {
      fail_worker(stream == output::Stream::Stdout ? "worker relay closed stdout twice"
                                                   : "worker relay closed stderr twice");
      return;
    }
    output::finish_worker_stream(*s_.output, stream);
    closed = true;
  }

  template <class E>
  void relay_event(E& e, wr::RelayEvent& event) {
    if constexpr (std::is_same_v<E, wr::Stdout>) {
      stream_bytes(output::Stream::Stdout, stdout_closed_, e.data, false);
    } else if constexpr (std::is_same_v<E, wr::StdoutBytes>) {
      stream_bytes(output::Stream::Stdout, stdout_closed_, e.data, true);
    } else if constexpr (std::is_same_v<E, wr::Stderr>) {
      stream_bytes(output::Stream::Stderr, stderr_closed_, e.data, false);
    } else if constexpr (std::is_same_v<E, wr::StderrBytes>) {
      stream_bytes(output::Stream::Stderr, stderr_closed_, e.data, true);
    } else if constexpr (std::is_same_v<E, wr::StdoutClosed>) {
      close_stream(output::Stream::Stdout, stdout_closed_);
    } else if constexpr (std::is_same_v<E, wr::StderrClosed>) {
      close_stream(output::Stream::Stderr, stderr_closed_);
    } else if constexpr (std::is_same_v<E, wr::WorkerSidebandClosed>) {
      if (sideband_closed_) {
        fail_worker("worker relay closed the worker sideband twice");
        return;
      }
      sideband_closed_ = true;
      // The sideband may close once a shutdown, failure or retirement has begun. At any other time
      // the worker has lost its channel, which counts as a failure.
      if (!shutdown_started_ && !failed_ && !retired_)
        fail_worker("worker sideband read failed: worker sideband closed");
    } else if constexpr (std::is_same_v<E, wr::InterruptResult>) {
      // The waiting interrupts were already answered by fail_worker or the retirement, so a late
      // result would match none of them.
      if (failed_ || retired_) return;
      if (Result<void> done = complete_interrupt(*s_.interrupts, e.request_id, e.error); !done) {
        fail_worker(done.error().message());
      }
    } else if constexpr (std::is_same_v<E, wr::ShutdownStarted>) {
      if (Result<void> noted = note_shutdown_started(*s_.shutdown_state); !noted) fail_worker(noted.error().message());
      // Set even when the report was refused; the worker has then failed anyway, and later checks
      // treat the shutdown as begun.
      shutdown_started_ = true;
    } else if constexpr (std::is_same_v<E, wr::WorkerExited>) {
      outcome_ = WorkerOutcome{WorkerOutcome::Exited{e.code}};
    } else if constexpr (std::is_same_v<E, wr::WorkerSignaled>) {
      outcome_ = WorkerOutcome{WorkerOutcome::Signaled{e.signal}};
    } else if constexpr (std::is_same_v<E, wr::Fatal>) {
      // Before retirement a fatal event fails the worker, and a second one is reported as a
      // protocol error. After retirement only the first is kept, to become the FinalFatal outcome.
      if (!retired_) {
        fail_worker(fatal_seen_ ? std::string("worker relay reported two fatal failures") : e.message);
      } else if (!final_fatal_) {
        final_fatal_ = e.message;
      }
      fatal_seen_ = true;
    } else {
      semantic_event(event);
    }
  }

  // Lists the readiness, input and interpreter events that have no purpose once the operation is
  // retired. Console output and images are not listed, so a ready worker's last output is still
  // dispatched.
  static bool dropped_after_retirement(const wr::RelayEvent& event) {
    return event.holds<wr::Ready>() || event.holds<wr::InputRequested>() || event.holds<wr::InputReceived>() ||
           event.holds<wr::InputCancelled>() || event.holds<wr::ResolveR>() || event.holds<wr::RActivated>() ||
           event.holds<wr::RActivationFailed>() || event.holds<wr::ResolvePython>() ||
           event.holds<wr::ResolvePythonVersion>() || event.holds<wr::PythonActivated>() ||
           event.holds<wr::PythonStarted>();
  }

  void semantic_event(wr::RelayEvent& event) {
    // Checked before the failed and retired states, so this protocol error is noticed in those
    // states too.
    if (sideband_closed_) {
      fail_worker("worker relay sent a semantic event after closing the worker sideband");
      return;
    }
    if (failed_) return;
    if (retired_ && dropped_after_retirement(event)) return;
    if (event.holds<wr::Ready>()) {
      accept_ready();
      return;
    }
    // Ready must be the first semantic event; anything earlier fails the start with a message
    // naming what came instead.
    if (!ready_) {
      fail_worker(readiness_violation(event));
      return;
    }
    // Built anew for each event, but pending_ and python_report_seen_ are members handed in, so
    // what one event leaves there is seen by the next.
    DispatchContext context{*s_.operation_state,
                            [this](wr::RelayCommand command) { return send_relay_command(s_.commands, std::move(command)); },
                            *s_.output,
                            s_.record_artifact,
                            s_.client,
                            s_.session,
                            *s_.environment,
                            pending_,
                            python_report_seen_};
    if (Result<void> applied = dispatch_worker_event(event, context); !applied) fail_worker(applied.error().message());
  }

  void accept_ready() {
    // Readiness may already have been answered by a failure or a retirement; a Ready arriving then
    // is refused, just like a second one.
    if (ready_ || !readiness_present_) {
      fail_worker("worker sent an unexpected ready message");
      return;
    }
    // Must come before the wait for the commit: the spawn decides only after this answer, so the
    // reverse order would leave both sides waiting.
    answer_readiness(Result<void>{});
    ready_ = true;
    // No later item is looked at before the spawn has decided: a worker the
    // lifecycle has not accepted never has events dispatched.
    std::optional<ReadinessCommit> commit = s_.commit.receive();
    if (!commit) {
      fail_worker("worker readiness commit stopped");
      return;
    }
    std::visit(
        [&](auto& c) {
          using C = std::remove_cvref_t<decltype(c)>;
          // Sent by request_relay_shutdown when the worker is stopped around its start. It has the
          // effect of a retirement, so the loop then runs on until StreamEnded. A commit that is
          // neither of these two needs no step here.
          if constexpr (std::is_same_v<C, ReadinessCommit::ShutdownRequested>) {
            retire_operations(*s_.operation_state, "worker stopped before operation completed");
            retired_ = true;
          } else if constexpr (std::is_same_v<C, ReadinessCommit::Failed>) {
            fail_worker(c.text);
          }
        },
        commit->value);
  }

  DispatcherSetup s_;
  WorkerOutcome outcome_;
  PendingActivations pending_;
  bool python_report_seen_ = false;
  std::optional<std::string> final_fatal_;
  bool stdout_closed_ = false;
  bool stderr_closed_ = false;
  bool sideband_closed_ = false;
  // Never cleared once set. A worker can be both failed and retired, since events that break the
  // protocol still fail it after retirement.
  bool failed_ = false;
  bool retired_ = false;
  // Set only by an orderly stream end, which is how a later RetireOperation knows it may leave at
  // once.
  bool ended_ = false;
  bool shutdown_started_ = false;
  bool ready_ = false;
  // True until answer_readiness has sent its one answer; it also tells an exit before readiness
  // from a later one.
  bool readiness_present_ = true;
  bool fatal_seen_ = false;
  bool leave_ = false;
};

}  // namespace

Task<WorkerOutcome> start_dispatcher(DispatcherSetup setup) {
  return Task<WorkerOutcome>::spawn([setup = std::move(setup)]() mutable {
    // Kept as separate shared pointers because the setup is moved into the loop and gone by the
    // time the handler below needs them.
    std::shared_ptr<WorkerOperationState> state = setup.operation_state;
    std::shared_ptr<InterruptState> interrupts = setup.interrupts;
    try {
      return DispatcherLoop(std::move(setup)).run();
    } catch (...) {
      // The join reports the abnormal end, but only a stop joins: the cell
      // and the interrupts waiting for this thread's answers are told now,
      // or they would wait for ever.
      fail_pending_interrupts(*interrupts, std::string(kDispatcherTaskFailed));
      fail_operations(*state, std::string(kDispatcherTaskFailed), false);
      // Passed on so that the join gives no outcome, which join_dispatcher turns into an error.
      throw;
    }
  });
}

}  // namespace tarvick::worker_client::client
