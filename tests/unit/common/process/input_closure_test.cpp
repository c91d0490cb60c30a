// The wait for a process's input to close.

#include "common/process/input_closure.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bounded_task.hpp"
#include "pipe_fixture.hpp"

namespace tarvick::process {
namespace {

using testing_support::BoundedTask;
using testing_support::Pipe;

/// The watched input: a pipe (an owner's input from the server) or a
/// stream socket (an MCP client connected through one).
enum class InputKind { Pipe, Socket };

// Both ends of the watched input, in the same roles for either kind, so the cases need not care
// which one they got.
struct Input {
  UniqueFd read_end;
  UniqueFd write_end;

  explicit Input(InputKind kind) {
    if (kind == InputKind::Pipe) {
      Pipe pipe;
      read_end = std::move(pipe.read_end);
      write_end = std::move(pipe.write_end);
      return;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ADD_FAILURE() << "socketpair failed";
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
  }
};

/// Whether the other end of `pipe` was closed.
bool write_end_closed(const Pipe& pipe) {
  pollfd entry{pipe.read_end.get(), POLLIN, 0};
  // poll reports POLLHUP without being asked for it, and the zero timeout makes this a look at the
  // present state only.
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}

TEST(InputClosure, TheInputsEndWinsWhetherOrNotItsBytesWereRead) {
  struct Case {
    const char* name;
    InputKind input;
    std::string unread;  // written to the input and never read
    bool close_input;
    bool complete;  // the caller's own end closes
    std::optional<std::string> error;
  };
  // Outcomes are compared as optional text: this string for a closed input, nullopt for
  // completion, and an error's own message otherwise, so an unexpected failure matches no case.
  const std::string closed(kInputClosed);
  const Case cases[] = {
      {"pipe closed with nothing unread", InputKind::Pipe, "", true, false, closed},
      {"pipe closed with bytes unread", InputKind::Pipe, "queued relay command\n", true, false, closed},
      {"socket closed with bytes unread", InputKind::Socket, "queued relay command\n", true, false, closed},
      {"completion while the input stays open", InputKind::Pipe, "", false, true, std::nullopt},
      {"completion while unread bytes wait on the open input", InputKind::Pipe, "queued", false, true, std::nullopt},
      {"input closed and completion at once: the input wins", InputKind::Pipe, "queued", true, true, closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the task's lambda, so the descriptors stay open for as long as it exists, even
    // if an assertion leaves this loop early.
    auto input = std::make_shared<Input>(c.input);
    if (!c.unread.empty()) {
      ASSERT_EQ(::write(input->write_end.get(), c.unread.data(), c.unread.size()),
                static_cast<ssize_t>(c.unread.size()));
    }
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd caller_end(ends[0]);
    auto waiter_end = std::make_shared<UniqueFd>(ends[1]);
    auto closed_on_return = std::make_shared<Pipe>();
    // Both closures happen before the wait starts, so the last case presents them together and
    // tests precedence, not timing.
    if (c.close_input) input->write_end.reset();
    if (c.complete) caller_end.reset();

    BoundedTask waited([input, waiter_end, closed_on_return] {
      // On a socket POLLRDHUP tells that the peer closed; a pipe reports POLLHUP regardless of the
      // mask. Leaving out POLLIN keeps unread bytes from waking the poll.
      const pollfd watched{input->read_end.get(), POLLRDHUP, 0};
      // An empty mask still lets hangups and errors through, so closing the caller's end is enough
      // to signal completion.
      const pollfd completion{waiter_end->get(), 0, 0};
      Result<InputWaitEnd> result = wait_for_input_closure(watched, completion, std::move(closed_on_return->write_end));
      if (!result) return std::optional<std::string>(result.error().message());
      return *result == InputWaitEnd::InputClosed ? std::optional<std::string>(kInputClosed) : std::nullopt;
    });
    auto result = waited.finish(std::chrono::seconds(10), "the input closure wait");
    // The outer optional tells whether the task finished within ten seconds, the inner one how the
    // wait ended.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.error);
    EXPECT_TRUE(write_end_closed(*closed_on_return)) << "the descriptor to close was left open";
    // The wait never reads the input: what was written is still there.
    int left = -1;
    // FIONREAD counts the bytes still queued, even after the writer has closed: 6 for "queued", 0
    // when nothing was written.
    ASSERT_EQ(::ioctl(input->read_end.get(), FIONREAD, &left), 0);
    EXPECT_EQ(left, static_cast<int>(c.unread.size()));
  }
}

}  // namespace
}  // namespace tarvick::process
