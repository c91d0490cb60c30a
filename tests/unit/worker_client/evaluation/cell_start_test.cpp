// Where a cell's output begins: what the tape held before it, the cell's
// log, and a cell that has to run without one.

#include <gtest/gtest.h>

#include <stdexcept>

#include "output_fixture.hpp"
#include "render_check.hpp"
#include "worker_client/evaluation/cell_start.hpp"
#include "output/preview.hpp"

namespace tarvick::worker_client::evaluation {
namespace {

using evaluation::Evaluation;

// Checks how begin_cell_output splits a tape between what was printed before a cell and the cell's
// own output. Each test writes to an OutputFixture tape, begins the cell's output on a record, and
// then reads two places: the record's idle_output and what take_output still finds on the tape.
// The shared record starts without idle output, so tests that need some, or a fresh tape for each
// row, build their own record.
class CellStart : public ::testing::Test, protected output::testing::OutputFixture {
 protected:
  std::shared_ptr<Evaluation> record_ = evaluation::new_evaluation(output, output::Response{}, std::nullopt, false,
                                                                  [](auto, auto) {});

  std::string idle_text() {
    auto guard = record_->mutex.lock();
    if (!record_->state.idle_output) return "<none>";
    return output::testing::text_of(output::preview::render_bounded(record_->state.idle_output->preview));
  }
};

TEST_F(CellStart, OutputBeforeTheCellBecomesItsIdleOutputOnlyWhenTaken) {
  struct Case {
    const char* name;
    bool take_previous;
    std::string idle;
    std::string left_on_tape;
  } cases[] = {
      {"worker already running", true, "printed while idle\n", ""},
      {"worker just started", false, "", "printed while idle\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tape for each row, so neither the log nor the text left by one row reaches the next.
    OutputFixture fixture;
    auto cell = evaluation::new_evaluation(fixture.output, output::Response{}, std::nullopt, false, [](auto, auto) {});
    fixture.write("printed while idle\n");
    ASSERT_TRUE(begin_cell_output(*cell, fixture.make_log(), std::nullopt, c.take_previous));
    {
      auto guard = cell->mutex.lock();
      // Holds in both rows: with take_previous false the idle output is set but empty, and the
      // text stays on the tape.
      ASSERT_TRUE(cell->state.idle_output.has_value());
      EXPECT_EQ(output::testing::text_of(output::preview::render_bounded(cell->state.idle_output->preview)), c.idle);
    }
    EXPECT_TRUE(fixture.output->lock()->cell_log.has_value());
    output::seal_cell_output(*fixture.output);
    output::Response rest = output::take_output(*fixture.output);
    EXPECT_EQ(output::testing::text_of(output::preview::render_bounded(rest.preview)), c.left_on_tape);
  }
}

TEST_F(CellStart, OutputTakenAgainJoinsTheIdleOutputAlreadyThere) {
  output::Response idle;
  output::preview::push_text(idle.preview, "first\n");
  record_ = evaluation::new_evaluation(output, output::Response{}, std::move(idle), false, [](auto, auto) {});
  // The record already holds "first\n"; what is taken from the tape must be appended to it, not
  // put in its place.
  write("second\n");
  ASSERT_TRUE(begin_cell_output(*record_, std::nullopt, std::nullopt, true));
  EXPECT_EQ(idle_text(), "first\nsecond\n");
}

TEST_F(CellStart, ACellWithoutALogSaysSoOnItsOwnOutput) {
  // The reason passed in place of a log comes back in the notice that opens the reply, ahead of
  // the text written later.
  ASSERT_TRUE(begin_cell_output(*record_, std::nullopt, std::string("permission denied"), true));
  EXPECT_FALSE(output->lock()->cell_log.has_value());
  write("cell output\n");
  output::seal_cell_output(*output);
  output::Response reply = output::take_output(*output);
  EXPECT_EQ(output::testing::text_of(output::preview::render_bounded(reply.preview)),
            "[cell output file was not created: permission denied; text omitted from inline responses will be "
            "permanently discarded]\ncell output\n");
}

TEST_F(CellStart, APoisonedRecordInstallsNothing) {
  // Throwing while the guard is alive makes its destructor run during unwinding, and that poisons
  // the lock.
  try {
    auto guard = record_->mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  write("idle\n");
  auto begun = begin_cell_output(*record_, make_log(), std::nullopt, true);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message(), "worker evaluation state lock poisoned");
  EXPECT_FALSE(output->lock()->cell_log.has_value());
  // The idle text is still on the tape, so the refusal came before any output was moved.
  output::Response rest = output::take_output(*output);
  EXPECT_EQ(output::testing::text_of(output::preview::render_bounded(rest.preview)), "idle\n");
}

}  // namespace
}  // namespace tarvick::worker_client::evaluation
