#pragma once
/// The cancel handle of a long operation in flight (an environment
/// preparation, a target launch): whoever may have to stop the operation
/// holds one, and the operation itself decides what each request does.

#include <functional>
#include <memory>

#include "common/error.hpp"

namespace tarvick {

enum class StopReason { NotStopped, Interrupted, Cancelled };

class OperationControl {
 public:
  virtual ~OperationControl() = default;
  /// Asks the operation to stop; does not wait for it.
  virtual Result<void> cancel() = 0;
  /// Delivers an interrupt; whether the operation took it.
  virtual Result<bool> interrupt() = 0;
  /// Why the operation stopped, as far as requests made it stop.
  virtual StopReason stop_reason() const = 0;
  /// Whether the operation's processes are known to have ended.
  virtual bool was_stopped() const = 0;
};

using SharedOperationControl = std::shared_ptr<OperationControl>;

/// Takes a fresh control from a long operation for whoever may have to stop
/// it; a refusal's message makes the operation stop and fail with it.
using ControlSink = std::function<Result<void>(SharedOperationControl)>;

}  // namespace tarvick
