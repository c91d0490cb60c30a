#pragma once
// A transport over two pipes, with the admissions of a script: the test
// writes the transport's input and reads what it wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "admission_script.hpp"
#include "common/fd.hpp"
#include "mcp/transport.hpp"
#include "server_transport/stdio_transport.hpp"

namespace tarvick::server_transport {

struct Wire {
  Pipe in = *make_pipe();
  Pipe out = *make_pipe();
  BlockingPool pool;
  AdmissionScript script;
  std::shared_ptr<StdioTransport> transport;

  Wire() {
    EXPECT_TRUE(pool.start().has_value());
    auto [sender, receiver] = StdinClosed::create();
    transport = *StdioTransport::open(in.read_end.get(), out.write_end.get(), pool, std::move(sender),
                                      script.admissions);
  }
  ~Wire() { transport->close(); }

  /// Everything written so far, once nothing more is waiting.
  std::string drain() {
    std::string text;
    ::fcntl(out.read_end.get(), F_SETFL, O_NONBLOCK);
    char buffer[65536];
    for (ssize_t n; (n = ::read(out.read_end.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
};

}  // namespace tarvick::server_transport
