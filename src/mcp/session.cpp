/*
 * Runs a session from its first message to the closing of the transport. The handshake waits for
 * the outcome of each write before it goes on, and handles the opening request on the calling
 * thread. The service loop then tracks requests in a shared list, hands each to the pool or
 * handles it in place, and lets the completion of its write remove it. Cancellations look requests
 * up in that list, and the final drain waits for it to empty.
 */
#include "mcp/session.hpp"

#include <list>
#include <utility>

#include <fmt/format.h>

namespace tarvick::mcp {

void Cancellation::raise() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    if (raised_) return;
    raised_ = true;
    wakers = std::move(wakers_);
  }
  // Called without the lock, so a waker may call `raised` or `on_raise` on this signal without
  // deadlocking; the list was moved out under the lock, so each waker runs once.
  for (auto& wake : wakers) wake();
}

bool Cancellation::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

void Cancellation::on_raise(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!raised_) {
      wakers_.push_back(std::move(wake));
      return;
    }
  }
  // Checking and storing under one lock means a waker is either in the list that `raise` takes or
  // called here; none falls between the two.
  wake();
}

void RequestContext::release_loop() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_changed_.notify_all();
}

void RequestContext::wait_released() {
  std::unique_lock lock(mutex_);
  // The flag stays set, so a release that came before this wait is not lost and a second release
  // changes nothing.
  released_changed_.wait(lock, [&] { return released_; });
}

IoResult<void> send_and_wait(Transport& transport, Message message) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<IoResult<void>> outcome;
  };
  // Shared with the callback because the waiter may wake and return between the callback's unlock
  // and its `notify_all`, which still needs the condition variable.
  auto slot = std::make_shared<Slot>();
  transport.send(std::move(message), [slot](IoResult<void> outcome) {
    {
      std::lock_guard lock(slot->mutex);
      slot->outcome = std::move(outcome);
    }
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  slot->done.wait(lock, [&] { return slot->outcome.has_value(); });
  return std::move(*slot->outcome);
}

namespace {

Message answer(const RequestId& id, Outcome outcome, Extensions extensions = {}) {
  if (outcome) return Response{id, std::move(*outcome), std::move(extensions)};
  return ErrorResponse{id, std::move(outcome.error()), std::move(extensions)};
}

Result<void> send_during_handshake(Transport& transport, Message message, std::string_view when) {
  auto written = send_and_wait(transport, std::move(message));
  if (!written) {
    return fail(fmt::format("Send message error ServerTransport: {}, when {}", written.error().message(), when));
  }
  return {};
}

}  // namespace

Result<void> handshake(Transport& transport, RequestHandler& handler, Peer& peer,
                       const std::function<Result<void>()>& ready) {
  RequestContext context;
  for (;;) {
    std::optional<Message> next = transport.receive();
    if (!next) return fail(std::string(kInputEndedBeforeSession));
    auto* request = std::get_if<Request>(&*next);
    if (request == nullptr) {
      return fail(fmt::format("expect initialized request, but received: {}", describe_message(*next)));
    }
    if (request->method == "ping") {
      auto sent = send_during_handshake(transport, Response{request->id, json::Value(json::Object{})},
                                        "sending pre-init ping response");
      if (!sent) return sent;
      continue;
    }
    if (request->method == "initialize") {
      RequestId id = request->id;
      Outcome outcome = handler.handle(*request, context);
      return send_during_handshake(transport, answer(id, std::move(outcome), std::move(context.answer_extensions())),
                                   "sending initialize response");
    }
    std::vector<std::string_view> missing = missing_meta_fields(*request);
    if (!missing.empty()) {
      std::string description = describe_message(*next);
      auto sent = send_during_handshake(transport, ErrorResponse{request->id, meta_fields_error(missing)},
                                        "sending pre-init metadata error response");
      if (!sent) return sent;
      return fail(fmt::format("expect initialized request, but received: {}", description));
    }
    if (auto prepared = ready(); !prepared) {
      (void)send_and_wait(transport,
                          ErrorResponse{request->id, error(code::kInternalError, prepared.error().message())});
      // The failure returned is the one from `ready`, even if its error answer could not be
      // written.
      return prepared;
    }
    // Recorded before the handler runs, so a handler that reads the peer sees how the session
    // began; the write replaces the whole record, leaving version and capabilities unset.
    PeerInfo info;
    info.started_without_initialize = true;
    peer.write(std::move(info));
    RequestId id = request->id;
    Outcome outcome = handler.handle(*request, context);
    return send_during_handshake(transport, answer(id, std::move(outcome), std::move(context.answer_extensions())),
                                   "sending negotiated request response");
  }
}

namespace {

IoResult<void> answer_failure(Transport& transport, const RequestId& id, std::string_view failure) {
  return send_and_wait(transport, ErrorResponse{id, error(code::kInternalError, std::string(failure))});
}

}  // namespace

void answer_failed_start(Transport& transport, std::string_view failure, const std::function<void()>& answered) {
  while (std::optional<Message> next = transport.receive()) {
    auto* request = std::get_if<Request>(&*next);
    if (request == nullptr) continue;
    if (request->method == "ping") {
      if (!send_and_wait(transport, Response{request->id, json::Value(json::Object{})})) return;
    } else if (!answer_failure(transport, request->id, failure)) {
      return;
    }
    // Reached only once the write succeeded; a failed one returns above.
    answered();
  }
}

namespace {

/// The requests being handled or answered, with their cancellation signals.
struct InFlight {
  struct Entry {
    RequestId id;
    std::shared_ptr<RequestContext> context;
  };
  std::mutex mutex;
  std::condition_variable emptied;
  std::list<Entry> entries;

  std::list<Entry>::iterator add(RequestId id) {
    std::lock_guard lock(mutex);
    // List iterators stay valid while other entries come and go, so a job can later erase exactly
    // its own entry, even when two requests in flight share an id.
    return entries.insert(entries.end(), Entry{std::move(id), std::make_shared<RequestContext>()});
  }
  void remove(std::list<Entry>::iterator at) {
    bool empty;
    {
      std::lock_guard lock(mutex);
      entries.erase(at);
      empty = entries.empty();
    }
    if (empty) emptied.notify_all();
  }
  void cancel(const RequestId& id) {
    std::vector<std::shared_ptr<RequestContext>> matched;
    {
      std::lock_guard lock(mutex);
      for (Entry& entry : entries) {
        if (entry.id == id) matched.push_back(entry.context);
      }
    }
    // Raised outside the lock because wakers run code unknown here; the shared pointers keep a
    // context alive if its request is removed meanwhile. Every entry with the id is raised, and an
    // id no longer in flight matches nothing.
    for (auto& context : matched) context->cancellation().raise();
  }
  /// Waits until nothing is in flight or the deadline passed.
  void drain_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    emptied.wait_until(lock, deadline, [&] { return entries.empty(); });
  }
};

}  // namespace

void serve(std::shared_ptr<Transport> transport, std::shared_ptr<RequestHandler> handler, BlockingPool& pool,
           std::chrono::milliseconds drain) {
  auto in_flight = std::make_shared<InFlight>();
  while (std::optional<Message> next = transport->receive()) {
    if (auto* notification = std::get_if<Notification>(&*next)) {
      if (auto id = cancelled_request(*notification)) in_flight->cancel(*id);
      continue;
    }
    auto* request = std::get_if<Request>(&*next);
    if (request == nullptr) continue;  // this server sends no requests, so it awaits no answers
    auto entry = in_flight->add(request->id);
    // Handles the request and queues its answer; the entry leaves the
    // flight when the answer was written or failed, or when handling ended
    // abnormally.
    auto run = [transport, handler, in_flight, entry](Request& call) {
      std::shared_ptr<RequestContext> context = entry->context;
      // Copied first because the handler gets the request mutable and may take it apart, while the
      // answer still needs the id.
      RequestId id = call.id;
      Outcome outcome;
      try {
        outcome = handler->handle(call, *context);
      } catch (...) {
        // Without this, a throw before the handler's own release would leave the loop stuck in
        // `wait_released`.
        context->release_loop();
        in_flight->remove(entry);
        throw;
      }
      context->release_loop();
      transport->send(answer(id, std::move(outcome), std::move(context->answer_extensions())),
                      [in_flight, entry](IoResult<void>) { in_flight->remove(entry); });
    };
    if (handler->blocks(*request)) {
      // Copied before the spawn: the job may finish and erase its entry before the wait below
      // begins, and `entry` would then no longer be valid to read.
      std::shared_ptr<RequestContext> context = entry->context;
      pool.spawn([run, call = std::move(*request)]() mutable { run(call); });
      context->wait_released();
    } else {
      try {
        run(*request);
      } catch (const std::exception&) {
        // A broken invariant ends this request's handling, not the service.
      }
    }
  }
  // The deadline counts from the end of input. Requests still running past it are not cancelled;
  // their jobs hold shared pointers to transport, handler and list, which keep those alive for a
  // late finish.
  in_flight->drain_until(std::chrono::steady_clock::now() + drain);
  transport->close();
}

}  // namespace tarvick::mcp
