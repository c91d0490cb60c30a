// The parts of the worker runtime that need a running R: the second start,
// bridges, the REPL driver's protection stack and R environment preparation.

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "r_api/r_api.hpp"
#include "r_bridge/bridge.hpp"
#include "r_environment/environment.hpp"
#include "scratch_directory.hpp"
#include "vorrel/command.hpp"
#include "vorrel/parse.hpp"
#include "worker_core/console_hooks.hpp"
#include "worker/embedded_r.hpp"
#include "worker_core/shim.hpp"

namespace tarvick::worker {
namespace {

// A failed evaluation or conversion is recorded as a test failure and yields an empty string, so
// the caller carries on to its own comparison instead of reading a missing value.
std::string eval_string(std::string_view code) {
  auto value = vorrel::parse::eval_text(code);
  EXPECT_TRUE(value) << value.error().text();
  if (!value) return {};
  auto text = vorrel::object::to_string(std::move(*value));
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// The test environment has already started R in this process, so this call is the second one. It
// must come back as an error value and leave the running R able to answer the width query.
TEST(StartRTest, SecondStartIsRefusedAndWidthIs200) {
  auto home = vorrel::command::setup_r_home();
  ASSERT_TRUE(home);
  auto again = embedded_r::start_r(*home);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "R arguments were already initialized");
  EXPECT_EQ(eval_string("as.character(getOption('width'))"), "200");
}

struct InitCase {
  const char* name;
  const char* source;
  const char* error;
};

class BridgeInitTest : public ::testing::TestWithParam<InitCase> {};

// The last check evaluates a literal after the failed initialization, to show that the R error did
// not leave the interpreter unusable.
TEST_P(BridgeInitTest, FailsNamingTheBridge) {
  auto bridge = r_bridge::initialize(GetParam().source, "Test");
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().message(), GetParam().error);
  EXPECT_EQ(eval_string("'usable'"), "usable");
}

// The first source evaluates without error but gives a list, so it gets a text of its own. A
// run-time error and a parse error share one text.
INSTANTIATE_TEST_SUITE_P(
    Sources, BridgeInitTest,
    ::testing::Values(InitCase{"List", "list(a = 1)", "Test state initialization did not produce an environment"},
                      InitCase{"Stop", "stop('no')", "Test bridge initialization failed during R evaluation"},
                      InitCase{"Incomplete", "1 +", "Test bridge initialization failed during R evaluation"}),
    [](const auto& info) { return info.param.name; });

class BridgeTest : public ::testing::Test {
 protected:
  // `evaluate` takes only an id and reads the code from the `source` variable of its environment.
  // It notes the call in `seen` before it can stop, so failed calls are recorded too.
  // `interrupted` tells the two kinds of stop apart; the "fail" branch resets it because an
  // earlier interrupt leaves it TRUE.
  static constexpr const char* kSource = R"(local({
    interrupted <- FALSE
    source <- NULL
    seen <- character()
    echo <- function(x) x
    na <- function(x) NA_character_
    null <- function(x) NULL
    failing <- function(x) stop("bad")
    status <- function() 7L
    evaluate <- function(id) {
      seen <<- c(seen, paste(id, source))
      if (identical(source, "interrupt")) { interrupted <<- TRUE; stop("interrupted") }
      if (identical(source, "fail")) { interrupted <<- FALSE; stop("failed") }
      invisible()
    }
    environment()
  }))";
};

TEST_F(BridgeTest, CallsByName) {
  auto bridge = r_bridge::initialize(kSource, "Test");
  ASSERT_TRUE(bridge) << bridge.error().message();
  // The bytes c3 a9 are one accented letter in UTF-8 and must survive the trip into R and back. NA
  // becomes an empty optional, while NULL counts as an error.
  EXPECT_EQ(r_bridge::call_with_string(*bridge, "echo", "h\xc3\xa9").value(), std::optional<std::string>("h\xc3\xa9"));
  EXPECT_EQ(r_bridge::call_with_string(*bridge, "na", "x").value(), std::nullopt);
  auto null = r_bridge::call_with_string(*bridge, "null", "x");
  ASSERT_FALSE(null);
  EXPECT_TRUE(null.error().message().starts_with("Test bridge returned ")) << null.error().message();
  auto failing = r_bridge::call_with_string(*bridge, "failing", "x");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "Test bridge failed during R evaluation");
  EXPECT_EQ(r_bridge::call_status(*bridge, "status").value(), 7);
}

TEST_F(BridgeTest, EvaluateSourceNumbersEvaluationsAndClearsTheSource) {
  auto bridge = r_bridge::initialize(kSource, "Test");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(r_bridge::evaluate_source(*bridge, "one").value(), r_bridge::SourceOutcome::Completed);
  EXPECT_EQ(r_bridge::evaluate_source(*bridge, "interrupt").value(), r_bridge::SourceOutcome::Interrupted);
  auto failed = r_bridge::evaluate_source(*bridge, "fail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Test bridge failed during R evaluation");
  // The number advances past an interrupted and a failed evaluation, giving e1, e2, e3 with no
  // reuse. `source` must be NULL again even though the last evaluation stopped with an error.
  SEXP seen = r_api::Rf_findVarInFrame(bridge->environment, r_api::Rf_install("seen"));
  auto texts = vorrel::object::to_strings(vorrel::object::protect(seen));
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"e1 one", "e2 interrupt", "e3 fail"}));
  EXPECT_EQ(r_api::Rf_findVarInFrame(bridge->environment, r_api::Rf_install("source")), r_api::R_NilValue);
}

struct ReplCase {
  const char* name;
  const char* source;
  int status;
};

class ReplTest : public ::testing::TestWithParam<ReplCase> {};

// An R error jumps back to the top level and resets the protection stack, so the driver has to
// restore the height found at the start of the cell, not an empty stack. The object protected here
// stands for what a caller holds across the cell.
TEST_P(ReplTest, ProtectedObjectsKeepTheirPlaceAcrossTheCell) {
  SEXP kept = r_api::Rf_protect(r_api::Rf_mkString("kept"));
  int* top = static_cast<int*>(dlsym(RTLD_DEFAULT, "R_PPStackTop"));
  SEXP** stack = static_cast<SEXP**>(dlsym(RTLD_DEFAULT, "R_PPStack"));
  ASSERT_NE(top, nullptr);
  // The top is the index of the next free slot, so the object just protected sits at `height - 1`.
  // The final unprotect relies on the height being unchanged.
  const int height = *top;
  worker_core::in_cell.store(true);
  worker_core::install_cell_source(GetParam().source);
  const int status = worker_core::shim_run_repl(&worker_core::clear_busy);
  worker_core::remove_cell_source();
  worker_core::in_cell.store(false);
  EXPECT_EQ(status, GetParam().status);
  EXPECT_EQ(*top, height);
  EXPECT_EQ((*stack)[height - 1], kept);
  r_api::Rf_unprotect(1);
}

// Status 1 means the cell ran to its end, even when it was only an empty line; 0 means an error
// stopped it, and 2 that the text ended inside an expression.
INSTANTIATE_TEST_SUITE_P(
    Cells, ReplTest,
    ::testing::Values(ReplCase{"GarbageCollection", "x <- lapply(1:5000, function(i) i)\ninvisible(gc())\n", 1},
                      ReplCase{"Error", "x <- 1\nstop('boom')\nx <- 2\n", 0},
                      ReplCase{"Incomplete", "f <- function() {\n", 2}, ReplCase{"EmptyLine", "\n", 1}),
    [](const auto& info) { return info.param.name; });

TEST(PrepareTest, AppliesTheLibraryOrReportsWhyNot) {
  auto bridges = embedded_r::initialize_bridges();
  ASSERT_TRUE(bridges) << bridges.error().message();
  // A directory that does not exist is an outcome held in a successful result, not an error of the
  // call, so the outer check passes before the failure is inspected.
  auto missing = r_environment::prepare(bridges->environment, "/nonexistent/tarvick-lib");
  ASSERT_TRUE(missing) << missing.error().message();
  ASSERT_TRUE(missing->holds<r_environment::FailedOutcome>());
  EXPECT_NE(missing->get_if<r_environment::FailedOutcome>()->message.find("No such file or directory"),
            std::string::npos);

  testing_support::ScratchDirectory scratch;
  const std::filesystem::path library = scratch.path();
  std::filesystem::create_directories(library / "sub");
  // `sub` has to exist for the path through it to resolve. The library reported, and the first
  // entry of `.libPaths()`, must be the plain directory without `sub/..`.
  auto prepared = r_environment::prepare(bridges->environment, (library / "sub" / "..").string());
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_TRUE(prepared->holds<r_environment::RPreparedOutcome>());
  EXPECT_EQ(prepared->get_if<r_environment::RPreparedOutcome>()->library, library.string());
  EXPECT_EQ(eval_string(".libPaths()[1]"), library.string());
  // The byte ff cannot occur in UTF-8. Unlike the missing directory, this is an error of the call
  // itself.
  auto invalid = r_environment::prepare(bridges->environment, "\xff");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "resolved R library path is not UTF-8");
}

}  // namespace
}  // namespace tarvick::worker
