#pragma once
/// The thread that makes the session record's Quarto document changes, one
/// at a time and in the order they were handed over
/// (`RecorderOptions::run_document_work`).
///
/// It runs under the scheduler's batch policy: waking it never preempts the
/// thread that handed it a change (the `send` being recorded, whose reply
/// waits), so a change runs beside that thread, or while it waits for the
/// worker, rather than in its way.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "transcript/quarto_file.hpp"

namespace tarvick::transcript {

class DocumentWriter {
 public:
  DocumentWriter();
  /// Makes the changes still queued, then ends the thread.
  ~DocumentWriter();
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;

  /// Queues a change on this writer; once the writer has ended, the change
  /// runs on the caller's thread instead, so that it is never lost.
  quarto::RunDocumentWork runner() const;

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> changes;
    bool stopping = false;
  };
  void run();

  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace tarvick::transcript
