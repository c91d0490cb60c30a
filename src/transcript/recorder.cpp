/*
 * Writes a session's calls, results and worker events as numbered JSON lines to
 * `internal/events.jsonl`, then passes each written line to the projections when there are some. A
 * tool call or a target generation creates the session with its directories and files; the other
 * events need one that exists already. A Call carries its number and a shared slot from
 * `record_tool_call` to `record_tool_result`, which empties the slot into the result's event.
 * Notices wait in the state for the next reply and are also printed, by default to standard error.
 */
#include "transcript/recorder.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <fmt/format.h>
#include <variant>

#include "common/json/writer.hpp"
#include "common/utf8.hpp"
#include "transcript/recorder_state.hpp"

namespace tarvick::transcript {

// A failure is returned as a value, not raised: the recorder keeps it, and `materialize` reports
// it when the first event needs a directory.
WorkingDirectory read_working_directory() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // `getcwd` ends the path with a NUL inside the larger buffer; without this cut the string
      // would keep the unused zero bytes after the path.
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // ERANGE says that the buffer was too small for the path, so a larger one may do. For another
    // error a retry would not help.
    if (errno != ERANGE) {
      return std::unexpected(fmt::format("failed to find the current working directory: {}", os_error_text(errno)));
    }
    // Doubling lets a path longer than PATH_MAX be read in the end: a buffer of 4096 bytes becomes
    // 8192, then 16384.
    buffer.resize(buffer.size() * 2);
  }
}

// The slot is held by a shared pointer, so the const methods below can fill it, and
// `record_tool_result` can empty it, through a const Call.
Call::Call() : slot_(std::make_shared<Slot>()) {}

// Images can be handed over once per result: a second list fails, even when the first was empty,
// until `record_tool_result` has taken the first.
Result<void> Call::retain_result_images(std::vector<RetainedArtifact> artifacts) const {
  auto guard = slot_->mutex.lock();
  if (guard.poisoned()) return fail("tool call artifact lock poisoned");
  // A call that was never recorded has no number and appears as 0 in this message.
  if (slot_->artifacts) return fail(fmt::format("tool call {} already retained result images", id_.value_or(0)));
  slot_->artifacts = std::move(artifacts);
  return {};
}

// A later list replaces an earlier one, where `retain_result_images` would refuse it.
Result<void> Call::note_repeated_calls(std::vector<std::uint64_t> call_ids) const {
  auto guard = slot_->mutex.lock();
  if (guard.poisoned()) return fail("tool call artifact lock poisoned");
  slot_->repeated_calls = std::move(call_ids);
  return {};
}

std::shared_ptr<TranscriptRecorder> TranscriptRecorder::create(WorkingDirectory working_directory,
                                                               bool dynamic_resolution,
                                                               std::optional<json::Value> target,
                                                               RecorderOptions options) {
  return std::shared_ptr<TranscriptRecorder>(
      new TranscriptRecorder(std::move(working_directory), dynamic_resolution, std::move(target), std::move(options)));
}

// Touches no file: the session's directory is created by `materialize`, so a recorder that records
// nothing leaves nothing on disk. A working directory that could not be read is kept here as its
// error.
TranscriptRecorder::TranscriptRecorder(WorkingDirectory working_directory, bool dynamic_resolution,
                                       std::optional<json::Value> target, RecorderOptions options)
    : state_(std::make_unique<State>()), options_(std::move(options)) {
  state_->working_directory = std::move(working_directory);
  state_->dynamic_resolution = dynamic_resolution;
  if (target) state_->target = json::owned_copy(*target);
  // Options left empty get the system's own file access, clock and process number; a process id of
  // 0 counts as not given.
  if (!options_.files) options_.files = system_file_system();
  if (!options_.clock) options_.clock = system_now;
  if (options_.process_id == 0) options_.process_id = static_cast<std::uint64_t>(::getpid());
}

TranscriptRecorder::~TranscriptRecorder() {
  // A document change still under way ends here; its failure is told like
  // any other, since no later operation will find it.
  Notices notices;
  {
    auto guard = mutex_.lock();
    if (state_->session && state_->session->projection) {
      // Must come before the notices are taken, or a failure of the change that is just ending
      // would be missed.
      state_->session->projection->settle_document();
      notices.projection_notices = state_->session->projection->take_notices();
    }
  }
  // Printed once the lock is released, so that a `print_notice` callback does not run under it.
  print(notices);
}

namespace {

std::string disabled_notice(std::string_view reason) {
  return fmt::format("tarvick: transcript recording disabled: {}", reason);
}

std::string projections_disabled_notice(std::string_view reason) {
  return fmt::format("tarvick: transcript projections disabled: {}", reason);
}

std::string projection_notice(std::string_view notice) { return fmt::format("tarvick: {}", notice); }

}  // namespace

// Joins the notices with line breaks; `waiting_for_reply` depends on this form to find a single
// line again.
void TranscriptRecorder::keep_for_reply(State& state, const std::string& line) {
  if (state.reply_notice) {
    *state.reply_notice += "\n" + line;
  } else {
    state.reply_notice = line;
  }
}

// The caller holds the lock. The first reason stands: a later call changes nothing and returns
// nothing, so the notice is neither kept nor printed twice. Dropping the session also drops its
// event log and projection.
std::optional<std::string> TranscriptRecorder::disable_locked(State& state, std::string reason) {
  if (state.disabled) return std::nullopt;
  state.session.reset();
  state.disabled = reason;
  keep_for_reply(state, disabled_notice(reason));
  return reason;
}

// Compares whole lines, so a notice that is merely the beginning of another does not count as
// waiting. With "a\nb" kept and "b" sought, the first round compares "a", removes two characters,
// and the second finds "b".
bool TranscriptRecorder::waiting_for_reply(const State& state, std::string_view line) {
  if (!state.reply_notice) return false;
  std::string_view kept = *state.reply_notice;
  while (!kept.empty()) {
    const std::size_t end = kept.find('\n');
    if (kept.substr(0, end) == line) return true;
    // No line break is left, so the line just compared was the last one.
    if (end == std::string_view::npos) break;
    kept.remove_prefix(end + 1);
  }
  return false;
}

// Moves what is pending out of the session, so a second call finds nothing to tell again. The
// caller holds the lock and prints the collected notices afterwards.
void TranscriptRecorder::take_projection_notices(State& state, Notices& notices) {
  if (!state.session) return;
  notices.projections = std::exchange(state.session->pending_projection_failure, std::nullopt);
  // A transcript started afresh no longer holds what came before, and one
  // that stops would leave a client waiting for cells that never come:
  // standard error alone would tell no one who reads them. A line that
  // waits for the reply already is not said again: a program that keeps
  // replacing a file would have every event of a call (each of a thousand
  // plots) say it once more.
  for (std::string& notice : std::exchange(state.session->pending_projection_notices, {})) {
    const std::string line = projection_notice(notice);
    // Skips both the reply and the printing. Once `take_reply_notice` has emptied the reply's
    // text, the same line can be told again.
    if (waiting_for_reply(state, line)) continue;
    keep_for_reply(state, line);
    notices.projection_notices.push_back(std::move(notice));
  }
  if (notices.projections) keep_for_reply(state, projections_disabled_notice(*notices.projections));
}

void TranscriptRecorder::print(const Notices& notices) {
  auto emit = [this](const std::string& line) {
    if (options_.print_notice) {
      options_.print_notice(line);
    } else {
      (void)write_fully(STDERR_FILENO, line);  // nothing to do when standard error fails
    }
  };
  if (notices.disabled) emit(disabled_notice(*notices.disabled) + "\n");
  for (const std::string& notice : notices.projection_notices) emit(projection_notice(notice) + "\n");
  if (notices.projections) emit(projections_disabled_notice(*notices.projections) + "\n");
}

void TranscriptRecorder::disable_recording(std::string_view reason) {
  Notices notices;
  {
    auto guard = mutex_.lock();  // also when poisoned: switching off is always safe
    // Empty when recording was off already; `print` then says nothing.
    notices.disabled = disable_locked(*state_, std::string(reason));
  }
  print(notices);
}

std::optional<std::string> TranscriptRecorder::disabled_reason() {
  auto guard = mutex_.lock();
  return state_->disabled;
}

std::optional<std::string> TranscriptRecorder::take_reply_notice() {
  auto guard = mutex_.lock();  // also when poisoned: the notice is a plain value
  return std::exchange(state_->reply_notice, std::nullopt);
}

// Nothing before the first event has created the session, and nothing again after recording was
// disabled, since that drops the session.
std::optional<std::string> TranscriptRecorder::session_directory() {
  auto guard = mutex_.lock();
  if (!state_->session) return std::nullopt;
  return state_->session->directory;
}

Result<void> TranscriptRecorder::append_event(Session& session, json::Object event) {
  return append_event_at(session, std::move(event), options_.clock());
}

// Takes the time from the caller, so that the session's first event can carry the very instant its
// run id was made from.
Result<void> TranscriptRecorder::append_event_at(Session& session, json::Object event, Instant at) {
  json::Value line = line_record(std::move(event), session.run_id, session.sequence + 1, at);
  std::string bytes;
  bytes.reserve(128);
  json::StringSink sink{bytes};
  json::write_value(sink, line);
  // The line break joins the record before the write, so both go out in one `write_all` call.
  bytes.push_back('\n');
  if (auto written = options_.files->write_all(session.events.get(), bytes); !written) {
    return fail(fmt::format("failed to append transcript event: {}", written.error().message()));
  }
  // The number is used up only after the line was written. If the sequence stands at 4, the event
  // is written as 5; when that write fails, the sequence remains 4.
  ++session.sequence;
  if (session.projection) {
    // Comes after the write, so the projections are not given an event whose write to the log
    // failed.
    session.projection->project_event(line);
    for (std::string& notice : session.projection->take_notices()) {
      // Held in the session until `take_projection_notices` collects them; one operation may
      // append more than one event, as a first tool call does.
      session.pending_projection_notices.push_back(std::move(notice));
    }
  }
  return {};
}

namespace {

// Avoids a doubled slash when the working directory is the root: "/" and ".agents" give
// "/.agents", while "/home" and ".agents" give "/home/.agents".
std::string join_path(std::string_view directory, std::string_view name) {
  if (!directory.empty() && directory.back() == '/') return fmt::format("{}{}", directory, name);
  return fmt::format("{}/{}", directory, name);
}

}  // namespace

// Returns the session, creating it on first use. It is built in a local variable and moved into
// the state after its first event is written, so a failure on the way leaves the state without a
// session, though directories made so far stay on disk. The pointer holds until the session is
// dropped.
Result<TranscriptRecorder::Session*> TranscriptRecorder::materialize(State& state) {
  if (state.session) return &*state.session;
  if (!state.working_directory) return fail(state.working_directory.error());
  const std::string& working_directory = *state.working_directory;
  FileSystem& files = *options_.files;
  auto cannot_create = [](const std::string& path, const IoError& error) {
    return fail(fmt::format("failed to create {}: {}", path, error.message()));
  };

  // Read once, for both the run id and the first event, so the two cannot disagree.
  const Instant started = options_.clock();
  Session session;
  session.run_id = format_run_id(started, options_.process_id);
  const std::string root = join_path(working_directory, ".agents/tarvick/sessions");
  // The working directory is taken as the user laid it out. Below it cells
  // may write, and a link planted at `.agents`, `tarvick` or `sessions` would
  // carry the whole session, with everything the cells printed, to wherever
  // it points: so each step is opened without following one.
  auto root_dir = files.open_directory(working_directory);
  if (!root_dir) return cannot_create(root, root_dir.error());
  for (const char* name : {".agents", "tarvick", "sessions"}) {
    // Each name is opened relative to the directory opened just before it, not by a path built
    // anew, so a step already taken is not resolved again.
    auto inner = files.open_or_create_directory_at(root_dir->get(), name);
    if (!inner) return cannot_create(root, inner.error());
    *root_dir = std::move(*inner);
  }

  session.directory = join_path(root, session.run_id);
  if (auto made = files.make_directory_at(root_dir->get(), session.run_id); !made) {
    return cannot_create(session.directory, made.error());
  }
  auto dir = files.open_directory_at(root_dir->get(), session.run_id);
  if (!dir) return cannot_create(session.directory, dir.error());
  session.dir = std::move(*dir);
  // `internal` must exist before the event log is created in it below; the Quarto document's spare
  // copy is kept there too.
  for (const char* name : {"artifacts", "outputs", "internal"}) {
    if (auto made = files.make_directory_at(session.dir.get(), name); !made) {
      return cannot_create(join_path(session.directory, name), made.error());
    }
  }
  const std::string events_path = join_path(session.directory, "internal/events.jsonl");
  auto internal = files.open_directory_at(session.dir.get(), "internal");
  if (!internal) return cannot_create(events_path, internal.error());
  auto events = files.create_file_at(internal->get(), "events.jsonl");
  if (!events) return cannot_create(events_path, events.error());
  session.events = std::move(*events);

  // The projections are a convenience: without them the event log still
  // goes on, and the reason is printed once.
  if (!utf8::is_valid(working_directory)) {
    // A failure in this chain is noted and does not return: the session goes on without a
    // projection, and `append_event_at` then writes the log alone.
    session.pending_projection_failure = "Quarto execution root requires a UTF-8 working directory";
  } else if (auto markdown = files.create_file_at(session.dir.get(), "transcript.md"); !markdown) {
    session.pending_projection_failure =
        fmt::format("failed to create {}: {}", join_path(session.directory, "transcript.md"), markdown.error().message());
  } else if (auto quarto_file = files.create_file_at(session.dir.get(), "transcript.qmd"); !quarto_file) {
    session.pending_projection_failure = fmt::format(
        "failed to create {}: {}", join_path(session.directory, "transcript.qmd"), quarto_file.error().message());
  } else {
    // The descriptor of the new `transcript.qmd` is not passed on. Creating it shows that the name
    // can be written; the document itself later replaces this empty file by a rename.
    quarto::Document document = quarto::new_document(working_directory, state.target);
    document.found_python = options_.found_python;
    document.python_user_site_outside = options_.python_user_site_outside;
    session.projection.emplace(options_.files, std::move(*markdown), session.dir.get(), session.directory,
                               std::move(document), state.dynamic_resolution, options_.run_document_work);
  }

  std::string shown_directory;
  // The path may hold bytes that are not UTF-8, which stops the projections but not the log, so
  // the event gets a readable form of it.
  utf8::decode_lossy(working_directory, shown_directory);
  if (auto written =
          append_event_at(session, session_started_event(shown_directory, state.dynamic_resolution, state.target),
                          started);
      !written) {
    return std::unexpected(written.error());
  }
  // Moving the session leaves the number of its directory descriptor as it is, so the one given to
  // the projection above stays good.
  state.session = std::move(session);
  return &*state.session;
}

// The returned Call has a number only if the event was recorded. Without one, `record_tool_result`
// does nothing, so callers need not check.
Call TranscriptRecorder::record_tool_call(const json::Value& request_id, const json::Object& request_meta,
                                          const json::Value& params) {
  Call call;
  std::optional<std::uint64_t> id = run<std::uint64_t>([&](State& state) -> Result<std::uint64_t> {
    Result<Session*> session = materialize(state);
    if (!session) return std::unexpected(session.error());
    // Counted before the write, so a number whose event could not be written is not given to
    // another call.
    std::uint64_t call_id = ++(*session)->calls;
    if (auto written =
            append_event(**session, tool_call_event(call_id, request_id, recorded_request(request_meta, params)));
        !written) {
      return std::unexpected(written.error());
    }
    return call_id;
  });
  call.id_ = id;
  return call;
}

// Takes the images and repeated calls out of the call's slot, then appends the result. It does not
// create a session: a numbered call had one, so finding none is a failure.
void TranscriptRecorder::record_tool_result(const Call& call, const ToolOutcome& outcome) {
  if (!call.id_) return;
  const std::uint64_t call_id = *call.id_;
  run<std::monostate>([&](State& state) -> Result<std::monostate> {
    std::vector<RetainedArtifact> artifacts;
    std::vector<std::uint64_t> repeated_calls;
    {
      auto slot = call.slot_->mutex.lock();
      if (slot.poisoned()) return fail("tool call artifact lock poisoned");
      artifacts = std::move(call.slot_->artifacts).value_or(std::vector<RetainedArtifact>{});
      // Moving the list out leaves the optional set, to an emptied list; without the reset,
      // `retain_result_images` would still find it taken.
      call.slot_->artifacts.reset();
      repeated_calls = std::exchange(call.slot_->repeated_calls, {});
    }
    if (!state.session) return fail("transcript was not materialized before recording output");
    json::Object event;
    if (const auto* result = std::get_if<ToolResult>(&outcome)) {
      Result<json::Value> recorded = recorded_result(call_id, result->value, artifacts);
      if (!recorded) return std::unexpected(recorded.error());
      event = tool_result_event(call_id, false, std::move(*recorded), repeated_calls);
    } else if (const auto* error = std::get_if<McpError>(&outcome)) {
      // The event for an error has no place for images, so they would vanish from the record
      // unnoticed; this fails instead.
      if (!artifacts.empty()) return fail("tool error unexpectedly retained result images");
      event = tool_result_event(call_id, true, recorded_error(*error));
    } else {
      return fail("tarvick tool unexpectedly returned a non-final MCP response");
    }
    if (auto written = append_event(*state.session, std::move(event)); !written) return std::unexpected(written.error());
    return std::monostate{};
  });
}

// May come before the first tool call, so it creates the session itself when there is none.
void TranscriptRecorder::record_target_generation(const std::optional<std::string>& container_id,
                                                  const std::optional<SandboxIdentity>& sandbox) {
  run<std::monostate>([&](State& state) -> Result<std::monostate> {
    Result<Session*> session = materialize(state);
    if (!session) return std::unexpected(session.error());
    if (auto written = append_event(**session, target_generation_event(container_id, sandbox)); !written) {
      return std::unexpected(written.error());
    }
    return std::monostate{};
  });
}

// With no session, the event is dropped and this counts as success, so a start of Python does not
// by itself create a session directory.
void TranscriptRecorder::record_python_started(std::string_view python, bool vouched) {
  run<std::monostate>([&](State& state) -> Result<std::monostate> {
    // Python starts within a recorded cell, after the session began.
    if (!state.session) return std::monostate{};
    if (auto written = append_event(*state.session, python_started_event(python, vouched)); !written) {
      return std::unexpected(written.error());
    }
    return std::monostate{};
  });
}

// The event is tied to its call by `call_id` alone, so the caller must pass the number that
// `record_tool_call` gave to the call the cell ran in.
void TranscriptRecorder::record_cell_stopped(std::uint64_t call_id, std::uint64_t end, bool failed) {
  run<std::monostate>([&](State& state) -> Result<std::monostate> {
    // A cell runs within a recorded call, after the session began.
    if (!state.session) return std::monostate{};
    if (auto written = append_event(*state.session, cell_stopped_event(call_id, end, failed)); !written) {
      return std::unexpected(written.error());
    }
    return std::monostate{};
  });
}

}  // namespace tarvick::transcript
