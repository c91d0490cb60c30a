/*
 * Collects .Call entries in one mutex-guarded list, hands them to R in a single step, and turns
 * routine errors into strings that R can raise.
 */
#include "vorrel/routines.hpp"

#include <mutex>
#include <vector>

#include "vorrel/builtin_routines.hpp"
#include "vorrel/log.hpp"

namespace tarvick::vorrel {
namespace routines {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<RoutineEntry> entries;
};

Registry& registry() {
  static Registry instance{{}, builtin_routines()};
  return instance;
}

}  // namespace

void add_routine(RoutineEntry entry) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.push_back(entry);
}

void register_routines() {
  DllInfo* info = r_api::R_getEmbeddingDllInfo();
  if (info == nullptr) {
    log::write(log::Level::Error, "vorrel::routines", "internal error: no embedding DllInfo available");
    return;
  }
  // R reads the array up to an entry with a null name, so this terminator must come last; a
  // routine appended after it would not be seen.
  add_routine(RoutineEntry{nullptr, nullptr, 0});
  std::vector<RoutineEntry> copy;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    copy = r.entries;
  }
  r_api::R_registerRoutines(info, nullptr, copy.data(), nullptr, nullptr);
}

}  // namespace routines

namespace exec::detail {

void routine_escaped(const error::Error& error) noexcept {
  fatal("Unexpected longjump while `.Call()`ing back into Tarvick: " + error.text());
}

SEXP routine_error_message(const error::Error& error) {
  auto text = object::from_str(error.text());
  // A text that cannot become an R string, such as one with a NUL byte, is replaced by the text of
  // the refusal.
  if (!text) text = object::from_str(text.error().text());
  SEXP vector = text->sexp();
  // No unprotect follows: the handle dies on return, and this stack entry keeps the string alive
  // until the R error is raised.
  r_api::Rf_protect(vector);
  return r_api::STRING_ELT(vector, 0);
}

}  // namespace exec::detail
}  // namespace tarvick::vorrel
