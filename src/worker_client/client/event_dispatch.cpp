// The dispatch of each worker message the relay forwards.

#include "worker_client/client/event_dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/json/writer.hpp"
#include "common/utf8.hpp"
#include "transcript/image_data.hpp"
#include "transcript/recorder.hpp"
#include "worker_client/client/client.hpp"
#include "worker_client/client/python_interpreter.hpp"

namespace tarvick::worker_client::client {

namespace wr = protocol;

namespace {

// Writes the prompt as a JSON string, so quotes and control characters are escaped and a prompt
// with a line break still gives a one-line notice. For example, the prompt Name? is rendered as
// "Name?" with its quotes.
std::string render_prompt(std::string_view prompt) {
  std::string quoted;
  json::StringSink sink{quoted};
  json::write_string(sink, prompt);
  return quoted;
}

// Second step of the runtime R callback, whose states run None, Resolving, AwaitingActivation and
// back to None. `resolve_r` makes the first step and calls this once its answer is sent; a failed
// resolution goes straight back to None, as no activation report is due.
Result<void> note_r_resolver_reply(WorkerOperationState& state, bool resolved) {
  {
    auto guard = state.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
    OperationStateFields& f = state.fields;
    if (f.runtime_r_callback != RuntimeRCallback::Resolving) return fail("worker has no pending runtime R resolver reply");
    f.runtime_r_callback = resolved ? RuntimeRCallback::AwaitingActivation : RuntimeRCallback::None;
  }
  // Notified after the inner block has released the mutex, so a woken waiter can take it at once.
  state.changed.notify_all();
  return {};
}

// Only checks: the state stays at AwaitingActivation while `r_activation` runs the handler, and
// `end_runtime_r_callback` clears it afterwards. Until then `operation_result` refuses a result.
Result<void> check_r_activation(WorkerOperationState& state) {
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  const OperationStateFields& f = state.fields;
  // No operation at all passes too, so an idle worker may report an activation; only a preparation
  // in flight rules it out.
  if (f.operation && !std::holds_alternative<WorkerOperation::EvaluationKind>(f.operation->kind)) {
    return fail("worker sent a runtime R callback during requirement preparation");
  }
  if (f.runtime_r_callback != RuntimeRCallback::AwaitingActivation) {
    return fail("worker sent R activation without an active runtime R callback");
  }
  return {};
}

// Last step of the runtime R callback. The state is tested again because the mutex was free
// between `check_r_activation` and this call.
Result<void> end_runtime_r_callback(WorkerOperationState& state) {
  {
    auto guard = state.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
    OperationStateFields& f = state.fields;
    if (f.runtime_r_callback != RuntimeRCallback::AwaitingActivation) return fail("worker has no active runtime R callback");
    f.runtime_r_callback = RuntimeRCallback::None;
  }
  state.changed.notify_all();
  return {};
}

// Text goes to the running evaluation's output, or to the session-wide `c.output` when there is
// none. The mutex is held through the append because `running` points into the guarded state.
Result<void> append_text(DispatchContext& c, output::Stream stream, std::string_view text) {
  auto guard = c.state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  evaluation::Evaluation* running = running_evaluation(c.state.fields);
  output::append_worker_text(running ? *running->output : c.output, stream, text);
  return {};
}

// Inside an evaluation the image goes to that evaluation's output; outside one it is decoded here
// and goes to `c.output`. The mutex is held on both paths.
Result<void> append_image(DispatchContext& c, const wr::Image& image) {
  auto guard = c.state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  if (evaluation::Evaluation* running = running_evaluation(c.state.fields)) {
    // A cell's images are stored as artifacts of the call that runs it, as
    // they arrive: an image the reply has no room for is still kept.
    output::RecordArtifact record = c.record_artifact;
    // Both the recorder and a call id are needed to tie the artifact to its call; lacking either,
    // the context's own `record_artifact` is used.
    if (running->recorder && running->call_id) {
      record = [recorder = running->recorder, call = running->call_id](std::string_view bytes,
                                                                       std::string_view mime_type)
          -> Result<std::optional<transcript::RetainedArtifact>> {
        return recorder->record_artifact(call, bytes, mime_type);
      };
    }
    return output::append_worker_image(*running->output, record, image.data, image.mime_type);
  }
  // Decoded even when there is nothing to record it with, so invalid base64 is an error in each
  // case.
  Result<std::string> decoded = transcript::decode_image_base64(image.data);
  if (!decoded) return fail(fmt::format("worker returned invalid base64 image data: {}", decoded.error().message()));
  std::optional<transcript::RetainedArtifact> artifact;
  if (c.record_artifact) {
    Result<std::optional<transcript::RetainedArtifact>> recorded = c.record_artifact(*decoded, image.mime_type);
    // A failed recording is not an error: the image is still appended, only without an artifact.
    if (recorded) artifact = std::move(*recorded);
  }
  output::append_unrecorded_image(c.output, image.data, image.mime_type, std::move(artifact));
  return {};
}

// Three cases: a running evaluation records the request itself, an operation without one is
// refused, and an idle worker has the request remembered until `input_received` clears it.
Result<void> input_requested(DispatchContext& c, const wr::InputRequested& request) {
  std::string rendered = render_prompt(request.prompt);
  auto guard = c.state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  OperationStateFields& f = c.state.fields;
  if (f.operation) {
    if (evaluation::Evaluation* running = running_evaluation(f)) {
      // The evaluation gets the raw prompt; the quoted form is only for notices and error texts.
      return evaluation::record_input_requested(*running, request.prompt);
    }
    // The notice is written before the error is returned, so the output still shows which prompt
    // the worker asked for.
    output::append_display_notice(c.output, Error(fmt::format("input requested: {}", rendered)));
    return fail(idle_callback_input_text(rendered));
  }
  // One idle request may be open at a time. The stored text doubles as the marker that one is
  // open.
  if (f.idle_input_request) return fail("worker requested new input before receiving prior input");
  f.idle_input_request = rendered;
  output::append_display_notice(c.output, Error(fmt::format("input requested: {}", rendered)));
  return {};
}

// Counterpart of `input_requested`, also used for a cancelled input. With no operation it closes
// the idle request, so a second report without a new request is an error.
Result<void> input_received(DispatchContext& c) {
  auto guard = c.state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  OperationStateFields& f = c.state.fields;
  if (!f.operation) {
    if (!f.idle_input_request) return fail("worker reported received input without requesting it");
    f.idle_input_request.reset();
    return {};
  }
  if (evaluation::Evaluation* running = running_evaluation(f)) return evaluation::record_input_received(*running);
  return fail("worker reported received input during requirement preparation");
}

/// The worker's answer to the operation in flight.
Result<void> operation_result(DispatchContext& c, const wr::RelayEvent& event) {
  // The operation is moved out of the shared state under the mutex and handled without it, so the
  // hooks and the reply below run unlocked.
  std::optional<WorkerOperation> operation;
  {
    auto guard = c.state.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
    OperationStateFields& f = c.state.fields;
    // Tested before the exchange, so a result that comes too early leaves the operation in place.
    if (f.runtime_r_callback != RuntimeRCallback::None) {
      return fail("worker sent an operation result before completing runtime R activation");
    }
    // Emptying the slot claims the operation: a second result for it finds nothing and is refused.
    operation = std::exchange(f.operation, std::nullopt);
    if (!operation) return fail("worker sent an operation result without an active operation");
  }
  c.state.changed.notify_all();
  // An operation without a reply channel has nobody waiting for it and counts as cancelled.
  bool cancelled = !operation->reply;
  // A placeholder only: each path that reaches the send below has replaced it. `matched` tells
  // whether the event was the right kind of answer, not whether the work succeeded.
  OperationAnswer outcome = fail("");
  bool matched = false;
  bool release_reservation = false;
  if (auto* cell = std::get_if<WorkerOperation::EvaluationKind>(&operation->kind)) {
    if (const auto* completed = event.get_if<wr::Completed>()) {
      matched = true;
      // Recorded before the reply that tells the cell's end, so that the
      // session's document runs only what ran of it.
      const evaluation::Evaluation& ran = *cell->evaluation;
      // Comes before the test for cancellation, so the stop of a cancelled cell is recorded too.
      if (completed->stop && ran.recorder && ran.call_id) {
        ran.recorder->record_cell_stopped(*ran.call_id, completed->stop->end, completed->stop->failed);
      }
      if (cancelled) return {};
      // An input request still open turns the outcome into an error for the waiting caller, but
      // `matched` stays true, so the dispatch itself does not fail.
      if (Result<void> no_input = evaluation::ensure_no_input_request(*cell->evaluation); !no_input) {
        outcome = std::unexpected(no_input.error());
      } else {
        // Answers the worker never reported as activated end with the cell; left in place, they
        // could match a report from a later one.
        c.pending.clear();
        evaluation::begin_completion_grace(cell->evaluation);
        outcome = EvaluationCompleted{};
      }
    } else {
      outcome = fail("worker sent an unexpected evaluation result");
    }
  } else if (auto* r = std::get_if<WorkerOperation::RPreparation>(&operation->kind)) {
    if (const auto* prepared = event.get_if<wr::RPrepared>()) {
      // The library must be the one this operation asked for. If it expects /b and the worker
      // reports /a, `matched` stays false: the caller receives the error and the dispatch returns
      // the same one.
      if (prepared->library == r->library) {
        matched = true;
        if (cancelled) return {};
        c.pending.clear();
        outcome = RPreparationResult{r->hook(std::nullopt)};
      } else {
        outcome = fail("worker prepared an unexpected R library");
      }
    } else if (const auto* failed = event.get_if<wr::RPreparationFailed>()) {
      matched = true;
      if (cancelled) return {};
      c.pending.clear();
      // A failed preparation is still a proper answer: the hook gets the message and its result
      // goes to the caller, without failing the dispatch.
      outcome = RPreparationResult{r->hook(failed->message)};
    } else {
      outcome = fail("worker sent an unexpected R preparation message");
    }
  } else {
    auto& py = std::get<WorkerOperation::PythonPreparation>(operation->kind);
    release_reservation = py.keeps_reservation;
    if (event.holds<wr::PythonPrepared>()) {
      matched = true;
      // No early return for a cancelled operation here, unlike the R branch, because the
      // reservation must still be released below.
      if (!cancelled) {
        std::optional<PendingPythonActivation> latest;
        // Copied before the clear, which would otherwise destroy the entry the hook is to receive.
        if (!c.pending.python.empty()) latest = c.pending.python.back();
        c.pending.clear();
        outcome = PythonPreparationResult{py.hook(std::nullopt, std::move(latest))};
      }
    } else if (const auto* failed = event.get_if<wr::PythonPreparationFailed>()) {
      matched = true;
      if (!cancelled) {
        c.pending.clear();
        outcome = PythonPreparationResult{py.hook(failed->message, std::nullopt)};
      }
    } else {
      outcome = fail("worker sent an unexpected Python preparation message");
    }
  }
  // Released for right and wrong answers alike, and before the reply, so a caller woken by the
  // reply does not find this operation's reservation still held.
  if (release_reservation) release_preparation_reservation(c.state);
  if (cancelled) {
    // A result of an operation that retirement cancelled: a matching one is
    // dropped, a wrong one still fails the worker.
    if (matched) return {};
    // Reached only with `matched` false, and each such path has stored an error in `outcome`, so
    // reading it is valid.
    return std::unexpected(outcome.error());
  }
  std::optional<Error> dispatch_error;
  // The error is copied first because the send moves `outcome` away. A wrong answer thus reaches
  // both the waiting caller and the caller of the dispatch.
  if (!matched) dispatch_error = outcome.error();
  if (!operation->reply->send(std::move(outcome))) return fail("worker operation receiver stopped");
  if (dispatch_error) return std::unexpected(*dispatch_error);
  return {};
}

// An interruption is answered with a fixed text and its own message is dropped. `Internal` would
// fall under the default, but `resolve_r` returns it as an error before calling this.
wr::RResolutionFailed r_failure_command(const RResolutionFailure& failure) {
  switch (failure.kind) {
    case RResolutionFailure::Kind::Interrupted:
      return {wr::ResolutionFailureKind::Interrupted, "R package resolution interrupted"};
    case RResolutionFailure::Kind::Operation:
      return {wr::ResolutionFailureKind::Operation, failure.message};
    default:
      return {wr::ResolutionFailureKind::Host, failure.message};
  }
}

// Marks the callback as Resolving under the mutex, resolves with the mutex free, then answers the
// worker and moves the state on. The mark keeps a second request or an operation result from being
// accepted in between.
Result<void> resolve_r(DispatchContext& c, const wr::ResolveR& request) {
  bool reserved;
  {
    auto guard = c.state.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
    OperationStateFields& f = c.state.fields;
    // A failure already recorded comes before the other checks, so its text is returned rather
    // than a later symptom.
    if (f.failure) return fail(*f.failure);
    if (f.retiring) return fail("worker is retiring");
    if (f.operation && !std::holds_alternative<WorkerOperation::EvaluationKind>(f.operation->kind)) {
      return fail("worker sent a runtime R callback during requirement preparation");
    }
    if (f.runtime_r_callback != RuntimeRCallback::None) {
      return fail("worker sent a second runtime R callback before activation");
    }
    // With a reservation held the state stays at None: the request is refused below, and no
    // activation report would follow to clear a mark. The flag is copied so that the refusal is
    // sent without the mutex.
    reserved = f.preparation_reserved;
    if (!reserved) f.runtime_r_callback = RuntimeRCallback::Resolving;
  }
  if (reserved) {
    return c.send_command(wr::RResolutionFailed{wr::ResolutionFailureKind::Host,
                                                 "R package resolution is unavailable during requirement preparation"});
  }
  std::shared_ptr<ClientRecord> client = c.client.lock();
  // When the client record no longer exists, the worker still gets an answer, the same one as in a
  // session without managed R.
  std::expected<ManagedR, RResolutionFailure> resolved =
      client ? c.environment.resolve_r(*client, c.session, request.packages)
             : std::unexpected(RResolutionFailure{RResolutionFailure::Kind::Host, std::string(kManagedRUnavailable)});
  wr::RelayCommand answer;
  if (resolved) {
    if (!utf8::is_valid(resolved->library)) return fail("resolved R library path is not UTF-8");
    // Kept before the answer goes out, so that `r_activation` can find the library by its path
    // when the worker reports on it.
    c.pending.r.push_back(*resolved);
    answer = wr::RResolved{resolved->library};
  } else {
    // An internal failure sends no answer: it is returned as a dispatch error.
    if (resolved.error().kind == RResolutionFailure::Kind::Internal) return fail(resolved.error().message);
    answer = r_failure_command(resolved.error());
  }
  // The state moves on only after a successful send; a worker that never received the answer owes
  // no activation.
  if (Result<void> sent = c.send_command(std::move(answer)); !sent) return sent;
  return note_r_resolver_reply(c.state, resolved.has_value());
}

// Handles success and failure alike; `failure` holds the worker's message in the second case. With
// /a and /b pending, a report on /a takes that entry and drops /b.
Result<void> r_activation(DispatchContext& c, const std::string& library, std::optional<std::string> failure) {
  if (Result<void> checked = check_r_activation(c.state); !checked) return checked;
  // The report settles every answer given so far: only the named one counts.
  auto entry = std::find_if(c.pending.r.begin(), c.pending.r.end(), [&](const ManagedR& r) { return r.library == library; });
  std::optional<ManagedR> taken;
  // Moved out before the clear, which invalidates `entry`.
  if (entry != c.pending.r.end()) taken = std::move(*entry);
  c.pending.r.clear();
  if (!taken) return fail("worker activation does not match a resolved R environment");
  std::shared_ptr<ClientRecord> client = c.client.lock();
  // Without a client there is no session record to update, but the callback is still closed, so
  // the state does not stay at AwaitingActivation.
  if (client) {
    if (Result<void> handled = c.environment.r_activated(*client, c.session, *taken, std::move(failure)); !handled) {
      return handled;
    }
  }
  return end_runtime_r_callback(c.state);
}

// Unlike R, Python requests have no callback state; only the list of pending answers links a
// request to its later activation. A failed resolution is an ordinary answer to the worker.
Result<void> resolve_python(DispatchContext& c, const wr::ResolvePython& request) {
  // Only a request made for an import needs a running evaluation. The mutex covers just this test
  // and is free during the resolution.
  if (request.request.import_resolution) {
    auto guard = c.state.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
    if (running_evaluation(c.state.fields) == nullptr) {
      return fail("worker requested automatic Python import resolution outside an evaluation");
    }
  }
  std::shared_ptr<ClientRecord> client = c.client.lock();
  Result<python_records::ManagedPython> resolved =
      client ? c.environment.resolve_python(*client, c.session, request.request)
             : fail(std::string(kManagedPythonUnavailable));
  if (!resolved) return c.send_command(wr::PythonResolutionFailed{resolved.error().message()});
  if (!utf8::is_valid(resolved->python)) return fail("resolved Python interpreter path is not UTF-8");
  // Copied because `*resolved` is moved into the pending entry before the answer is sent.
  std::string interpreter = resolved->python;
  // The manifest is stored in canonical form because `python_activated` canonicalizes the reported
  // one and compares the two for equality.
  c.pending.python.push_back(PendingPythonActivation{
      python_records::canonicalize_manifest(request.request.requirements), request.request.import_resolution,
      std::move(*resolved)});
  return c.send_command(wr::PythonResolved{std::move(interpreter)});
}

// A version lookup leaves nothing pending, as no activation report refers to it; success and
// failure are both sent back as answers.
Result<void> resolve_python_version(DispatchContext& c, const wr::ResolvePythonVersion& request) {
  std::shared_ptr<ClientRecord> client = c.client.lock();
  Result<std::string> version = client ? c.environment.resolve_python_version(*client, c.session, request.request)
                                       : fail(std::string(kPythonVersionNeedsManagedR));
  if (!version) return c.send_command(wr::PythonVersionResolutionFailed{version.error().message()});
  return c.send_command(wr::PythonVersionResolved{*version});
}

Result<void> python_activated(DispatchContext& c, const wr::PythonActivated& activated) {
  python_records::PythonRequirementManifest manifest =
      python_records::canonicalize_manifest(activated.requirements);
  std::optional<PendingPythonActivation> found;
  // Searched from the newest, so among equal manifests the latest answer wins: after answers for
  // A, B and A, a report of A takes the third.
  for (auto it = c.pending.python.rbegin(); it != c.pending.python.rend(); ++it) {
    if (it->requirements == manifest) {
      found = *it;
      break;
    }
  }
  // Without an exact match the most recent answer is the one the worker
  // activated (its retained requirements may differ in the version only).
  std::optional<PendingPythonActivation> latest;
  if (!found && !c.pending.python.empty()) latest = c.pending.python.back();
  // Cleared before the client is looked up, so the report settles the pending answers even when
  // the client is gone. `found` and `latest` are copies and outlive the clear.
  c.pending.python.clear();
  std::shared_ptr<ClientRecord> client = c.client.lock();
  if (!client) return {};
  const PendingPythonActivation* answered = found ? &*found : latest ? &*latest : nullptr;
  Result<bool> handled = c.environment.python_activated(*client, c.session, manifest, answered);
  if (!handled) return std::unexpected(handled.error());
  // The line about the import is written only for an exact match that carried an import
  // resolution. The `latest` fallback reaches the handler but gives no line, and neither does a
  // report belonging to a restart.
  if (*handled || !found || !found->import_resolution) return {};
  auto guard = c.state.mutex.lock();
  if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
  // Looked up only now, after the handler has run without the mutex, as the evaluation may have
  // changed meanwhile.
  evaluation::Evaluation* running = running_evaluation(c.state.fields);
  if (running == nullptr) return fail("worker activated an automatic Python import resolution outside an evaluation");
  output::append_generated_line(*running->output,
                                fmt::format("resolved PyPI distribution '{}' for Python import '{}'",
                                            found->import_resolution->distribution, found->import_resolution->module));
  return {};
}

/// The session record keeps the interpreter for the Quarto document, which
/// renders the Python cells there, on this host, with it or not at all. Any
/// cell can send this report with a path of its choosing: the interpreter
/// the server resolved or was given is recorded instead of it, and only
/// where the server knows none (the ambient interpreter) is a report taken:
/// the worker's first one, while a Python cell runs (Python starts in the
/// first). A report outside that window, or a later one, is dropped, and
/// the session's interpreter is then unknown. What is recorded says whether
/// this host vouches for it: one inside the project, say, is named but not
/// run unless the reader turns it on.
Result<void> python_started(DispatchContext& c, const wr::PythonStarted& started) {
  std::shared_ptr<ClientRecord> client = c.client.lock();
  if (!client) return {};
  std::shared_ptr<transcript::TranscriptRecorder> recorder = transcript_recorder(*client);
  if (!recorder) return {};
  Result<std::optional<std::string>> known = known_python_interpreter(*client);
  if (!known) return std::unexpected(known.error());
  if (*known) {
    // If the known interpreter yields no record, nothing is written; the worker's own path is not
    // used in its place.
    if (std::optional<RecordedPython> recorded = recorded_python_interpreter(*client, **known)) {
      recorder->record_python_started(recorded->path, recorded->vouched);
    }
    return {};
  }
  if (c.python_report_seen) return {};
  // Set before the test for a running Python cell, so a first report outside one uses up the only
  // chance: a second report from inside a cell is then dropped.
  c.python_report_seen = true;
  {
    auto guard = c.state.mutex.lock();
    if (guard.poisoned()) return fail(std::string(kOperationStatePoisoned));
    if (!python_cell_running(c.state.fields)) return {};
  }
  std::optional<RecordedPython> recorded = recorded_python_interpreter(*client, started.python);
  if (!recorded) return {};
  recorder->record_python_started(recorded->path, recorded->vouched);
  return {};
}

}  // namespace

// Picks the handler by the event's type at compile time. A returned error means that the worker
// broke the protocol or that handling failed; requests that merely cannot be met are answered to
// the worker and return success.
Result<void> dispatch_worker_event(const wr::RelayEvent& event, DispatchContext& c) {
  return std::visit(
      [&](const auto& e) -> Result<void> {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, wr::ConsoleOutput>) {
          return append_text(c, output::Stream::Stdout, e.data);
        } else if constexpr (std::is_same_v<E, wr::ConsoleDiagnostic>) {
          return append_text(c, output::Stream::Stderr, e.data);
        } else if constexpr (std::is_same_v<E, wr::Image>) {
          return append_image(c, e);
        } else if constexpr (std::is_same_v<E, wr::InputRequested>) {
          return input_requested(c, e);
        } else if constexpr (std::is_same_v<E, wr::InputReceived> || std::is_same_v<E, wr::InputCancelled>) {
          // A cancelled input closes the open request just as a received one does.
          return input_received(c);
        } else if constexpr (std::is_same_v<E, wr::RPrepared> || std::is_same_v<E, wr::RPreparationFailed> ||
                             std::is_same_v<E, wr::PythonPrepared> ||
                             std::is_same_v<E, wr::PythonPreparationFailed> || std::is_same_v<E, wr::Completed>) {
          // The whole event is passed on, since the handler must compare its type with the kind of
          // operation in flight.
          return operation_result(c, event);
        } else if constexpr (std::is_same_v<E, wr::ResolveR>) {
          return resolve_r(c, e);
        } else if constexpr (std::is_same_v<E, wr::RActivated>) {
          return r_activation(c, e.library, std::nullopt);
        } else if constexpr (std::is_same_v<E, wr::RActivationFailed>) {
          return r_activation(c, e.library, e.message);
        } else if constexpr (std::is_same_v<E, wr::ResolvePython>) {
          return resolve_python(c, e);
        } else if constexpr (std::is_same_v<E, wr::ResolvePythonVersion>) {
          return resolve_python_version(c, e);
        } else if constexpr (std::is_same_v<E, wr::PythonActivated>) {
          return python_activated(c, e);
        } else if constexpr (std::is_same_v<E, wr::PythonStarted>) {
          return python_started(c, e);
        } else {
          // Thrown rather than returned, as it marks a mistake in the program and not in the
          // worker. An event type added without a branch compiles and ends up here at run time.
          throw InvariantViolation("internal error: entered unreachable code: non-semantic relay event reached dispatcher");
        }
      },
      event.value);
}

}  // namespace tarvick::worker_client::client
