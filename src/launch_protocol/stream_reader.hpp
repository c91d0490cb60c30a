#pragma once
/// Reading a launch stream: one greeting, at most one repository ledger
/// before the runtime's output, the runtime's output as data frames, one
/// retirement report, then the end. The reader hands out the data frames'
/// bytes as a plain byte stream, checks the greeting's protocol and build,
/// passes the target's identity and the runner's ledger on, and stores the
/// report's `confirmed` in the launch's retirement flag once the stream
/// ended right after it.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

/// Receives the repository ledger a runner on the target wrote back, whole,
/// before the output that follows it is handed out; its failure ends the
/// read.
using RepositoryLedgerSink = std::function<IoResult<void>(std::string text)>;

/// The repository ledger a launch's runner wrote back, kept from the
/// stream's reader until the start takes it; its lock is held only to store
/// or take the text.
class RepositoryLedgerReport {
 public:
  void store(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

class LaunchStreamReader final : public process::RelayStdoutReader {
 public:
  /// `label` names the target in messages ("SSH", "Docker", "Docker
  /// Sandbox"); `generations` may be empty (SSH targets, probes), and so may
  /// `ledger` (a ledger is then checked and dropped).
  LaunchStreamReader(std::unique_ptr<process::RelayStdoutReader> source, std::string label,
                     std::shared_ptr<TargetRetirement> retirement, TargetGenerationSink generations = {},
                     RepositoryLedgerSink ledger = {})
      : source_(std::move(source)),
        label_(std::move(label)),
        retirement_(std::move(retirement)),
        generations_(std::move(generations)),
        ledger_sink_(std::move(ledger)) {}

  /// Output bytes (never from two data frames at once), 0 at the end after a
  /// report without error, or the failure: the report's own error text, the
  /// ledger sink's, or one of the protocol's texts ("{label} repository
  /// ledger exceeds {max} bytes" among them).
  IoResult<std::size_t> read(char* buffer, std::size_t size) override;

  bool greeted() const { return greeted_; }
  bool finished() const { return finished_; }

 private:
  IoError protocol_error(std::string text) const { return IoError(IoErrorKind::InvalidData, std::move(text)); }
  /// Takes one ledger frame's payload.
  IoResult<void> take_ledger(std::string payload);

  std::unique_ptr<process::RelayStdoutReader> source_;
  std::string label_;
  std::shared_ptr<TargetRetirement> retirement_;
  TargetGenerationSink generations_;
  RepositoryLedgerSink ledger_sink_;
  /// The ledger's text while its frames arrive.
  std::optional<std::string> ledger_;
  /// No ledger may come once one ended or output began.
  bool ledger_closed_ = false;
  std::string pending_;
  std::size_t pending_offset_ = 0;
  bool greeted_ = false;
  bool finished_ = false;
};

}  // namespace tarvick::launch_protocol
