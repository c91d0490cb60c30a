#pragma once
/// The error values of the R interface library. Every fallible operation of
/// the library returns one; its text is user-visible (it becomes the message
/// of the R error a failing `.Call` routine raises). General failures are the
/// program's own `tarvick::Error`, carried by the variant `Other`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "r_api/r_headers.hpp"
#include "vorrel/backtrace.hpp"
#include "vorrel/text.hpp"

namespace tarvick::vorrel::error {

struct HelpTopicNotAvailable {
  std::string topic;
  std::optional<std::string> package;
};
struct ParseFailed {
  std::string code;
  std::string message;
};
/// The fields of an R evaluation failure, allocated once and owned by the error.
struct EvaluationFailure {
  std::string message;
  std::optional<std::string> call;
  std::optional<std::vector<std::string>> class_;
  std::string trace;  ///< R backtrace, may be empty
  std::optional<NativeBacktrace> backtrace;
};
struct EvaluationFailed {
  std::unique_ptr<EvaluationFailure> failure;
};
struct UnexpectedLongjump {
  std::string message;
  NativeBacktrace backtrace;
};
struct CallsNotSupported {
  std::string code;
};
struct UnexpectedLength {
  std::size_t got = 0;
  std::size_t expected = 0;
};
struct UnexpectedType {
  SEXPTYPE got = 0;
  std::vector<SEXPTYPE> expected;
};
struct UnexpectedClass {
  std::optional<std::vector<std::string>> got;
  std::string expected;
};
struct ValueOutOfRange {
  std::int64_t value = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
};
struct InvalidUtf8 {
  text::Utf8Fault fault;
};
struct SyntaxError {
  std::string message;
};
struct MissingValue {};
struct MissingColumn {
  std::string name;
};
struct MissingBinding {
  std::string name;
};
struct OutOfMemory {
  std::size_t size = 0;
};
struct InspectPathFailed {
  std::vector<std::string> path;
};
struct StackOverflow {
  std::string message;
  NativeBacktrace backtrace;
};
struct Other {
  tarvick::Error error;
};

/// The variants in their fixed order; the index is the variant's number.
using Variant = std::variant<HelpTopicNotAvailable, ParseFailed, EvaluationFailed, UnexpectedLongjump,
                             CallsNotSupported, UnexpectedLength, UnexpectedType, UnexpectedClass,
                             ValueOutOfRange, InvalidUtf8, SyntaxError, MissingValue, MissingColumn,
                             MissingBinding, OutOfMemory, InspectPathFailed, StackOverflow, Other>;

class Error {
 public:
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <class V>
  const V& as() const { return std::get<V>(value_); }
  template <class V>
  V& as() { return std::get<V>(value_); }

  /// The error's text. Needs R's type names for `UnexpectedType`.
  std::string text() const;
  /// Writes the text piece by piece to `sink`; stops at the first piece the
  /// sink refuses (returns false) and reports that by returning false.
  template <class Sink>
  bool write_text(Sink&& sink) const { return sink(std::string_view(text())); }

 private:
  Variant value_;
};

/// Makes `EvaluationFailed` from its fields.
Error evaluation_failed(EvaluationFailure failure);
/// `Other` whose text is `message`.
Error other_from_message(std::string message);
/// `Other` whose text is the JSON layer's description of its failure.
Error other_from_json_error(std::string json_error);

/// Keeps the first `limit` lines of `text` and notes how many were cut:
/// "\n... *Truncated {} lines*". Texts of at most `limit` lines are unchanged.
std::string truncate_lines(std::string_view text, std::size_t limit);

}  // namespace tarvick::vorrel::error

namespace tarvick::vorrel {
/// What the library's fallible operations return.
template <class T>
using Expected = std::expected<T, error::Error>;
}  // namespace tarvick::vorrel
