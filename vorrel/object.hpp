#pragma once
/// Owning handles of R objects and the conversions between R vectors and
/// native values. A handle keeps its object reachable from one process-wide
/// list (the precious list) until the handle is destroyed, so native code may
/// hold R objects across calls into R while the garbage collector runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "r_api/r_api.hpp"
#include "vorrel/error.hpp"

namespace tarvick::vorrel {

class RValueHandle;

namespace object {
/// Keeps `object` alive until the returned handle is destroyed: one cell is
/// linked in right after the list's head, in constant time. R's NULL makes no
/// cell. Allocates in R, so it must not be called where an R error would be
/// fatal without a guard.
RValueHandle protect(SEXP object);
}  // namespace object

/// One owner of one kept R object; movable, not copyable.
class RValueHandle {
 public:
  /// The handle of R's NULL (keeps nothing). R's constants must be loaded.
  RValueHandle() noexcept;
  RValueHandle(RValueHandle&& other) noexcept;
  RValueHandle& operator=(RValueHandle&& other) noexcept;
  RValueHandle(const RValueHandle&) = delete;
  RValueHandle& operator=(const RValueHandle&) = delete;
  /// Unlinks the handle's own cell; never allocates and never calls into R's
  /// evaluator, so it cannot jump.
  ~RValueHandle();

  /// The kept object.
  SEXP sexp() const noexcept { return sexp_; }
  /// The precious-list cell that keeps it, or R's NULL when nothing is kept.
  SEXP cell() const noexcept { return cell_; }

 private:
  friend RValueHandle object::protect(SEXP);
  RValueHandle(SEXP sexp, SEXP cell) noexcept : sexp_(sexp), cell_(cell) {}
  void release() noexcept;
  SEXP sexp_;
  SEXP cell_;
};

namespace object {

/// The precious list's head, or nullptr before the first object was kept.
/// For checks that nothing stays kept.
SEXP precious_list_head();
/// Number of objects kept right now.
std::size_t precious_count();

/// `text.size()` as the 32-bit length R's string constructors take, or
/// `ValueOutOfRange` for 2^31 bytes and more (R would see a negative length).
Expected<int> r_string_length(std::string_view text);
/// As `r_string_length`, and an error for a text holding a NUL byte, which R
/// would refuse with a long jump: what every text made into an R string
/// passes first.
Expected<int> r_string_text(std::string_view text);

/// A character vector of length 1 holding `text` marked as UTF-8.
Expected<RValueHandle> from_str(std::string_view text);
/// A character vector with one UTF-8 element per text, in order.
Expected<RValueHandle> from_strings(const std::vector<std::string>& texts);
/// A logical vector of length 1.
RValueHandle from_bool(bool value);

/// The text of a symbol, a CHARSXP or a character vector of length 1;
/// empty for NA. Does not consume anything.
Expected<std::optional<std::string>> read_string(SEXP object);

// Conversions to native values; each consumes its handle.
/// Text; NA is `MissingValue`.
Expected<std::string> to_string(RValueHandle handle);
/// Text, empty for NA.
Expected<std::optional<std::string>> to_optional_string(RValueHandle handle);
/// Text, empty for NULL; NA is `MissingValue`.
Expected<std::optional<std::string>> to_nullable_string(RValueHandle handle);
/// Texts of a character vector; NULL is the empty list; any NA is `MissingValue`.
Expected<std::vector<std::string>> to_strings(RValueHandle handle);
/// As `to_strings`, but NULL gives no list.
Expected<std::optional<std::vector<std::string>>> to_nullable_strings(RValueHandle handle);
/// An integer or double of length 1 as a double; NA is empty.
Expected<std::optional<double>> to_optional_f64(RValueHandle handle);

// Accessors that use R 4.5's entry points when the library has them.
SEXP parent_env(SEXP environment);
bool has_attributes(SEXP object);
SEXP closure_env(SEXP closure);
SEXP closure_body(SEXP closure);

}  // namespace object
}  // namespace tarvick::vorrel
