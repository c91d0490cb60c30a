#pragma once
// A tape to write to in tests, and cell logs backed by temporary files.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "transcript/cell_log.hpp"
#include "output/worker_output.hpp"

namespace tarvick::output::testing {

class OutputFixture {
 public:
  ~OutputFixture() {
    for (const std::string& path : files_) ::unlink(path.c_str());
  }

  /// A cell log on a new temporary file; its display path names a session
  /// "s1" and the given file name.
  transcript::CellLog make_log(const std::string& name = "c1.txt") {
    char path[] = "/tmp/tarvick-output-test-XXXXXX";
    int fd = ::mkstemp(path);
    files_.emplace_back(path);
    transcript::CellLog log;
    log.display_path = ".agents/tarvick/sessions/s1/outputs/" + name;
    log.tracker = std::make_shared<transcript::CellOutputTracker>(1, "outputs/" + name, nullptr);
    log.file = UniqueFd(fd);
    last_tracker = log.tracker;
    last_file = path;
    return log;
  }

  void write(std::string_view text, Stream stream = Stream::Stdout) { append_worker_text(*output, stream, text); }

  std::shared_ptr<WorkerOutput> output = new_worker_output();
  std::shared_ptr<transcript::CellOutputTracker> last_tracker;
  std::string last_file;

 private:
  std::vector<std::string> files_;
};

/// `count` bytes of printable text that never repeats within a short span,
/// so a kept piece can only match the input at its own place.
inline std::string numbered_text(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; text.size() < count; ++i) text += std::to_string(i) + ",";
  text.resize(count);
  return text;
}

}  // namespace tarvick::output::testing
