#pragma once
// A recorder over a temporary project directory, with a fixed clock and
// process id, its notices collected, and file operations that tests can
// make fail one at a time.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "scratch_directory.hpp"
#include "transcript/recorder.hpp"

namespace tarvick::transcript::testing {

/// The operating system's files, except that a named operation can be made
/// to fail with an error number, on its nth use from now (1 is the next),
/// and that the process can be made to die at any operation. Counts the
/// bytes written, copies included. Something can be put where a file or a
/// link is about to be created, as another program would leave it there.
class FaultyFiles final : public FileSystem {
 public:
  void fail(const std::string& operation, int error_number, int nth = 1) { faults_[operation] = {error_number, nth}; }
  /// Runs `plant` with the directory of the `nth` creation of a file or a
  /// link named `name` from now (1 is the next), just before it; once.
  void before_creating(std::string name, int nth, std::function<void(int dir)> plant) {
    plant_name_ = std::move(name);
    plant_in_ = nth;
    plant_ = std::move(plant);
  }
  /// Whether a `before_creating` has not met its creation yet.
  bool planting_pending() const { return static_cast<bool>(plant_); }
  /// From the nth operation on (1 is the next), every operation fails with
  /// EIO and changes nothing, as after the death of the process; a write or
  /// copy at that moment writes the first half of its bytes. `crash(0)`
  /// revives.
  void crash(int nth) { crash_in_ = nth; }
  /// Forgets every failure armed and not met yet, and revives.
  void heal() {
    faults_.clear();
    crash_in_ = 0;
  }

  std::size_t bytes_written = 0;

  IoResult<UniqueFd> open_directory(const std::string& path) override {
    if (auto e = fault("open_directory")) return std::unexpected(*e);
    return real_->open_directory(path);
  }
  IoResult<UniqueFd> open_or_create_directory_at(int dir, const std::string& name) override {
    if (auto e = fault("open_or_create_directory_at")) return std::unexpected(*e);
    return real_->open_or_create_directory_at(dir, name);
  }
  IoResult<void> make_directory_at(int dir, const std::string& name) override {
    if (auto e = fault("make_directory_at")) return std::unexpected(*e);
    return real_->make_directory_at(dir, name);
  }
  IoResult<UniqueFd> open_directory_at(int dir, const std::string& name) override {
    if (auto e = fault("open_directory_at")) return std::unexpected(*e);
    return real_->open_directory_at(dir, name);
  }
  IoResult<UniqueFd> create_file_at(int dir, const std::string& name) override {
    plant_if_due(dir, name);
    if (auto e = fault("create_file_at")) return std::unexpected(*e);
    return real_->create_file_at(dir, name);
  }
  IoResult<void> write_all(int fd, std::string_view bytes) override {
    if (crash_in_ == 1) (void)real_->write_all(fd, bytes.substr(0, bytes.size() / 2));
    if (auto e = fault("write_all")) return std::unexpected(*e);
    bytes_written += bytes.size();
    return real_->write_all(fd, bytes);
  }
  IoResult<void> copy_range(int from, std::uint64_t offset, std::uint64_t length, int to) override {
    if (crash_in_ == 1) (void)real_->copy_range(from, offset, length / 2, to);
    if (auto e = fault("copy_range")) return std::unexpected(*e);
    bytes_written += length;
    return real_->copy_range(from, offset, length, to);
  }
  IoResult<std::uint64_t> file_size(int fd) override {
    if (auto e = fault("file_size")) return std::unexpected(*e);
    return real_->file_size(fd);
  }
  IoResult<FileIdentity> identity(int fd) override {
    if (auto e = fault("identity")) return std::unexpected(*e);
    return real_->identity(fd);
  }
  IoResult<FileIdentity> identity_at(int dir, const std::string& name) override {
    if (auto e = fault("identity_at")) return std::unexpected(*e);
    return real_->identity_at(dir, name);
  }
  IoResult<void> truncate(int fd, std::uint64_t size) override {
    if (auto e = fault("truncate")) return std::unexpected(*e);
    return real_->truncate(fd, size);
  }
  IoResult<void> link_at(int fd, int dir, const std::string& name) override {
    plant_if_due(dir, name);
    if (auto e = fault("link_at")) return std::unexpected(*e);
    return real_->link_at(fd, dir, name);
  }
  IoResult<void> rename_at(int dir, const std::string& from, const std::string& to) override {
    if (auto e = fault("rename_at")) return std::unexpected(*e);
    return real_->rename_at(dir, from, to);
  }
  IoResult<void> remove_at(int dir, const std::string& name) override {
    if (auto e = fault("remove_at")) return std::unexpected(*e);
    return real_->remove_at(dir, name);
  }

 private:
  void plant_if_due(int dir, const std::string& name) {
    if (!plant_ || name != plant_name_ || --plant_in_ > 0) return;
    std::exchange(plant_, nullptr)(dir);
  }

  std::optional<IoError> fault(const std::string& operation) {
    if (crash_in_ > 0 && --crash_in_ == 0) crash_in_ = -1;
    if (crash_in_ < 0) return IoError::from_os(EIO);
    auto it = faults_.find(operation);
    if (it == faults_.end()) return std::nullopt;
    if (--it->second.second > 0) return std::nullopt;
    int error_number = it->second.first;
    faults_.erase(it);
    return IoError::from_os(error_number);
  }

  std::shared_ptr<FileSystem> real_ = system_file_system();
  std::map<std::string, std::pair<int, int>> faults_;
  int crash_in_ = 0;
  std::string plant_name_;
  int plant_in_ = 0;
  std::function<void(int)> plant_;
};

/// 2026-01-31T08:09:10Z plus the given nanoseconds.
inline Instant instant(std::int64_t nanos = 123456789) {
  using namespace std::chrono;
  return sys_days{year{2026} / January / 31} + hours{8} + minutes{9} + seconds{10} + nanoseconds{nanos};
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error() << " in " << text;
  return value ? std::move(*value) : json::Value();
}

/// The keys of an object, in order.
inline std::vector<std::string> keys(const json::Value& value) {
  std::vector<std::string> names;
  for (const json::Member& m : value.as_object()) names.emplace_back(m.key.view());
  return names;
}

/// A line record as compact JSON without the four keys every line ends with.
inline std::string own_keys(const json::Value& line) {
  json::Object object = line.as_object();
  if (object.size() >= 4) object.resize(object.size() - 4);
  return json::to_string(json::Value(std::move(object)));
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class RecorderTest : public ::testing::Test {
 protected:
  /// A recorder for `directory` (the project by default).
  std::shared_ptr<TranscriptRecorder> make_recorder(std::optional<std::string> directory = std::nullopt,
                                                    bool dynamic_resolution = false,
                                                    std::optional<json::Value> target = std::nullopt,
                                                    std::uint64_t cell_log_limit = kCellLogRetentionLimit) {
    RecorderOptions options;
    options.files = files_;
    options.clock = [this] { return clock_value_; };
    options.process_id = 4242;
    options.print_notice = [this](std::string_view line) { notices_.emplace_back(line); };
    options.cell_log_limit = cell_log_limit;
    options.run_document_work = run_document_work_;
    options.found_python = found_python_;
    return TranscriptRecorder::create(directory.value_or(project_), dynamic_resolution, std::move(target),
                                      std::move(options));
  }

  /// A new recorder in a project with no session on disk yet, and no
  /// notices collected; for tables of cases that each start a session.
  std::shared_ptr<TranscriptRecorder> start_over() {
    std::filesystem::remove_all(project_ + "/.agents");
    notices_.clear();
    return make_recorder();
  }

  /// A `send` call's parameters with the given arguments (JSON text).
  static json::Value send_params(std::string_view arguments) {
    return parse_json(fmt::format(R"({{"name":"send","arguments":{}}})", arguments));
  }

  Call call_send(TranscriptRecorder& recorder, std::string_view arguments = "{}", std::uint64_t request_id = 1) {
    return recorder.record_tool_call(json::Value(request_id), json::Object{}, send_params(arguments));
  }

  static ToolOutcome text_result(std::string_view text) {
    return ToolResult{parse_json(fmt::format(R"({{"content":[{{"type":"text","text":{}}}]}})",
                                             json::to_string(json::Value::string(std::string(text)))))};
  }

  std::string session_path() const { return project_ + "/.agents/tarvick/sessions/" + run_id_; }

  /// The lines of the event log, parsed.
  std::vector<json::Value> events() const {
    std::vector<json::Value> lines;
    std::istringstream in(read_file(session_path() + "/internal/events.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(parse_json(line));
    return lines;
  }

  testing_support::ScratchDirectory scratch_;
  std::string project_ = scratch_.path();
  std::shared_ptr<FaultyFiles> files_ = std::make_shared<FaultyFiles>();
  Instant clock_value_ = instant();
  std::vector<std::string> notices_;
  /// Where recorders made from now on run their document changes; empty:
  /// within each operation.
  quarto::RunDocumentWork run_document_work_;
  /// The interpreter the server found, for recorders made from now on.
  std::optional<std::string> found_python_;
  /// The run id of a session started at `instant()` by process 4242.
  std::string run_id_ = "20260131T080910.123456789Z-0000004242";
};

}  // namespace tarvick::transcript::testing
