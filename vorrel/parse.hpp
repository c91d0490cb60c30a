#pragma once
/// R source text to R expressions, and evaluation of whole texts.

#include <string>
#include <string_view>
#include <variant>

#include "vorrel/error.hpp"
#include "vorrel/object.hpp"

namespace tarvick::vorrel::parse {

/// The text parsed completely: its expression vector.
struct Complete {
  RValueHandle expressions;
};
/// The text ends inside an expression.
struct Incomplete {};
/// R rejected the text.
struct SyntaxError {
  std::string message;
};
using ParseResult = std::variant<Complete, Incomplete, SyntaxError>;

/// A character vector of length 1 holding `text` as UTF-8 with every "\r\n"
/// turned into "\n" (a lone "\r" stays). Texts of 2^31 bytes or more are
/// refused with `ValueOutOfRange`.
Expected<RValueHandle> prepare_text(std::string_view text);

/// Parses all of `text`, with `keep.parse.data` on for the duration.
Expected<ParseResult> parse_text(std::string_view text);

/// The expression vector; incomplete text is `ParseFailed` with "Incomplete
/// code", a syntax error the error `SyntaxError`.
Expected<RValueHandle> parse_exprs(std::string_view text);

/// Evaluates the expressions of `text` in order in `environment`; the value
/// of the last one (R's NULL for none). The first failure stops.
Expected<RValueHandle> parse_eval(std::string_view text, SEXP environment);

/// `parse_eval` in R's base environment.
Expected<RValueHandle> eval_text(std::string_view text);

}  // namespace tarvick::vorrel::parse
