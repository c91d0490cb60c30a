/*
 * Turns R source text into expression vectors and runs them, in layers. parse_text feeds R's
 * parser the vector made by prepare_text, parse_exprs narrows the three outcomes to a vector or an
 * error, and parse_eval runs the expressions one by one. Failures travel up as Expected values,
 * and kept objects travel in RValueHandle, so the garbage collector cannot take them between calls
 * into R.
 */
#include "vorrel/parse.hpp"

#include <cstring>

#include "vorrel/exec.hpp"
#include "vorrel/text.hpp"
#include "vorrel/utils.hpp"

namespace tarvick::vorrel::parse {
namespace {

std::string normalise_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the "\r" of a pair is dropped and its "\n" is copied on the next turn, so "a\r\nb"
    // becomes "a\nb"; the bound check keeps a final "\r" from reading past the end.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string parse_error_message() {
  const char* buffer = r_api::R_ParseErrorMsg();
  // The length is capped at 256 bytes, so the scan ends there even without a NUL; a character cut
  // in half becomes U+FFFD.
  return text::from_utf8_lossy(std::string_view(buffer, ::strnlen(buffer, 256)));
}

struct Parsed {
  SEXP expressions;
  ParseStatus status;
};

}  // namespace

Expected<RValueHandle> prepare_text(std::string_view text) {
  const std::string normalised = normalise_line_endings(text);
  auto length = object::r_string_text(normalised);
  if (!length) return std::unexpected(std::move(length.error()));
  SEXP vector = r_api::Rf_allocVector(STRSXP, 1);
  // The vector stays on R's protection stack while the string and the handle's cell are allocated;
  // after that the handle keeps it.
  r_api::Rf_protect(vector);
  r_api::SET_STRING_ELT(vector, 0, r_api::Rf_mkCharLenCE(normalised.data(), *length, CE_UTF8));
  RValueHandle handle = object::protect(vector);
  r_api::Rf_unprotect(1);
  return handle;
}

Expected<ParseResult> parse_text(std::string_view text) {
  LocalOption keep = utils::local_option("keep.parse.data", true);
  auto vector = prepare_text(text);
  if (!vector) return std::unexpected(std::move(vector.error()));
  SEXP source = vector->sexp();
  auto parsed = exec::try_catch([source] {
    ParseStatus status = PARSE_NULL;
    SEXP expressions = r_api::R_ParseVector(source, -1, &status, r_api::R_NilValue);
    return Parsed{expressions, status};
  });
  // R_ParseVector can raise an R error instead of setting a status; its message is then reported
  // as a syntax error, while other errors pass through.
  if (!parsed) {
    if (parsed.error().is<error::EvaluationFailed>()) {
      return SyntaxError{parsed.error().as<error::EvaluationFailed>().failure->message};
    }
    return std::unexpected(std::move(parsed.error()));
  }
  switch (parsed->status) {
    case PARSE_OK:
      return Complete{object::protect(parsed->expressions)};
    case PARSE_INCOMPLETE:
      return Incomplete{};
    case PARSE_ERROR:
      return SyntaxError{parse_error_message()};
    default:
      return std::unexpected(error::Error(error::ParseFailed{std::string(text), "Unknown parse error"}));
  }
}

Expected<RValueHandle> parse_exprs(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto* complete = std::get_if<Complete>(&*parsed)) return std::move(complete->expressions);
  if (auto* syntax = std::get_if<SyntaxError>(&*parsed)) {
    return std::unexpected(error::Error(error::SyntaxError{std::move(syntax->message)}));
  }
  return std::unexpected(error::Error(error::ParseFailed{std::string(text), "Incomplete code"}));
}

Expected<RValueHandle> parse_eval(std::string_view text, SEXP environment) {
  auto expressions = parse_exprs(text);
  if (!expressions) return std::unexpected(std::move(expressions.error()));
  // Starts as NULL, the result for a text of comments only. Each value replaces the one before;
  // after a failure the effects of earlier expressions remain.
  RValueHandle value;
  const R_xlen_t count = r_api::Rf_xlength(expressions->sexp());
  for (R_xlen_t i = 0; i < count; ++i) {
    auto next = exec::safe_eval(r_api::VECTOR_ELT(expressions->sexp(), i), environment);
    if (!next) return std::unexpected(std::move(next.error()));
    value = std::move(*next);
  }
  return value;
}

Expected<RValueHandle> eval_text(std::string_view text) { return parse_eval(text, exec::standard_envs().base); }

}  // namespace tarvick::vorrel::parse
