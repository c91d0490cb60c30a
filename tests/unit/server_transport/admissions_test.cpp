// Admission and ordered delivery over scripted event sequences: each case is
// a sequence of events with the outcome each must have, and where every
// reply ends once everything is over; a randomized run covers the sequences
// the table does not.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "admission_script.hpp"
#include "common/poison.hpp"

namespace tarvick::server_transport {
namespace {

/// One event: "admit NAME ID now|queued|refused", "dispatch NAME
/// dispatched|waiting|closed|withdrawn", "register NAME", "complete NAME",
/// "write NAME tracked|withheld|untracked", "ok NAME", "fail NAME",
/// "cancel ID", "close", "drop NAME" (the request ended), "dropguard NAME"
/// (its handler ended abnormally), "droppending NAME" (its write was
/// dropped), "expect NAME written|handed|nowhere" (where its reply is now).
void run_event(AdmissionScript& script, const std::string& event) {
  // The event is split at white space, and every verb reads just the words it needs. A word that
  // is missing leaves `expected` empty, which the map lookups below reject by throwing.
  std::istringstream words(event);
  std::string verb, name, expected;
  words >> verb;
  if (verb == "admit") {
    std::int64_t id = 0;
    words >> name >> id >> expected;
    bool admitted = script.admit(name, id);
    if (expected == "refused") {
      EXPECT_FALSE(admitted);
    } else {
      // Fatal, because `queued` dereferences the admission that a refused call lacks. It leaves
      // this function alone, so the caller has to look for the failure. Any word other than
      // "refused" and "queued" is treated as "now".
      ASSERT_TRUE(admitted);
      EXPECT_EQ(script.queued(name), expected == "queued");
    }
  } else if (verb == "dispatch") {
    words >> name >> expected;
    // `at` throws for a word that is not in the map, so a misspelt outcome fails the test instead
    // of being compared with some default.
    static const std::map<std::string, Dispatch> kOutcomes = {{"dispatched", Dispatch::Dispatched},
                                                             {"waiting", Dispatch::Waiting},
                                                             {"closed", Dispatch::Closed},
                                                             {"withdrawn", Dispatch::Withdrawn}};
    EXPECT_EQ(script.dispatch(name), kOutcomes.at(expected));
  } else if (verb == "register") {
    words >> name;
    script.register_reply(name);
  } else if (verb == "complete") {
    words >> name;
    script.complete(name);
  } else if (verb == "write") {
    words >> name >> expected;
    static const std::map<std::string, AnswerWrite::Kind> kKinds = {{"tracked", AnswerWrite::Kind::Tracked},
                                                                   {"withheld", AnswerWrite::Kind::Withheld},
                                                                   {"untracked", AnswerWrite::Kind::Untracked}};
    // A "tracked" write leaves a pending write in the script, which a later "ok", "fail" or
    // "droppending" settles. The other two kinds leave nothing to settle, so no such event may
    // follow them.
    EXPECT_EQ(script.begin_write(name), kKinds.at(expected));
  } else if (verb == "ok" || verb == "fail") {
    words >> name;
    script.settle(name, verb == "ok");
  } else if (verb == "cancel") {
    std::int64_t id = 0;
    words >> id;
    // Takes an id and not a name, as a client's cancellation does. When two calls share an id, the
    // admissions decide which of them it reaches, and some cases test exactly that.
    script.cancel(id);
  } else if (verb == "close") {
    script.close();
  } else if (verb == "drop") {
    words >> name;
    script.drop_admission(name);
  } else if (verb == "dropguard") {
    words >> name;
    script.drop_guard(name);
  } else if (verb == "droppending") {
    words >> name;
    script.drop_pending(name);
  } else if (verb == "expect") {
    words >> name >> expected;
    static const std::map<std::string, Fate> kFates = {
        {"written", Fate::Written}, {"handed", Fate::HandedBack}, {"nowhere", Fate::Nowhere}};
    // The names are compared, not the enum values, so a failure prints words. A reply that arrived
    // twice reads "in two places", which matches none of the expected words.
    EXPECT_EQ(fate_name(script.fate(name)), fate_name(kFates.at(expected)));
  } else {
    FAIL() << "unknown event " << event;
  }
}

// One row of the table. `fates` must name every call that registers a reply, since the test takes
// a call missing from it to have registered none.
struct Case {
  const char* name;
  std::vector<std::string> events;
  /// Where each registered reply ends after input closed and every handle
  /// went.
  std::map<std::string, Fate> fates;
};

/// A dispatched call whose answer is being written: later calls queue.
const std::vector<std::string> kPendingA = {"admit A 1 now", "dispatch A dispatched", "register A", "complete A",
                                            "write A tracked"};

// Puts the five events of `kPendingA` in front of `more`, so {"fail A"} becomes a script of six
// events that starts with A's answer being written.
std::vector<std::string> after_pending_a(std::vector<std::string> more) {
  std::vector<std::string> events = kPendingA;
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

// These rows are built during static initialization and read `kPendingA` through
// `after_pending_a`, so `kPendingA` must stay defined above them. The first row shows the main
// rule: after "ok A" the reply is still "nowhere", kept in case the client cancels. "admit B 2
// now" ends that window, the reply is let go, and A reads "written". A cancellation before B would
// have handed it back instead.
const Case kCases[] = {
    {"written reply is let go once the next send is read",
     after_pending_a({"expect A nowhere", "ok A", "expect A nowhere", "admit B 2 now", "expect A written"}),
     {{"A", Fate::Written}}},
    {"failed write hands the reply back", after_pending_a({"fail A", "expect A handed"}), {{"A", Fate::HandedBack}}},
    {"a dropped write counts as failed",
     after_pending_a({"droppending A", "expect A handed"}),
     {{"A", Fate::HandedBack}}},
    {"a call behind a write waits for its settlement",
     after_pending_a({"admit B 2 queued", "dispatch B waiting", "ok A", "dispatch B dispatched", "register B",
                      "complete B", "write B tracked", "ok B"}),
     {{"A", Fate::Written}, {"B", Fate::Written}}},
    {"a poll behind a failed write runs after the reply is back",
     after_pending_a({"admit B 2 queued", "fail A", "expect A handed", "dispatch B dispatched"}),
     {{"A", Fate::HandedBack}}},
    {"a completed answer not yet written holds later calls",
     {"admit A 1 now", "dispatch A dispatched", "complete A", "admit B 2 queued", "dispatch B waiting",
      "write A tracked", "dispatch B waiting", "ok A", "dispatch B dispatched"},
     {}},
    {"a call while another runs without a reply is dispatched at once",
     {"admit A 1 now", "dispatch A dispatched", "admit B 2 now", "dispatch B dispatched", "register B", "register A",
      "complete A", "complete B", "write B tracked", "write A tracked", "ok A", "fail B"},
     {{"A", Fate::Written}, {"B", Fate::HandedBack}}},
    {"queued calls run in arrival order, one at a time",
     after_pending_a({"admit B 2 queued", "admit C 3 queued", "admit D 4 queued", "ok A", "dispatch D waiting",
                      "dispatch C waiting", "dispatch B dispatched", "dispatch C waiting", "register B", "complete B",
                      "write B tracked", "dispatch C waiting", "ok B", "dispatch D waiting", "dispatch C dispatched",
                      "complete C", "write C tracked", "ok C", "dispatch D dispatched"}),
     {{"A", Fate::Written}, {"B", Fate::Written}}},
    {"a queued call cancelled is skipped by its successor",
     after_pending_a({"admit B 2 queued", "admit C 3 queued", "cancel 2", "dispatch B withdrawn", "drop B", "ok A",
                      "dispatch C dispatched"}),
     {{"A", Fate::Written}}},
    {"a queued call whose request ended is skipped",
     after_pending_a({"admit B 2 queued", "admit C 3 queued", "drop B", "ok A", "dispatch C dispatched"}),
     {{"A", Fate::Written}}},
    {"a running call cancelled before its reply: the reply goes straight back, the answer is withheld",
     {"admit A 1 now", "dispatch A dispatched", "cancel 1", "register A", "expect A handed", "complete A",
      "write A withheld"},
     {{"A", Fate::HandedBack}}},
    {"a call cancelled after its reply registered",
     {"admit A 1 now", "dispatch A dispatched", "register A", "cancel 1", "expect A handed", "complete A",
      "write A withheld"},
     {{"A", Fate::HandedBack}}},
    {"a completed call cancelled before its write",
     {"admit A 1 now", "dispatch A dispatched", "register A", "complete A", "cancel 1", "expect A handed",
      "write A withheld"},
     {{"A", Fate::HandedBack}}},
    // A client that gives up on a call as its answer goes out drops the
    // answer and cancels the call afterwards: until its next `send` is read,
    // the cancellation still brings the reply back, once.
    {"a cancellation during the write hands the reply back once the write settled",
     after_pending_a({"cancel 1", "expect A nowhere", "ok A", "expect A handed"}),
     {{"A", Fate::HandedBack}}},
    {"a cancellation during a write that then fails hands the reply back once",
     after_pending_a({"cancel 1", "fail A", "expect A handed"}),
     {{"A", Fate::HandedBack}}},
    {"a written answer cancelled before the next send hands its reply back",
     after_pending_a({"ok A", "cancel 1", "expect A handed", "admit B 2 now", "dispatch B dispatched"}),
     {{"A", Fate::HandedBack}}},
    {"a cancellation repeated hands the written reply back only once",
     after_pending_a({"ok A", "cancel 1", "cancel 1", "expect A handed"}),
     {{"A", Fate::HandedBack}}},
    {"a cancellation after the next send was read changes nothing",
     after_pending_a({"ok A", "admit B 2 now", "cancel 1", "expect A written"}),
     {{"A", Fate::Written}}},
    {"a cancellation under another id leaves the written reply kept",
     after_pending_a({"ok A", "cancel 7", "expect A nowhere", "admit B 2 now", "expect A written"}),
     {{"A", Fate::Written}}},
    {"end of input lets the written reply go; a cancellation after it changes nothing",
     after_pending_a({"ok A", "close", "expect A written", "cancel 1", "expect A written"}),
     {{"A", Fate::Written}}},
    {"a cancellation during the write after the next send was read leaves the reply to the write",
     after_pending_a({"admit B 2 queued", "cancel 1", "ok A", "expect A written", "dispatch B dispatched"}),
     {{"A", Fate::Written}}},
    {"a poll read after the cancellation of an answer being written runs once the reply is back",
     after_pending_a(
         {"cancel 1", "admit B 2 queued", "dispatch B waiting", "ok A", "expect A handed", "dispatch B dispatched"}),
     {{"A", Fate::HandedBack}}},
    {"only the answer written last is kept",
     {"admit A 1 now", "dispatch A dispatched", "admit B 2 now", "dispatch B dispatched", "register A", "register B",
      "complete A", "complete B", "write A tracked", "write B tracked", "ok A", "expect A written", "ok B", "cancel 1",
      "expect A written", "expect B nowhere", "cancel 2", "expect B handed"},
     {{"A", Fate::Written}, {"B", Fate::HandedBack}}},
    {"a later send under the same id lets the written reply go and takes the cancellation",
     after_pending_a({"ok A", "admit B 1 now", "expect A written", "dispatch B dispatched", "register B", "cancel 1",
                      "expect B handed", "complete B", "write B withheld"}),
     {{"A", Fate::Written}, {"B", Fate::HandedBack}}},
    {"a cancelled running call that was queued holds the queue until its handler ends",
     after_pending_a({"admit B 2 queued", "ok A", "dispatch B dispatched", "cancel 2", "admit C 3 queued",
                      "dispatch C waiting", "complete B", "write B withheld", "dispatch C dispatched"}),
     {{"A", Fate::Written}}},
    {"closing hands back running and unwritten replies and refuses every later call",
     {"admit A 1 now", "dispatch A dispatched", "register A", "admit B 2 queued", "close", "expect A handed",
      "dispatch B closed", "admit C 3 refused"},
     {{"A", Fate::HandedBack}}},
    // The answer may be out whole when input ends (the client read it and
    // closed its end): the write, not the close, says where the reply is.
    {"closing leaves a reply being written to its write",
     after_pending_a({"admit B 2 queued", "close", "expect A nowhere", "dispatch B closed", "admit C 3 refused", "ok A",
                      "expect A written"}),
     {{"A", Fate::Written}}},
    {"a write under way when input ends that then fails hands the reply back",
     after_pending_a({"close", "expect A nowhere", "fail A", "expect A handed"}),
     {{"A", Fate::HandedBack}}},
    {"a reply finished after closing goes straight back; its answer may still be written",
     {"admit A 1 now", "dispatch A dispatched", "close", "register A", "expect A handed", "complete A",
      "write A untracked"},
     {{"A", Fate::HandedBack}}},
    {"a later request under the same id displaces a running one",
     {"admit A 1 now", "dispatch A dispatched", "admit B 1 now", "dispatch B dispatched", "register A",
      "expect A handed", "complete A", "write A untracked", "register B", "complete B", "write B tracked", "ok B"},
     {{"A", Fate::HandedBack}, {"B", Fate::Written}}},
    {"a later request under the same id leaves the earlier answer's write to settle its reply",
     {"admit A 1 now", "dispatch A dispatched", "admit B 1 now", "register A", "complete A", "write A tracked",
      "dispatch B dispatched", "expect A nowhere", "ok A", "expect A written", "register B", "complete B",
      "write B tracked", "ok B"},
     {{"A", Fate::Written}, {"B", Fate::Written}}},
    {"a later request under the same id withdraws a queued one",
     after_pending_a(
         {"admit B 7 queued", "admit C 7 queued", "dispatch B withdrawn", "drop B", "ok A", "dispatch C dispatched"}),
     {{"A", Fate::Written}}},
    {"a handler that ends abnormally hands its reply back",
     {"admit A 1 now", "dispatch A dispatched", "register A", "dropguard A", "expect A handed", "admit B 2 now"},
     {{"A", Fate::HandedBack}}},
    {"a handler that ends abnormally after queueing releases the queue",
     after_pending_a({"admit B 2 queued", "admit C 3 queued", "ok A", "dispatch B dispatched", "dropguard B",
                      "dispatch C dispatched"}),
     {{"A", Fate::Written}}},
};

TEST(AdmissionScripts, EveryReplyEndsInExactlyOnePlace) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh script for every row, so no id, queue or kept reply carries over from one to the
    // next.
    AdmissionScript script;
    for (const std::string& event : c.events) {
      SCOPED_TRACE(event);
      run_event(script, event);
      // A fatal failure inside `run_event` ends only that function. Going on would use handles the
      // failed event never made, so the whole test stops here.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Closes the input and drops the remaining handles, which settles whatever the events left
    // open. A reply still "nowhere" in mid-script has its final place after this, and `fates`
    // describes that place.
    script.end();
    for (auto& [name, call] : script.calls) {
      Fate expected = Fate::Nowhere;
      if (auto found = c.fates.find(name); found != c.fates.end()) expected = found->second;
      // Catches a row that registers a reply but forgets to list it. The opposite slip, a listed
      // call without a reply, fails on the next line, because its fate stays "nowhere".
      if (call.reply) EXPECT_NE(expected, Fate::Nowhere) << name << " registered a reply the case does not expect";
      EXPECT_EQ(fate_name(script.fate(name)), fate_name(expected)) << name;
    }
    // Queued calls reserve slots, and a slot that outlived its call would shrink the queue for
    // good. With every handle gone, none may be left.
    EXPECT_EQ(script.admissions->reserved_slots(), 0u);
  }
}

TEST(AdmissionScripts, SixtyFourQueueAndTheNextIsRefused) {
  AdmissionScript script;
  // Leaves A's write unsettled throughout the test, so every later call has to queue.
  for (const std::string& event : kPendingA) run_event(script, event);
  for (int i = 0; i < 64; ++i) {
    // The ids run from 100 to 163 without a repeat. A repeated id would withdraw the earlier
    // queued call, and the queue would not fill up.
    ASSERT_TRUE(script.admit("Q" + std::to_string(i), 100 + i));
    ASSERT_TRUE(script.queued("Q" + std::to_string(i)));
  }
  // 64 and not 65: A was dispatched at once and holds no slot.
  EXPECT_EQ(script.admissions->reserved_slots(), 64u);
  // The refused call still gets an entry in `script.calls`, but without an admission. `end` copes
  // with that, since it merely resets the handles.
  EXPECT_FALSE(script.admit("over", 999));
  // A refusal does not close admissions by itself; the transport does.
  EXPECT_FALSE(script.admissions->closed());
  script.end();
  EXPECT_EQ(script.admissions->reserved_slots(), 0u);
}

TEST(AdmissionScripts, MisuseIsABrokenInvariantAndLosesNoReply) {
  AdmissionScript script;
  for (const std::string& event : {"admit A 1 now", "dispatch A dispatched", "register A"}) run_event(script, event);
  // A second registration is refused; the refused reply still goes back.
  auto [sender, receiver] = output::AcknowledgmentChannel::create();
  // A already has a reply registered, so this one breaks the invariant. The exception alone is not
  // enough: the refused reply must also come back through its own channel, which the next lines
  // check.
  EXPECT_THROW(script.calls.at("A").guard->delivery_call().register_delivery(
                   output::ResponseDelivery(output::DeliveryTarget::acknowledgment(sender), output::Response())),
               InvariantViolation);
  // The outer optional says whether the channel gave an item at all. The inner one tells the two
  // ends apart: it holds the reply when that was handed back and is empty when it was written.
  std::optional<std::optional<output::Response>> item;
  ASSERT_EQ(receiver.try_receive(item), output::AcknowledgmentChannel::Outcome::Item);
  EXPECT_TRUE(item->has_value());
  // The script keeps the guard after completing, which is what allows the late registration and
  // the second `complete` below to be tried.
  run_event(script, "complete A");
  auto [late_sender, late_receiver] = output::AcknowledgmentChannel::create();
  EXPECT_THROW(script.calls.at("A").guard->delivery_call().register_delivery(
                   output::ResponseDelivery(output::DeliveryTarget::acknowledgment(late_sender), output::Response())),
               InvariantViolation);
  // Cleared so that the item from the first channel cannot pass for one from the second.
  item.reset();
  ASSERT_EQ(late_receiver.try_receive(item), output::AcknowledgmentChannel::Outcome::Item);
  EXPECT_TRUE(item->has_value());
  EXPECT_THROW(script.calls.at("A").guard->complete(), InvariantViolation);
  script.end();
  // A's own reply has survived all three misuses. Its answer was completed but never written, so
  // ending the script hands it back.
  EXPECT_EQ(fate_name(script.fate("A")), fate_name(Fate::HandedBack));
}

/// Random legal sequences over a handful of calls, some sharing ids: no
/// invariant trips, every reply ends once, a reply counts as written only
/// when its write succeeded, and one whose write succeeded is handed back
/// exactly when the client cancelled it once its write had begun and before
/// it sent another call.
TEST(AdmissionScripts, RandomSequencesKeepEveryReplyOnce) {
  // The seeds are fixed and traced, so a failing run can be repeated by its number. The
  // distribution may draw differently under another standard library, so a seed repeats just with
  // the same one.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Gives a number from 0 to n - 1. `n` must be at least 1, as 0 would wrap round to the largest
    // value; the callers below see to that.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    AdmissionScript script;
    // Carries two facts: a call is in the map once its write was begun, and the value turns true
    // when that write succeeded. A withheld or untracked write stays false, because it leaves
    // nothing to settle.
    std::map<std::string, bool> written_ok;
    // The model of the window: calls read so far, each call's number among
    // them, and the calls a cancellation reached after their write began.
    std::uint64_t reads = 0;
    std::map<std::string, std::uint64_t> read_as;
    std::map<std::string, bool> reclaimed;
    bool closed = false;
    int next = 0;
    for (int step = 0; step < 200; ++step) {
      std::vector<std::string> names;
      for (auto& [name, call] : script.calls) names.push_back(name);
      std::size_t action = pick(10);
      // With no calls yet the step has to be an admission, so `pick(names.size())` further down is
      // not given 0.
      if (action == 0 || names.empty()) {
        // `next` is already raised when the id is chosen, so a call's own id is `next - 1`. For
        // "c3" `next` is 4: the id is 3, or when reused one of 0 to 2. The test for `next > 1`
        // spares the first call, which has no earlier id to take.
        std::string name = "c" + std::to_string(next++);
        // One id in five is reused.
        std::int64_t id = pick(5) == 0 && next > 1 ? static_cast<std::int64_t>(pick(next - 1)) : next - 1;
        // A refused call gets no number and does not raise `reads`, so it does not end the window
        // of the call before it.
        if (script.admit(name, id)) read_as[name] = ++reads;
        continue;
      }
      AdmissionScript::Call& call = script.calls.at(names[pick(names.size())]);
      std::string name;
      for (auto& [n, c] : script.calls) {
        if (&c == &call) name = n;
      }
      switch (action) {
        case 1:
        case 2:
          // The conditions on the actions keep the sequence legal. Here the call must still have
          // its admission and must not be running or completed; one told to wait has no guard, so
          // a later step may try it again.
          if (call.admission && !call.guard && !call.ticket) script.dispatch(name);
          break;
        case 3:
          // At most one reply for a call, and not after it completed. Either slip would throw, as
          // the misuse test above shows.
          if (call.guard && !call.reply && !call.ticket) script.register_reply(name);
          break;
        case 4:
          if (call.guard && !call.ticket) script.complete(name);
          break;
        case 5:
          // A ticket is used for one write. The entry in `written_ok` remembers that even after
          // the pending write has been settled and removed.
          if (call.ticket && !call.pending && !written_ok.contains(name)) {
            script.begin_write(name);
            written_ok[name] = false;
          }
          break;
        case 6:
          if (call.pending) {
            // Three writes in four succeed.
            bool ok = pick(4) != 0;
            script.settle(name, ok);
            written_ok[name] = ok;
          }
          break;
        case 7: {
          // Draws from 0 to `next`. No call has `next` as its id yet, so some cancellations reach
          // nobody and must change nothing.
          auto id = static_cast<std::int64_t>(pick(next + 1));
          for (auto& [n, c] : script.calls) {
            // Looked up before the cancellation is carried out, and true for the latest call
            // alone. With c0 read as 1 and `reads` at 1, cancelling c0 after its write began
            // reclaims the reply. Once c1 has raised `reads` to 2, it comes too late. A write that
            // failed or was withheld may be marked too, since its reply ends handed back anyway.
            if (!closed && c.id == mcp::RequestId(id) && read_as[n] == reads && written_ok.contains(n)) {
              reclaimed[n] = true;
            }
          }
          script.cancel(id);
          break;
        }
        case 8:
          // One time in four the request ends. Otherwise a handler that is still running ends
          // abnormally one time in four, which makes 3 in 16 for such a call.
          if (pick(4) == 0) {
            script.drop_admission(name);
          } else if (call.guard && !call.ticket && pick(4) == 0) {
            script.drop_guard(name);
          }
          break;
        case 9:
          // Kept rare, at one step in 400 or so, since every later admission is refused. Over 200
          // steps about four seeds in ten close early, and the remaining steps then settle writes
          // on closed admissions.
          if (pick(40) == 0) {
            script.close();
            closed = true;
          }
          break;
      }
    }
    script.end();
    for (auto& [name, call] : script.calls) {
      // A call that registered no reply has nothing to lose or to duplicate, so it has no fate to
      // check.
      if (!call.reply) continue;
      Fate fate = script.fate(name);
      // Rules out both a reply that was lost and one that arrived twice.
      ASSERT_TRUE(fate == Fate::Written || fate == Fate::HandedBack) << name << " ended " << fate_name(fate);
      // A call whose write never began is missing from the map, and the lookup then yields false.
      // Together with the check above, this forces a failed or missing write to end handed back.
      if (fate == Fate::Written) EXPECT_TRUE(written_ok[name]) << name << " counts as written without a write";
      // Tested before `written_ok` because both can be true: the write succeeded and the client
      // then cancelled inside the window. The cancellation wins, and the reply has to be handed
      // back.
      if (reclaimed[name]) {
        EXPECT_EQ(fate_name(fate), fate_name(Fate::HandedBack)) << name << " was cancelled after its write";
      } else if (written_ok[name]) {
        EXPECT_EQ(fate_name(fate), fate_name(Fate::Written)) << name << " was written";
      }
    }
    EXPECT_EQ(script.admissions->reserved_slots(), 0u);
  }
}

}  // namespace
}  // namespace tarvick::server_transport
