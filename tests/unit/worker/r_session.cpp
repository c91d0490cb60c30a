// One embedded R per test process, started the way the worker starts it.

#include <gtest/gtest.h>

#include "vorrel/command.hpp"
#include "worker/embedded_r.hpp"

namespace tarvick::worker::testing {
namespace {

class WorkerRSession : public ::testing::Environment {
 public:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    auto home = vorrel::command::setup_r_home();
    ASSERT_TRUE(home) << home.error().message();
    auto started = embedded_r::start_r(*home);
    ASSERT_TRUE(started) << started.error().message();
  }
};

const auto* const kSession = ::testing::AddGlobalTestEnvironment(new WorkerRSession);

}  // namespace
}  // namespace tarvick::worker::testing
