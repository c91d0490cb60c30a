// Replies: building, merging, delivery and recovery.

#include <gtest/gtest.h>

#include <thread>

#include "common/poison.hpp"
#include "output_fixture.hpp"
#include "render_check.hpp"
#include "output/delivery.hpp"
#include "output/merge.hpp"
#include "output/preview.hpp"

namespace tarvick::output {
namespace {

// Follows replies from building to delivery or recovery. Builders and merges assemble the text and
// the error mark, and a target says where a reply goes if it is not written: the recovery slot of
// a worker output, or an acknowledgment channel. ResponseDelivery::retain takes the reply over;
// cancel() then settles it as written, while deliver() hands it back to its target. From the
// recovery slot, the next take_output returns it ahead of newer output. Replies and deliveries
// that are simply dropped are covered too.
Response text_reply(std::string_view text) {
  Response reply;
  preview::push_text(reply.preview, text);
  return reply;
}

// Gives the text only, so images in a reply do not show up in the compared string.
std::string rendered(Response& reply) { return testing::text_of(preview::render_bounded(reply.preview)); }

TEST(Builders, EachBuilderAddsItsTextAndErrorMark) {
  struct Case {
    const char* name;
    std::function<Response()> build;
    std::string expected;
    bool is_error;
  } cases[] = {
      {"new error response", [] { return new_error_response("worker is restarting"); }, "[worker is restarting]", true},
      {"error response", [] { return error_response("failed to deserialize parameters: x"); },
       "failed to deserialize parameters: x", true},
      {"error message after text",
       [] {
         // "out" has no line end, so the error message has to start a new line itself.
         Response r = text_reply("out");
         push_error_message(r, "boom");
         return r;
       },
       "out\nboom", true},
      {"bracketed notice",
       [] {
         // Here the line has already ended and no second line end is added. The notice also leaves
         // its own line open, unlike push_notice_line below.
         Response r = text_reply("out\n");
         push_bracketed_notice(r, "idle");
         return r;
       },
       "out\n[idle]", false},
      {"notice line twice",
       [] {
         Response r;
         push_notice_line(r, "a");
         push_notice_line(r, "b");
         return r;
       },
       "[a]\n[b]\n", false},
      {"exit notice without a status",
       [] {
         Response r;
         // With no exit status given, the message stands alone in the brackets; the reply is still
         // marked as an error.
         push_exit_notice(r, {"worker stopped responding", {}, false, false});
         return r;
       },
       "[worker stopped responding]", true},
  };
  for (const Case& c : cases) {
    Response reply = c.build();
    EXPECT_EQ(rendered(reply), c.expected) << c.name;
    EXPECT_EQ(reply.is_error, c.is_error) << c.name;
  }
  EXPECT_EQ(bracket_message("x"), "[x]");
}

TEST(Merge, OnANewLineInsertsExactlyOneLineEndWhereNeeded) {
  struct Case {
    const char* name;
    std::function<Response()> first;
    std::function<Response()> second;
    std::string expected;
  } cases[] = {
      {"open line then text", [] { return text_reply("abc"); }, [] { return text_reply("def"); }, "abc\ndef"},
      {"ended line then text", [] { return text_reply("abc\n"); }, [] { return text_reply("def"); }, "abc\ndef"},
      {"open notice then notice", [] { return new_error_response("a"); }, [] { return new_error_response("b"); },
       "[a]\n[b]"},
      {"open line then an image",
       [] { return text_reply("abc"); },
       [] {
         Response r;
         // An image adds no text, so the open line before it gets no line end.
         preview::admit_image(r.preview, ImageContent{"AAAA", "image/png", std::nullopt});
         return r;
       },
       "abc"},
      {"empty first", [] { return Response{}; }, [] { return text_reply("def"); }, "def"},
  };
  for (const Case& c : cases) {
    Response first = c.first();
    merge_on_new_line(first, c.second());
    EXPECT_EQ(rendered(first), c.expected) << c.name;
  }
}

TEST(Merge, IdleOutputIsMarkedOnlyWhenBothPartsShowSomething) {
  Response idle = text_reply("printed by a timer\n");
  merge_idle_output(idle, text_reply("cell output\n"));
  EXPECT_EQ(rendered(idle), "printed by a timer\n[output produced while idle]\ncell output\n");

  Response empty_idle;
  // An interval cut is a segment but shows nothing here. The idle marker must depend on visible
  // content, not on whether the segment list is empty.
  empty_idle.preview.segments.emplace_back(IntervalCut{});
  merge_idle_output(empty_idle, text_reply("cell output\n"));
  EXPECT_EQ(rendered(empty_idle), "cell output\n");
}

TEST(Merge, TargetsMoveToTheMergedReplyAndTwoAreABrokenInvariant) {
  auto output = new_worker_output();
  Response first = text_reply("a");
  Response second = text_reply("b");
  second.is_error = true;
  set_recovery_target(second, output);
  // The merge carries over both the error mark and the target of the second reply, since the first
  // had neither.
  merge_response(first, std::move(second));
  EXPECT_TRUE(first.target.is_recovery_slot());
  EXPECT_TRUE(first.is_error);

  Response third = text_reply("c");
  set_recovery_target(third, output);
  // A reply holds at most one target. Now that first has one, a merge with another targeted reply,
  // a second recovery target and an acknowledgment channel must each throw.
  EXPECT_THROW(merge_response(first, std::move(third)), InvariantViolation);
  EXPECT_THROW(set_recovery_target(first, output), InvariantViolation);
  EXPECT_THROW((void)attach_acknowledgment(first), InvariantViolation);
  // A reply that goes out of scope with its target set is stored in that target, so the target is
  // taken out before the test ends.
  first.target.take();
}

TEST(Recovery, AHandedBackReplyIsTheFirstContentOfTheNextReply) {
  auto output = new_worker_output();
  append_worker_text(*output, Stream::Stdout, "old output\n");
  Response reply = take_output(*output);
  set_recovery_target(reply, output);
  ResponseDelivery delivery = ResponseDelivery::retain(std::move(reply));
  // Written while the old reply is still out for delivery, so the check below proves that the
  // handed-back text goes in front of newer output.
  append_worker_text(*output, Stream::Stdout, "new output\n");
  delivery.deliver();  // the write failed
  Response next = take_output(*output);
  EXPECT_EQ(rendered(next), "old output\nnew output\n");
  // The recovered content does not bring its old target along; the caller has to set a new one if
  // this reply should be recoverable too.
  EXPECT_TRUE(next.target.is_none());
  Response after = take_output(*output);
  EXPECT_FALSE(is_visible(after.preview));  // nothing comes twice
}

TEST(Recovery, ADroppedReplyOrDeliveryLandsInItsTarget) {
  auto output = new_worker_output();
  {
    Response reply = text_reply("abandoned\n");
    reply.is_error = true;
    // The inner scope ends with the target still set, so destroying the reply is what stores it.
    // Its error mark must survive the trip as well.
    set_recovery_target(reply, output);
  }
  Response next = take_output(*output);
  EXPECT_EQ(rendered(next), "abandoned\n");
  EXPECT_TRUE(next.is_error);

  {
    Response reply = text_reply("never written\n");
    set_recovery_target(reply, output);
    // Neither cancel() nor deliver() is called; destroying the delivery has the same effect as a
    // failed write.
    ResponseDelivery delivery = ResponseDelivery::retain(std::move(reply));
  }
  Response again = take_output(*output);
  EXPECT_EQ(rendered(again), "never written\n");
}

TEST(Recovery, TwoHandedBackRepliesAreBothReturnedOlderFirst) {
  auto output = new_worker_output();
  Response first = text_reply("first poll");
  Response second = text_reply("second poll\n");
  set_recovery_target(first, output);
  set_recovery_target(second, output);
  ResponseDelivery one = ResponseDelivery::retain(std::move(first));
  ResponseDelivery two = ResponseDelivery::retain(std::move(second));
  // Both replies go to the same slot, so the second must be joined to the first and not replace
  // it. "first poll" has no line end, and one is inserted between the two.
  one.deliver();
  two.deliver();
  Response next = take_output(*output);
  EXPECT_EQ(rendered(next), "first poll\nsecond poll\n");
}

TEST(Recovery, RepliesHandedBackFromManyThreadsAreAllKept) {
  auto output = new_worker_output();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The output handle is captured by value, so each thread holds its own. The reply is stored
    // when the lambda returns, while other threads may be appending or storing theirs.
    threads.emplace_back([output, i] {
      Response reply = text_reply("reply " + std::to_string(i) + "\n");
      set_recovery_target(reply, output);
      append_worker_text(*output, Stream::Stdout, "x\n");
    });
  }
  // Joining first ensures that all eight replies are stored before the take. Together with the "x"
  // lines they come to 80 bytes, so none is lost to the preview limit.
  for (auto& thread : threads) thread.join();
  Response all = take_output(*output);
  std::string text = rendered(all);
  for (int i = 0; i < 8; ++i) EXPECT_NE(text.find("reply " + std::to_string(i) + "\n"), std::string::npos) << i;
}

TEST(Delivery, AcknowledgmentChannelsLearnWhetherTheReplyWasWritten) {
  Response written = text_reply("shown");
  auto written_receiver = attach_acknowledgment(written);
  ResponseDelivery written_delivery = ResponseDelivery::retain(std::move(written));
  written_delivery.cancel();
  // The outer optional tells whether anything arrived on the channel. The inner one is empty when
  // the reply was written and holds the reply when it was not.
  std::optional<std::optional<Response>> acknowledgment = written_receiver.receive();
  ASSERT_TRUE(acknowledgment.has_value());
  EXPECT_FALSE(acknowledgment->has_value());

  Response failed = text_reply("lost in transit");
  auto failed_receiver = attach_acknowledgment(failed);
  ResponseDelivery failed_delivery = ResponseDelivery::retain(std::move(failed));
  failed_delivery.deliver();
  std::optional<std::optional<Response>> item = failed_receiver.receive();
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_EQ(rendered(**item), "lost in transit");
}

TEST(Delivery, CancellingARecoveryDeliveryStoresNothing) {
  auto output = new_worker_output();
  Response reply = text_reply("written\n");
  set_recovery_target(reply, output);
  ResponseDelivery delivery = ResponseDelivery::retain(std::move(reply));
  delivery.cancel();
  // The slot is read under the output's lock, which the temporary holds until the end of the
  // statement.
  EXPECT_FALSE(output->lock()->recovery_slot.has_value());
  EXPECT_TRUE(delivery.target().is_none());
}

TEST(Delivery, ATargetWithoutARetainedReplyIsABrokenInvariant) {
  auto output = new_worker_output();
  EXPECT_THROW(ResponseDelivery(DeliveryTarget::recovery_slot(output), std::nullopt), InvariantViolation);
}

TEST(Delivery, AReplyToAReceiverThatIsGoneIsDropped) {
  Response reply = text_reply("nobody waits");
  {
    // The receiver is destroyed at the end of this inner scope, before delivery starts. deliver()
    // must then drop the reply without throwing and still clear the target.
    auto receiver = attach_acknowledgment(reply);
  }
  ResponseDelivery delivery = ResponseDelivery::retain(std::move(reply));
  delivery.deliver();
  EXPECT_TRUE(delivery.target().is_none());
}

TEST(Settle, AnExitNoticeFollowsTheTapesOutputAndTheReplyCanComeBack) {
  auto output = new_worker_output();
  append_worker_text(*output, Stream::Stderr, "Segmentation fault");
  Response reply =
      settle_with_exit_notice(output, new_error_response("worker crashed"), {"", WorkerExit::Signaled{11}, true, false});
  EXPECT_TRUE(reply.target.is_recovery_slot());
  EXPECT_TRUE(reply.is_error);
  // Rendering a copy leaves the reply's own preview as it was.
  Preview copy = reply.preview;
  EXPECT_EQ(testing::text_of(preview::render_bounded(copy)),
            "[worker crashed]\nSegmentation fault\n[worker terminated by signal 11]\n[worker stopped: in-memory state "
            "lost]");
}

}  // namespace
}  // namespace tarvick::output
