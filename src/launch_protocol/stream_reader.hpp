#pragma once
/// Reading a launch stream: one greeting, the runtime's output as data
/// frames, one retirement report, then the end. The reader hands out the
/// data frames' bytes as a plain byte stream, checks the greeting's protocol
/// and build, passes the target's identity on, and stores the report's
/// `confirmed` in the launch's retirement flag once the stream ended right
/// after it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/process/relay_stdout_reader.hpp"
#include "launch_protocol/records.hpp"
#include "launch_protocol/retirement.hpp"

namespace tarvick::launch_protocol {

/// A probe's whole standard output, read as a stream.
class MemorySource final : public process::RelayStdoutReader {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

/// Receives the target's identity from a greeting: once for a container id,
/// once for a microVM's identity.
using TargetGenerationSink =
    std::function<void(const std::optional<std::string>& container_id, const std::optional<SandboxIdentity>& sandbox)>;

class LaunchStreamReader final : public process::RelayStdoutReader {
 public:
  /// `label` names the target in messages ("SSH", "Docker", "Docker
  /// Sandbox"); `generations` may be empty (SSH targets, probes).
  LaunchStreamReader(std::unique_ptr<process::RelayStdoutReader> source, std::string label,
                     std::shared_ptr<TargetRetirement> retirement, TargetGenerationSink generations = {})
      : source_(std::move(source)),
        label_(std::move(label)),
        retirement_(std::move(retirement)),
        generations_(std::move(generations)) {}

  /// Output bytes (never from two data frames at once), 0 at the end after a
  /// report without error, or the failure: the report's own error text, or
  /// one of the protocol's texts.
  IoResult<std::size_t> read(char* buffer, std::size_t size) override;

  bool greeted() const { return greeted_; }
  bool finished() const { return finished_; }

 private:
  IoError protocol_error(std::string text) const { return IoError(IoErrorKind::InvalidData, std::move(text)); }

  std::unique_ptr<process::RelayStdoutReader> source_;
  std::string label_;
  std::shared_ptr<TargetRetirement> retirement_;
  TargetGenerationSink generations_;
  std::string pending_;
  std::size_t pending_offset_ = 0;
  bool greeted_ = false;
  bool finished_ = false;
};

}  // namespace tarvick::launch_protocol
