// What one long input line costs in memory: the peak resident size of this
// process while the server's two line readers take one line of a given shape
// and size, and what stays resident once the reader has handled it. The MCP
// reader is the stdio transport over a pipe (its answers go to /dev/null);
// the relay reader is the host's end of a relay stream over a pipe. A writer
// thread makes each line up as it writes it, so the line itself is never in
// this process's memory as a whole: what is measured is the reader's own
// cost. After the long line comes a short one, which shows the reader still
// reads; what is resident then is what the reader and the allocator kept.
//
//   long_line_bench [-n LINES] [megabytes] [shape...]
//
// The readers run as in the server, with the allocator giving large blocks
// back (common/large_blocks.hpp).
//
// The size (default 20) is that of the long line, sent LINES times (default
// 1: more show whether memory given back is reused or piles up); without
// shape names every shape is measured, with them only those. The peak is
// read from VmHWM, which is reset before the first line by writing 5 to
// /proc/self/clear_refs.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/blocking_pool.hpp"
#include "common/fd.hpp"
#include "common/large_blocks.hpp"
#include "server_transport/admissions.hpp"
#include "server_transport/stdio_transport.hpp"
#include "common/process/relay_stdout_reader.hpp"
#include "protocol/relay_stream.hpp"

namespace {

using namespace tarvick;

/// One line: `head`, then `unit` repeated (separated by `separator`) until
/// the line is `bytes` long, then `tail`.
struct Shape {
  const char* name;
  bool relay;
  std::string head;
  std::string unit;
  std::string separator;
  std::string tail;
};

/// A field of /proc/self/status in KiB.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Writes the long line piece by piece.
void write_line(int fd, const Shape& shape, std::size_t bytes) {
  std::string block;
  std::string repeated = shape.separator + shape.unit;
  while (block.size() < 65536) block += repeated;
  std::size_t written = shape.head.size() + shape.unit.size();
  write_all(fd, shape.head);
  write_all(fd, shape.unit);
  const std::size_t body = bytes > shape.tail.size() ? bytes - shape.tail.size() : 0;
  while (written + block.size() <= body) {
    write_all(fd, block);
    written += block.size();
  }
  while (written + repeated.size() <= body) {
    write_all(fd, repeated);
    written += repeated.size();
  }
  write_all(fd, shape.tail);
  write_all(fd, "\n");
}

/// Writes the long line piece by piece `lines` times, then `after` (a short
/// line).
void write_lines(int fd, const Shape& shape, std::size_t bytes, std::size_t lines, std::string_view after) {
  for (std::size_t i = 0; i < lines; ++i) write_line(fd, shape, bytes);
  write_all(fd, after);
}

class PipeSource final : public process::RelayStdoutReader {
 public:
  explicit PipeSource(int fd) : fd_(fd) {}
  IoResult<std::size_t> read(char* buffer, std::size_t size) override {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0) return std::unexpected(IoError::last_os_error());
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

struct Figures {
  long base_kib = 0;
  long peak_kib = 0;
  long after_kib = 0;
  std::string outcome;
};

/// Reads through the MCP transport until the short request with id 2.
Figures read_mcp(const Shape& shape, std::size_t bytes, std::size_t lines) {
  Figures figures;
  Pipe in = *make_pipe();
  Pipe out = *make_pipe();
  BlockingPool pool;
  if (!pool.start()) std::abort();
  auto [sender, receiver] = server_transport::StdinClosed::create();
  auto transport = *server_transport::StdioTransport::open(in.read_end.get(), out.write_end.get(), pool,
                                                           std::move(sender),
                                                           server_transport::ResponseAdmissions::create());
  // The transport's answers, for the outcome.
  std::string answers;
  std::thread answer_reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out.read_end.get(), buffer, sizeof buffer)) > 0;) answers.append(buffer, n);
  });
  figures.base_kib = status_kib("VmRSS");
  reset_peak();
  std::thread writer([&] {
    write_lines(in.write_end.get(), shape, bytes, lines, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  });
  for (;;) {
    std::optional<mcp::Message> message = transport->receive();
    if (!message) {
      figures.outcome = "input ended";
      break;
    }
    auto* request = std::get_if<mcp::Request>(&*message);
    if (request != nullptr && request->id == mcp::RequestId(2)) break;
    figures.outcome = "read as " + mcp::describe_message(*message);
  }
  figures.peak_kib = status_kib("VmHWM");
  figures.after_kib = status_kib("VmRSS");
  writer.join();
  transport->close();
  out.write_end.reset();
  answer_reader.join();
  if (figures.outcome.empty()) {
    figures.outcome = answers.empty() ? "passed over" : "answered " + answers.substr(0, answers.find('\n'));
  }
  return figures;
}

/// Reads relay events until the short `ready` event.
Figures read_relay(const Shape& shape, std::size_t bytes, std::size_t lines) {
  Figures figures;
  Pipe in = *make_pipe();
  protocol::EventStream stream(std::make_unique<PipeSource>(in.read_end.get()));
  figures.base_kib = status_kib("VmRSS");
  reset_peak();
  std::thread writer([&] { write_lines(in.write_end.get(), shape, bytes, lines, "{\"kind\":\"ready\"}\n"); });
  for (;;) {
    auto event = protocol::read_event_frame(stream);
    if (!event) {
      figures.outcome = "refused: " + event.error().message().substr(0, 60);
      continue;
    }
    if (!*event) {
      figures.outcome = "stream ended";
      break;
    }
    if ((*event)->holds<protocol::Ready>()) break;
    figures.outcome = "read as " + std::string((*event)->kind());
  }
  figures.peak_kib = status_kib("VmHWM");
  figures.after_kib = status_kib("VmRSS");
  writer.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  give_large_blocks_back();
  std::size_t lines = 1;
  if (argc > 2 && std::string_view(argv[1]) == "-n") {
    lines = static_cast<std::size_t>(std::max(1L, std::atol(argv[2])));
    argv += 2;
    argc -= 2;
  }
  std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 20;
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":[)";
  const std::vector<Shape> shapes = {
      {"mcp-numbers", false, request, "1", ",", "]}}"},
      {"mcp-strings", false, request, R"("")", ",", "]}}"},
      {"mcp-objects", false, request, R"({"a":1})", ",", "]}}"},
      {"mcp-top-level-array", false, "[", "1", ",", "]"},
      {"mcp-one-string", false, R"({"jsonrpc":"2.0","id":1,"method":"vendor/echo","params":{"text":")", "x", "",
       "\"}}"},
      {"relay-list-in-a-text-field", true, R"({"kind":"console_output","data":[)", "1", ",", "]}"},
      {"relay-array-form", true, R"(["console_output",)", "1", ",", "]"},
      {"relay-many-members", true, R"({"kind":"console_output",)", R"("a":1)", ",", "}"},
      {"relay-one-string", true, R"({"kind":"console_output","data":")", "x", "", "\"}"},
      // A list of texts is read in place: one std::string (32 bytes) for
      // each three bytes of `"",`, the dearest line a message can carry.
      {"relay-empty-texts", true, R"({"kind":"resolve_r","packages":[)", R"("")", ",", "]}"},
  };
  std::vector<std::string_view> chosen(argv + std::min(argc, 2), argv + argc);
  std::printf("%zu line(s) of %zu MB; resident sizes above the reader's start, in MiB and as a multiple of the line\n",
              lines, megabytes);
  std::fflush(stdout);
  for (const Shape& shape : shapes) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), shape.name) == chosen.end()) continue;
    // Each shape in a process of its own: memory that one shape left with
    // the allocator would otherwise hide what the next one costs.
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  %-27s failed\n", shape.name);
      continue;
    }
    const std::size_t bytes = megabytes * 1000 * 1000;
    Figures f = shape.relay ? read_relay(shape, bytes, lines) : read_mcp(shape, bytes, lines);
    double peak = static_cast<double>(f.peak_kib - f.base_kib) / 1024.0;
    double after = static_cast<double>(f.after_kib - f.base_kib) / 1024.0;
    double line = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf("  %-27s peak %8.1f MiB (%5.2f times), after %7.1f MiB; %s\n", shape.name, peak, peak / line, after,
                f.outcome.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}
