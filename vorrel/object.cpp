/*
 * Keeps R objects alive for C++ owners and converts between R values and C++ strings, flags and
 * numbers. Each object other than NULL that is given to `protect` gets its own cell in a doubly
 * linked list of R cons cells, which R preserves through its head. The handle remembers that cell
 * and unlinks it on release, so handles may end in any order. The readers check type and length
 * and return a mismatch as an error value. The list's links are changed without locking, so
 * handles are made and dropped on R's thread.
 */
#include "vorrel/object.hpp"

#include <climits>
#include <mutex>

#include "vorrel/fatal.hpp"
#include "vorrel/utils.hpp"

namespace tarvick::vorrel {
namespace {

SEXP precious_head = nullptr;
std::once_flag precious_once;

// Makes the two sentinels of the list. In each cell CAR points to the previous cell, CDR to the
// next, and TAG holds the kept object. `precious_head` is assigned last, so it is non-null only
// once the list is complete and preserved.
void make_precious_list(void*) {
  SEXP tail = r_api::Rf_cons(r_api::R_NilValue, r_api::R_NilValue);
  r_api::Rf_protect(tail);
  SEXP head = r_api::Rf_cons(r_api::R_NilValue, tail);
  r_api::Rf_protect(head);
  r_api::R_PreserveObject(head);
  r_api::Rf_unprotect(2);
  precious_head = head;
}

SEXP ensure_precious_list() {
  // The first object may be kept outside any R context of the caller's: the
  // allocation runs under a top-level guard of its own.
  std::call_once(precious_once, [] {
    // The guard stops an R jump here; without it the jump would skip the frames of
    // `std::call_once`.
    if (!r_api::R_ToplevelExec(&make_precious_list, nullptr)) fatal("internal error: R's precious list could not be made");
  });
  return precious_head;
}

// Turns the NA case, an empty optional, into a `MissingValue` error and passes other errors on
// unchanged.
Expected<std::string> require_present(Expected<std::optional<std::string>> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(error::Error(error::MissingValue{}));
  return std::move(**text);
}

}  // namespace

RValueHandle::RValueHandle() noexcept : sexp_(r_api::R_NilValue), cell_(r_api::R_NilValue) {}

// The source falls back to R's NULL with no cell, so its destructor unlinks nothing and the cell
// keeps exactly one owner.
RValueHandle::RValueHandle(RValueHandle&& other) noexcept : sexp_(other.sexp_), cell_(other.cell_) {
  other.sexp_ = r_api::R_NilValue;
  other.cell_ = r_api::R_NilValue;
}

RValueHandle& RValueHandle::operator=(RValueHandle&& other) noexcept {
  if (this != &other) {
    release();
    sexp_ = std::exchange(other.sexp_, r_api::R_NilValue);
    cell_ = std::exchange(other.cell_, r_api::R_NilValue);
  }
  return *this;
}

RValueHandle::~RValueHandle() { release(); }

// Unlinking needs no case for the ends, because the sentinels give every object cell a neighbour
// on both sides. Resetting `cell_` makes a second call do nothing.
void RValueHandle::release() noexcept {
  if (cell_ == r_api::R_NilValue) return;
  SEXP prev = r_api::CAR(cell_);
  SEXP next = r_api::CDR(cell_);
  r_api::SETCDR(prev, next);
  r_api::SETCAR(next, prev);
  r_api::SET_TAG(cell_, r_api::R_NilValue);
  cell_ = r_api::R_NilValue;
}

namespace object {

RValueHandle protect(SEXP object) {
  if (object == r_api::R_NilValue) return RValueHandle(r_api::R_NilValue, r_api::R_NilValue);
  // Making the list or the cell allocates and may start a garbage collection, so the object has to
  // be on R's protect stack first.
  r_api::Rf_protect(object);
  SEXP head = ensure_precious_list();
  SEXP next = r_api::CDR(head);
  // Goes in right after the head: head, a, tail becomes head, new, a, tail. Protecting one object
  // twice makes two cells, so dropping one handle leaves the other's protection in place.
  SEXP cell = r_api::Rf_cons(head, next);
  r_api::Rf_protect(cell);
  r_api::SET_TAG(cell, object);
  r_api::SETCDR(head, cell);
  r_api::SETCAR(next, cell);
  r_api::Rf_unprotect(2);
  return RValueHandle(object, cell);
}

SEXP precious_list_head() { return precious_head; }

std::size_t precious_count() {
  if (precious_head == nullptr) return 0;
  std::size_t count = 0;
  // The tail sentinel is the cell whose CDR is NULL, and it is not counted: head, a, b, tail gives
  // 2.
  for (SEXP cell = r_api::CDR(precious_head); r_api::CDR(cell) != r_api::R_NilValue; cell = r_api::CDR(cell)) {
    ++count;
  }
  return count;
}

Expected<int> r_string_length(std::string_view text) {
  // R's string constructor takes the length as an int: 2147483647 bytes pass, 2147483648 are
  // refused.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(error::Error(error::ValueOutOfRange{
        static_cast<std::int64_t>(text.size()), 0, static_cast<std::int64_t>(INT_MAX)}));
  }
  return static_cast<int>(text.size());
}

Expected<int> r_string_text(std::string_view text) {
  auto length = r_string_length(text);
  if (!length) return length;
  // R raises an error (a long jump) for a NUL inside a string it makes.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(error::other_from_message("text for R contains a NUL byte"));
  }
  return length;
}

Expected<RValueHandle> from_str(std::string_view text) {
  auto length = r_string_text(text);
  if (!length) return std::unexpected(std::move(length.error()));
  SEXP vector = r_api::Rf_allocVector(STRSXP, 1);
  // `Rf_mkCharLenCE` allocates, so the new vector must be protected while its element is made.
  r_api::Rf_protect(vector);
  r_api::SET_STRING_ELT(vector, 0, r_api::Rf_mkCharLenCE(text.data(), *length, CE_UTF8));
  r_api::Rf_unprotect(1);
  return protect(vector);
}

Expected<RValueHandle> from_strings(const std::vector<std::string>& texts) {
  // Check every length first, so that nothing is allocated for a refused list.
  for (const auto& text : texts) {
    if (auto length = r_string_text(text); !length) return std::unexpected(std::move(length.error()));
  }
  RValueHandle vector = protect(r_api::Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The handle protects the vector while each element allocates. The narrowing to int loses
    // nothing, since the loop above has checked every size.
    r_api::SET_STRING_ELT(vector.sexp(), static_cast<R_xlen_t>(i),
                          r_api::Rf_mkCharLenCE(texts[i].data(), static_cast<int>(texts[i].size()), CE_UTF8));
  }
  return vector;
}

RValueHandle from_bool(bool value) { return protect(r_api::Rf_ScalarLogical(value ? 1 : 0)); }

Expected<std::optional<std::string>> read_string(SEXP object) {
  SEXP string = object;
  switch (r_api::TYPEOF(object)) {
    case SYMSXP:
      string = r_api::PRINTNAME(object);
      break;
    case CHARSXP:
      break;
    case STRSXP: {
      const R_xlen_t length = r_api::Rf_xlength(object);
      if (length != 1) {
        return std::unexpected(error::Error(error::UnexpectedLength{static_cast<std::size_t>(length), 1}));
      }
      string = r_api::STRING_ELT(object, 0);
      break;
    }
    default:
      return std::unexpected(error::Error(
          error::UnexpectedType{static_cast<SEXPTYPE>(r_api::TYPEOF(object)), {CHARSXP, STRSXP, SYMSXP}}));
  }
  // NA is recognised by identity with R's NA string object, not by its text, so an ordinary string
  // "NA" is returned as text.
  if (string == r_api::R_NaString) return std::optional<std::string>();
  return std::optional<std::string>(utils::char_to_string(string));
}

Expected<std::string> to_string(RValueHandle handle) { return require_present(read_string(handle.sexp())); }

Expected<std::optional<std::string>> to_optional_string(RValueHandle handle) {
  return read_string(handle.sexp());
}

// NULL gives an empty optional while NA is a `MissingValue` error; `to_optional_string` does the
// reverse, giving an empty optional for NA and a type error for NULL.
Expected<std::optional<std::string>> to_nullable_string(RValueHandle handle) {
  if (handle.sexp() == r_api::R_NilValue) return std::optional<std::string>();
  auto text = to_string(std::move(handle));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Expected<std::vector<std::string>> to_strings(RValueHandle handle) {
  SEXP vector = handle.sexp();
  std::vector<std::string> texts;
  if (vector == r_api::R_NilValue) return texts;
  if (r_api::TYPEOF(vector) != STRSXP) {
    return std::unexpected(
        error::Error(error::UnexpectedType{static_cast<SEXPTYPE>(r_api::TYPEOF(vector)), {STRSXP}}));
  }
  const R_xlen_t length = r_api::Rf_xlength(vector);
  texts.reserve(static_cast<std::size_t>(length));
  for (R_xlen_t i = 0; i < length; ++i) {
    SEXP element = r_api::STRING_ELT(vector, i);
    // One NA refuses the whole vector, so no caller sees a partial list.
    if (element == r_api::R_NaString) return std::unexpected(error::Error(error::MissingValue{}));
    texts.push_back(utils::char_to_string(element));
  }
  return texts;
}

Expected<std::optional<std::vector<std::string>>> to_nullable_strings(RValueHandle handle) {
  if (handle.sexp() == r_api::R_NilValue) return std::optional<std::vector<std::string>>();
  auto texts = to_strings(std::move(handle));
  if (!texts) return std::unexpected(std::move(texts.error()));
  return std::optional<std::vector<std::string>>(std::move(*texts));
}

Expected<std::optional<double>> to_optional_f64(RValueHandle handle) {
  SEXP object = handle.sexp();
  // Length is tested before type, so NULL, whose length is 0, is reported as `UnexpectedLength`.
  const R_xlen_t length = r_api::Rf_xlength(object);
  if (length != 1) {
    return std::unexpected(error::Error(error::UnexpectedLength{static_cast<std::size_t>(length), 1}));
  }
  switch (r_api::TYPEOF(object)) {
    case INTSXP: {
      const int value = r_api::INTEGER_ELT(object, 0);
      // R stores an integer NA as the smallest int; converted unchecked it would become the number
      // -2147483648.
      if (value == r_api::R_NaInt) return std::optional<double>();
      return std::optional<double>(static_cast<double>(value));
    }
    case REALSXP: {
      const double value = r_api::REAL_ELT(object, 0);
      // `R_IsNA` is true for NA but not for an ordinary NaN, which is returned as a value.
      if (r_api::R_IsNA(value)) return std::optional<double>();
      return std::optional<double>(value);
    }
    default:
      return std::unexpected(
          error::Error(error::UnexpectedType{static_cast<SEXPTYPE>(r_api::TYPEOF(object)), {REALSXP}}));
  }
}

SEXP parent_env(SEXP environment) {
  // Uses the newer accessor where the loaded R has it and the older one otherwise; the three
  // functions below choose in the same way.
  return r_api::has_R_ParentEnv() ? r_api::R_ParentEnv(environment) : r_api::ENCLOS(environment);
}

bool has_attributes(SEXP object) {
  return r_api::has_ANY_ATTRIB() ? r_api::ANY_ATTRIB(object) != 0 : r_api::ATTRIB(object) != r_api::R_NilValue;
}

SEXP closure_env(SEXP closure) {
  return r_api::has_R_ClosureEnv() ? r_api::R_ClosureEnv(closure) : r_api::CLOENV(closure);
}

SEXP closure_body(SEXP closure) {
  return r_api::has_R_ClosureBody() ? r_api::R_ClosureBody(closure) : r_api::BODY(closure);
}

}  // namespace object
}  // namespace tarvick::vorrel
