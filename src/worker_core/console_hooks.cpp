#include "worker_core/console_hooks.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "common/poison.hpp"
#include "common/utf8.hpp"
#include "r_api/r_api.hpp"
#include "sideband/environment.hpp"
#include "vorrel/fatal.hpp"
#include "worker_core/console_input.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/core_slots.hpp"

namespace tarvick::worker_core {

std::atomic<bool> busy{false};
std::atomic<bool> in_cell{false};

namespace {

struct CellSource {
  std::string text;
  std::size_t offset = 0;
};

PoisonableMutex source_mutex;
std::optional<CellSource> cell_source;

void write_empty(unsigned char* buffer) { buffer[0] = '\0'; }

/// A user input request: `input_requested`, one line from standard input,
/// then `input_received` or `input_cancelled`.
int read_user_input(const char* prompt, unsigned char* buffer, int length) {
  if (continues_line_with_input_waiting()) {
    // R asks again for the rest of a line longer than its buffer. What is
    // already there is handed over without a new request, so that the host
    // does not report a wait for input it has sent; once nothing waits, the
    // request is made as usual.
    auto read = read_console_line(buffer, length, true);
    if (read && *read > 0) return 1;
    if (read && *read < 0) return -1;
  }
  std::string prompt_text;
  if (prompt != nullptr) utf8::decode_lossy(prompt, prompt_text);
  if (auto sent = send_input_requested(prompt_text); !sent) {
    record_failure(sent.error().message());
    write_empty(buffer);
    return 0;
  }
  auto read = read_console_line(buffer, length);
  Result<void> reported;
  int result = 0;
  if (!read) {
    reported = std::unexpected(read.error());
  } else if (*read < 0) {
    reported = send_input_cancelled();
    result = -1;
  } else if (*read > 0) {
    reported = send_input_received();
    result = 1;
  } else {
    // The end of input answers nothing: the request is cancelled and the
    // cell stops as an interrupt would stop it. Where R holds interrupts,
    // the read ends as R's end of input instead.
    reported = send_input_cancelled();
    if (r_api::R_interrupts_suspended() == 0) {
      r_api::R_interrupts_pending() = 1;
      result = -1;
    }
  }
  if (!reported) {
    record_failure(reported.error().message());
    write_empty(buffer);
    return 0;
  }
  return result;
}

/// The next piece of the cell source: through the next newline, cut to the
/// buffer and never inside a UTF-8 character.
int read_cell_source(unsigned char* buffer, int length) {
  auto guard = source_mutex.lock();
  if (guard.poisoned()) vorrel::fatal("R cell source lock should not be poisoned");
  if (!cell_source) {
    // R's REPL outside a cell (a browser started by an input handler, say).
    write_empty(buffer);
    return 0;
  }
  std::string_view rest = std::string_view(cell_source->text).substr(cell_source->offset);
  if (rest.empty()) {
    write_empty(buffer);
    return 0;
  }
  std::size_t take = rest.find('\n');
  take = take == std::string_view::npos ? rest.size() : take + 1;
  take = std::min(take, static_cast<std::size_t>(length) - 1);
  take = utf8::floor_char_boundary(rest, take);
  if (take == 0) vorrel::fatal("R console buffer is too small for UTF-8 source");
  std::memcpy(buffer, rest.data(), take);
  buffer[take] = '\0';
  cell_source->offset += take;
  return 1;
}

}  // namespace

void write_console(const char* buffer, int length, int type) {
  if (length <= 0 || buffer == nullptr) return;
  send_console_output(type != 0 ? Stream::Diagnostic : Stream::Output,
                      std::string_view(buffer, static_cast<std::size_t>(length)));
}

void show_message(const char* text) {
  if (text == nullptr) return;
  try {
    send_console_output(Stream::Diagnostic, std::string(text) + "\n");
  } catch (...) {
    record_failure("R console output failed: out of memory");
  }
}

void set_busy(int which) {
  if (which != 0) busy.store(true);
}

bool clear_busy() { return busy.exchange(false); }

int read_console(const char* prompt, unsigned char* buffer, int length, int) {
  if (buffer == nullptr || length < 2) return 0;
  if (!sideband::is_original_process.load()) {
    write_empty(buffer);
    return 0;
  }
  if (!in_cell.load()) {
    write_empty(buffer);
    return 0;
  }
  try {
    if (busy.load()) return read_user_input(prompt, buffer, length);
    return read_cell_source(buffer, length);
  } catch (...) {
    // R's hook must not unwind; only allocation can throw above.
    record_failure("R console input failed: out of memory");
    write_empty(buffer);
    return 0;
  }
}

void install_cell_source(std::string text) {
  auto guard = source_mutex.lock();
  if (guard.poisoned()) vorrel::fatal("R cell source lock should not be poisoned");
  cell_source = CellSource{std::move(text), 0};
}

std::size_t cell_source_read() {
  auto guard = source_mutex.lock();
  if (guard.poisoned()) vorrel::fatal("R cell source lock should not be poisoned");
  return cell_source ? cell_source->offset : 0;
}

void remove_cell_source() {
  auto guard = source_mutex.lock();
  if (guard.poisoned()) vorrel::fatal("R cell source lock should not be poisoned");
  cell_source.reset();
}

}  // namespace tarvick::worker_core
