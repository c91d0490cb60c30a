// The status a send's reply ends with, from an outcome code or from what a
// wait found.

#include <gtest/gtest.h>

#include "output/notices.hpp"
#include "output/preview.hpp"
#include "reply/reply_status.hpp"
#include "worker_client/send/send_flow.hpp"

namespace tarvick::worker_client::send {
namespace {

using Kind = evaluation::PollOutcome::Kind;
using reply::OutcomeCode;

// Checks the exact text and error flag of a reply once its status has been added. printed() builds
// a reply holding some cell output, the function under test adds the status, and this helper
// renders the preview and joins its text items, ignoring other kinds of content. One table starts
// from outcome codes and the other from what a wait found; the last two tests cover replies that
// must be marked as errors. Line breaks are part of every expected text.
std::string rendered(output::Response& reply) {
  std::string text;
  for (const output::ContentItem& item : output::preview::render_bounded(reply.preview)) {
    if (const auto* t = std::get_if<output::TextContent>(&item)) text += t->text;
  }
  return text;
}

// Empty output pushes nothing, so the reply starts without any text item.
output::Response printed(std::string_view text) {
  output::Response reply;
  if (!text.empty()) output::preview::push_text(reply.preview, text);
  return reply;
}

struct OutcomeCase {
  const char* name;
  OutcomeCode code;
  const char* output;
  const char* expected;
};

class Outcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcomes, AppendTheirStatus) {
  output::Response reply = reply::reply_with_outcome(GetParam().code, printed(GetParam().output));
  EXPECT_EQ(rendered(reply), GetParam().expected);
}

// Spacing differs by status. Running puts a line break before its notice even after a finished
// line, which leaves a blank line after out. The stdin notice adds one only in mid-line, so both
// prompts render alike. Done shows its notice only when there was no output.
INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Values(OutcomeCase{"idle", OutcomeCode::Idle, "", "\n[idle]"},
                      OutcomeCase{"plain", OutcomeCode::Plain, "out\n", "out\n"},
                      OutcomeCase{"running", OutcomeCode::Running, "out\n", "out\n\n[running; poll with an empty send]"},
                      OutcomeCase{"stdin_after_line", OutcomeCode::WaitingForStdin, "Name: \n", "Name: \n[waiting for stdin]"},
                      OutcomeCase{"stdin_mid_line", OutcomeCode::WaitingForStdin, "Name: ", "Name: \n[waiting for stdin]"},
                      OutcomeCase{"done_empty", OutcomeCode::Done, "", "[done]"},
                      OutcomeCase{"done_with_output", OutcomeCode::Done, "x\n", "x\n"},
                      OutcomeCase{"worker_starting", OutcomeCode::WorkerStarting, "", "[worker starting]"},
                      OutcomeCase{"idle_alone", OutcomeCode::IdleAlone, "x\n", "x\n[idle]"},
                      OutcomeCase{"plain_after_settlement", OutcomeCode::PlainAfterSettlement, "x", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WaitCase {
  const char* name;
  Kind kind;
  const char* output;
  const char* expected;
};

class Waits : public ::testing::TestWithParam<WaitCase> {};

// None of these results is an error, not even a replaced evaluation, which reads as idle here
// without the leading line break of the Idle outcome. Reclaimed and restart replies keep their
// output and gain no notice.
TEST_P(Waits, MapToTheirStatus) {
  output::Response reply = reply_of_wait(evaluation::PollOutcome{GetParam().kind, printed(GetParam().output), {}});
  EXPECT_EQ(rendered(reply), GetParam().expected);
  EXPECT_FALSE(reply.is_error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Waits,
    ::testing::Values(WaitCase{"running", Kind::Running, "", "\n[running; poll with an empty send]"},
                      WaitCase{"waiting_for_stdin", Kind::WaitingForStdin, "a\n", "a\n[waiting for stdin]"},
                      WaitCase{"done", Kind::Done, "", "[done]"},
                      WaitCase{"worker_starting", Kind::WorkerStarting, "", "[worker starting]"},
                      WaitCase{"replaced", Kind::Replaced, "", "[idle]"},
                      WaitCase{"reclaimed", Kind::Reclaimed, "old\n", "old\n"},
                      WaitCase{"restart_reply", Kind::RestartReply, "r\n", "r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The wait itself failed, so there is no output to keep and the message becomes the whole reply.
TEST(WaitReply, AnErrorOfTheWaitIsBracketed) {
  output::Response reply = reply_of_wait(fail("worker evaluation state lock poisoned"));
  EXPECT_EQ(rendered(reply), "[worker evaluation state lock poisoned]");
  EXPECT_TRUE(reply.is_error);
}

// The earlier evaluation's output comes first, then the sentence about the cell, then the status.
// The status follows directly on the next line, without the blank line of an ordinary running
// reply. The wait found a running evaluation, which alone is no error; the reply is one because
// the new cell did not run.
TEST(WaitReply, ACellNotRunBehindAnInterruptedOneSaysSo) {
  output::Response reply =
      reply_interrupted_still_active(evaluation::PollOutcome{Kind::Running, printed("tick\n"), {}});
  EXPECT_EQ(rendered(reply),
            "tick\ninterrupted evaluation is still active; cell was not run\n[running; poll with an empty send]");
  EXPECT_TRUE(reply.is_error);
}

}  // namespace
}  // namespace tarvick::worker_client::send
