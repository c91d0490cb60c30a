// The status line at the end of a reply: when it appears and how it is set
// apart from the output before it.

#include <gtest/gtest.h>

#include <functional>

#include "output/notices.hpp"
#include "output/preview.hpp"
#include "render_check.hpp"
#include "reply/reply_status.hpp"

namespace tarvick::reply {
namespace {

using output::Response;

/// A reply holding the given worker text (none for an empty reply).
Response reply_with(std::string_view text) {
  Response reply;
  // Empty text is not pushed at all, so the preview stays untouched. The interval cut case below
  // pushes an empty text on purpose.
  if (!text.empty()) output::preview::push_text(reply.preview, text);
  return reply;
}

std::string rendered(Response reply) {
  return output::testing::text_of(output::preview::render_bounded(reply.preview));
}

// An open line is closed with a newline before any status. After a finished line, running and idle
// are set apart by a blank line, while waiting for stdin and worker starting follow directly:
// `a\n` becomes `a\n\n[idle]` but `a\n[worker starting]`. Done appears only when no output came
// before it, and idle is dropped after an error unless it is asked for as IdleAlone.
TEST(ReplyStatus, EachStatusByWhatCameBefore) {
  struct Case {
    const char* name;
    // A function rather than a finished reply, so that each case builds its own and can give it
    // away.
    std::function<Response()> before;
    ReplyStatus status;
    std::string expected;
  } cases[] = {
      {"done on an empty reply", [] { return reply_with(""); }, ReplyStatus::Done, "[done]"},
      {"done after output is left out", [] { return reply_with("x = 1\n"); }, ReplyStatus::Done, "x = 1\n"},
      {"done after only an interval cut",
       [] {
         // Neither an empty text nor an interval cut counts as output, so done still appears, and
         // alone.
         Response r;
         output::preview::push_text(r.preview, "");
         output::preview::push_interval_cut(r.preview, output::IntervalCut{});
         return r;
       },
       ReplyStatus::Done, "[done]"},
      {"running after a finished line", [] { return reply_with("a\n"); }, ReplyStatus::Running,
       "a\n\n[running; poll with an empty send]"},
      {"running after an open line", [] { return reply_with("a"); }, ReplyStatus::Running,
       "a\n[running; poll with an empty send]"},
      {"waiting for stdin after a finished line", [] { return reply_with("Name: \n"); }, ReplyStatus::WaitingForStdin,
       "Name: \n[waiting for stdin]"},
      {"waiting for stdin after a prompt", [] { return reply_with("Name: "); }, ReplyStatus::WaitingForStdin,
       "Name: \n[waiting for stdin]"},
      {"waiting for stdin after a notice line",
       [] {
         Response r;
         // The notice is passed without its brackets; they are added on the way to the rendered
         // line.
         output::push_notice_line(r, "input requested: \"Name: \"");
         return r;
       },
       ReplyStatus::WaitingForStdin, "[input requested: \"Name: \"]\n[waiting for stdin]"},
      {"idle after output", [] { return reply_with("a\n"); }, ReplyStatus::Idle, "a\n\n[idle]"},
      {"idle is left off an error", [] { return output::new_error_response("worker is restarting"); },
       ReplyStatus::Idle, "[worker is restarting]"},
      {"worker starting after an open line", [] { return reply_with("a"); }, ReplyStatus::WorkerStarting,
       "a\n[worker starting]"},
      {"worker starting after a finished line", [] { return reply_with("a\n"); }, ReplyStatus::WorkerStarting,
       "a\n[worker starting]"},
      {"idle alone on an empty reply", [] { return reply_with(""); }, ReplyStatus::IdleAlone, "[idle]"},
      {"idle alone even on an error", [] { return output::new_error_response("boom"); }, ReplyStatus::IdleAlone,
       "[boom]\n[idle]"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rendered(append_reply_status(c.before(), c.status)), c.expected);
  }
}

TEST(ReplyStatus, DoneNoticeShowsAfterOutputButNotOnAnError) {
  // The same kind of reply gets no `[done]` from `append_reply_status`. This function adds it
  // after output, with no blank line between.
  Response shown = reply_with("x\n");
  append_done_notice(shown);
  EXPECT_EQ(rendered(std::move(shown)), "x\n[done]");

  // `error_response` shows its text as it stands, whereas `new_error_response` puts it in
  // brackets. The notice is left off here too.
  Response failed = output::error_response("Error: boom");
  append_done_notice(failed);
  EXPECT_EQ(rendered(std::move(failed)), "Error: boom");
}

}  // namespace
}  // namespace tarvick::reply
