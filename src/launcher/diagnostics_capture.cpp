#include "launcher/diagnostics_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "common/io_error.hpp"
#include "common/utf8.hpp"
#include "launcher/runtime_failure.hpp"
#include "launcher/runtime_spawn.hpp"

namespace tarvick::launcher {

namespace {

/// The standard error of a short runtime the launcher starts inside a
/// container (the sandbox preflight, the probe), kept so that a failure can
/// say in the runtime's own words what went wrong: the launcher's exit
/// alone does not.
class CapturedDiagnostics {
 public:
  static Result<CapturedDiagnostics> open() {
    const int fd = ::memfd_create("tarvick-runtime-stderr", MFD_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    return CapturedDiagnostics(UniqueFd(fd));
  }

  /// Makes the command's standard error the capture. Runs before the
  /// descriptors the command inherits are closed.
  void attach(process::Command& command) const {
    const int fd = fd_.get();
    command.pre_exec.push_back([fd]() -> int { return ::dup2(fd, STDERR_FILENO) < 0 ? errno : 0; });
  }

  /// What was written, at most its last 64 KiB, decoded with invalid bytes
  /// replaced.
  std::string text() const {
    constexpr off_t kept = 65536;
    const off_t size = ::lseek(fd_.get(), 0, SEEK_END);
    if (size <= 0) return {};
    const off_t start = size > kept ? size - kept : 0;
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    const ssize_t got = ::pread(fd_.get(), bytes.data(), bytes.size(), start);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::string decoded;
    utf8::decode_lossy(bytes, decoded);
    return decoded;
  }

 private:
  explicit CapturedDiagnostics(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace

/// A runtime that writes nothing to standard output (the preflight, the
/// probe), its standard error captured inside a container; what it wrote
/// goes on to the launcher's own standard error when it succeeds.
Result<void> run_short_runtime(process::Command command, bool sandboxed, bool preflight,
                               const target_kind::TargetKind& kind, SteadyTime deadline, bool& confirmed,
                               launch_protocol::UnfinishedFrame& unfinished) {
  const std::string_view label = kind.label;
  if (kind.id == target_kind::Id::Ssh) {
    return spawn_runtime(std::move(command), false, sandboxed, deadline, confirmed, unfinished, label);
  }
  Result<CapturedDiagnostics> diagnostics = CapturedDiagnostics::open();
  if (!diagnostics) return std::unexpected(diagnostics.error());
  diagnostics->attach(command);
  Result<void> ran = spawn_runtime(std::move(command), false, sandboxed, deadline, confirmed, unfinished, label);
  const std::string written = diagnostics->text();
  if (!ran) return std::unexpected(explain_runtime_failure(ran.error(), written, preflight, kind));
  // Warnings of a runtime that succeeded are passed on as they would have
  // been without the capture; losing them changes nothing.
  if (!written.empty()) (void)write_fully(STDERR_FILENO, written);
  return ran;
}

}  // namespace tarvick::launcher
