// The failure latch: the first text recorded stays, `replace` alone
// overwrites, and concurrent writers and readers agree on one text.

#include "common/failure_latch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "failure_latch_poisoner.hpp"

namespace tarvick {
namespace {

// Unpacks two layers: the outer one is empty when the lock is poisoned, the inner one when nothing
// has been recorded. A poisoned lock fails the expectation and then reads as no text, so the
// calling test goes on.
std::optional<std::string> text_of(const FailureLatch& latch) {
  auto text = latch.text();
  EXPECT_TRUE(text.has_value()) << "the latch's lock is poisoned";
  return text ? *text : std::nullopt;
}

TEST(FailureLatch, TheFirstRecordedTextStays) {
  struct Write {
    bool replace;
    std::string text;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"nothing recorded", {}, std::nullopt},
      {"one record", {{false, "first"}}, "first"},
      {"later records are dropped", {{false, "first"}, {false, "second"}, {false, "third"}}, "first"},
      {"an empty text counts as recorded", {{false, ""}, {false, "second"}}, ""},
      {"a replacement overwrites", {{false, "first"}, {true, "replaced"}}, "replaced"},
      {"a replacement on an empty latch records", {{true, "replaced"}, {false, "later"}}, "replaced"},
      {"a record after a replacement is dropped", {{false, "first"}, {true, "replaced"}, {false, "later"}}, "replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailureLatch latch;
    for (const Write& write : c.writes) {
      // The result tells whether the lock could be used, not whether the text was kept: a second
      // `record` is dropped and still succeeds.
      EXPECT_TRUE(write.replace ? latch.replace(write.text) : latch.record(write.text));
    }
    EXPECT_EQ(text_of(latch), c.kept);
    // Reading takes a copy and leaves the record as it was.
    EXPECT_EQ(text_of(latch), c.kept);
  }
}

// Even a text recorded before the poisoning can no longer be read, and `replace` fails just as
// `record` does.
TEST(FailureLatch, APoisonedLockRecordsNothingAndIsReported) {
  FailureLatch latch;
  ASSERT_TRUE(latch.record("first"));
  FailureLatchPoisoner::poison(latch);
  EXPECT_FALSE(latch.text().has_value());
  EXPECT_FALSE(latch.record("second").has_value());
  EXPECT_FALSE(latch.replace("third").has_value());
}

TEST(FailureLatch, ConcurrentWritersLeaveOneOfTheirTextsForGood) {
  const int writers = 8;
  const int writes = 200;
  for (int round = 0; round < 20; ++round) {
    FailureLatch latch;
    std::vector<std::optional<std::string>> seen_first(writers);
    // Chars, not bools: `std::vector<bool>` packs its elements into shared words, so threads that
    // each set their own flag would race.
    std::vector<char> consistent(writers, 1);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < writes; ++i) {
          if (!latch.record("writer " + std::to_string(w) + " write " + std::to_string(i))) consistent[w] = 0;
          // Once a text is seen, every later read sees the same one.
          auto text = latch.text();
          // This thread's own `record` has already returned, so an empty latch here is as wrong as
          // a poisoned one.
          if (!text || !*text) {
            consistent[w] = 0;
          } else if (!seen_first[w]) {
            seen_first[w] = **text;
          } else if (**text != *seen_first[w]) {
            consistent[w] = 0;
          }
        }
      });
    }
    // The vectors are written without a lock, one element per thread; joining first is what makes
    // reading them below free of races.
    for (std::thread& thread : threads) thread.join();
    const std::optional<std::string> kept = text_of(latch);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->ends_with(" write 0")) << *kept << ": only a writer's first record can have been first";
    for (int w = 0; w < writers; ++w) {
      EXPECT_TRUE(consistent[w]) << "writer " << w;
      // Nobody calls `replace` here, so the first text a writer saw must also be the final one.
      EXPECT_EQ(seen_first[w], kept) << "writer " << w;
    }
  }
}

}  // namespace
}  // namespace tarvick
