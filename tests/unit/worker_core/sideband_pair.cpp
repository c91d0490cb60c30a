/*
 * Plays the relay's end of the worker's sideband for a whole test process. Before the first test,
 * a global environment makes two pipes, installs one end of each as the worker's reader and
 * writer, and keeps the other ends in two descriptors that the helpers share. Tests push lines
 * into one pipe and drain the other without blocking; output larger than a pipe needs the variant
 * that drains while a second thread writes.
 */
#include "sideband_pair.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/fd.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"

namespace tarvick::worker_core::testing {
namespace {

int to_worker = -1;
int from_worker = -1;

class SidebandPair : public ::testing::Environment {
 public:
  void SetUp() override {
    auto inbound = make_pipe();
    auto outbound = make_pipe();
    ASSERT_TRUE(inbound && outbound);
    to_worker = inbound->write_end.release();
    from_worker = outbound->read_end.release();
    // The worker keeps its write end open, so without this flag draining an empty pipe would block
    // forever.
    ASSERT_EQ(fcntl(from_worker, F_SETFL, O_NONBLOCK), 0);
    auto sideband = sideband::WorkerSideband::from_descriptors(std::move(inbound->read_end),
                                                               std::move(outbound->write_end));
    ASSERT_TRUE(sideband);
    ASSERT_TRUE(install_sideband(std::move(sideband->reader), std::move(sideband->writer)));
  }
};

// Registered during static initialization, before main runs the tests; GoogleTest owns and deletes
// the object.
const auto* const kPair = ::testing::AddGlobalTestEnvironment(new SidebandPair);

}  // namespace

void send_line(const std::string& line) {
  std::string framed = line + "\n";
  ASSERT_EQ(::write(to_worker, framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
}

std::string take_written() {
  std::string all;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(from_worker, buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

std::string take_written_during(const std::function<void()>& body) {
  // The end of `body` closes this pipe's write end, which wakes the reader.
  auto done = make_pipe();
  if (!done) {
    ADD_FAILURE() << "pipe failed: " << done.error().message();
    return {};
  }
  std::thread writer([&] {
    body();
    done->write_end.reset();
  });
  std::string all;
  for (;;) {
    pollfd entries[2] = {{from_worker, POLLIN, 0}, {done->read_end.get(), POLLIN, 0}};
    // An interrupted poll leaves both `revents` at 0, so the loop drains and waits again.
    if (::poll(entries, 2, -1) < 0 && errno != EINTR) break;
    all += take_written();
    if (entries[1].revents != 0) break;
  }
  writer.join();
  all += take_written();
  return all;
}

void start_quiet() {
  take_failure();
  // The flush comes before the drain, which then discards the flushed text.
  flush_console_output(true);
  take_written();
  while (take_pending_message().value()) {
  }
}

}  // namespace tarvick::worker_core::testing
