/*
 * Renders error values as the text users see and builds the variants that need more than plain
 * initialisation. Error::text dispatches on the variant held and returns one string; evaluation
 * failures take a longer path that adds the call, the R trace and the native backtrace. Long calls
 * and traces are shortened by truncate_lines on the way, while stored fields keep their full
 * length.
 */
#include "vorrel/error.hpp"

#include <fmt/format.h>

#include "vorrel/utils.hpp"

namespace tarvick::vorrel::error {
namespace {

// Merges several lambdas into one callable whose overloads std::visit chooses from by argument
// type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The leading blank line separates the section from whatever text precedes it, so callers append
// it directly.
std::string backtrace_section(const NativeBacktrace& backtrace) {
  return "\n\nR thread backtrace:\n" + backtrace.text() + "\n";
}

// The parts come in a fixed order: message, R trace, native backtrace. Calls are cut at 50 lines
// and traces at 500, but the message is never cut. The bare form without a call is for failures
// that carry none; exec::safe_eval fills in a missing call before it returns the error.
std::string evaluation_text(const EvaluationFailure& failure) {
  std::string out;
  if (failure.call) {
    out = fmt::format("Error evaluating '{}': {}", truncate_lines(*failure.call, 50), failure.message);
  } else {
    out = failure.message;
  }
  if (!failure.trace.empty()) {
    out += fmt::format("\n\nR backtrace:\n{}\n", truncate_lines(failure.trace, 500));
  }
  if (failure.backtrace) out += backtrace_section(*failure.backtrace);
  return out;
}

}  // namespace

std::string Error::text() const {
  // A variant type without a matching lambda fails to compile, so a new error type needs an entry
  // here. The lambdas must also all return std::string, which is why the fixed texts are wrapped
  // explicitly instead of being returned as literals.
  return std::visit(
      Overloaded{
          [](const HelpTopicNotAvailable& e) {
            return e.package ? fmt::format("Help topic '{}' not available in package '{}'", e.topic, *e.package)
                             : fmt::format("Help topic '{}' not available", e.topic);
          },
          [](const ParseFailed& e) { return fmt::format("Error parsing {}: {}", e.code, e.message); },
          [](const EvaluationFailed& e) { return evaluation_text(*e.failure); },
          [](const UnexpectedLongjump& e) { return e.message + "\n" + backtrace_section(e.backtrace); },
          [](const CallsNotSupported& e) {
            return fmt::format("Evaluation of function calls not supported in this context: {}", e.code);
          },
          [](const UnexpectedLength& e) {
            return fmt::format("Unexpected vector length (expected {}; got {})", e.expected, e.got);
          },
          [](const UnexpectedType& e) {
            std::vector<std::string> names;
            for (SEXPTYPE type : e.expected) names.push_back(utils::type_name(type));
            return fmt::format("Unexpected vector type (expected {}; got {})", join(names, " | "),
                               utils::type_name(e.got));
          },
          [](const UnexpectedClass& e) {
            // Classes are joined in the order stored: "tbl" and "data.frame" give
            // "tbl/data.frame". An object with no class attribute recorded shows as "_unclassed_".
            return fmt::format("Unexpected class for R object (expected {}; got {})", e.expected,
                               e.got ? join(*e.got, "/") : std::string("_unclassed_"));
          },
          [](const ValueOutOfRange& e) {
            return fmt::format("Value is out of range: value: {} min: {} max: {}", e.value, e.min, e.max);
          },
          [](const InvalidUtf8& e) { return "Invalid UTF-8 in string: " + e.fault.describe(); },
          [](const SyntaxError& e) { return "Syntax error: " + e.message; },
          [](const MissingValue&) { return std::string("Missing value"); },
          [](const MissingColumn& e) { return fmt::format("Can't find column `{}` in data frame", e.name); },
          [](const MissingBinding& e) { return fmt::format("Can't find binding `{}` in environment", e.name); },
          [](const OutOfMemory& e) {
            return fmt::format("Can't allocate object of size {} as the system is out of memory", e.size);
          },
          [](const InspectPathFailed& e) { return "Error inspecting path " + join(e.path, " / "); },
          [](const StackOverflow&) { return std::string("C stack usage too close to the limit"); },
          [](const Other& e) { return e.error.message(); },
      },
      value_);
}

// The record sits behind a unique_ptr, so errors can be moved but not copied.
Error evaluation_failed(EvaluationFailure failure) {
  return EvaluationFailed{std::make_unique<EvaluationFailure>(std::move(failure))};
}

Error other_from_message(std::string message) { return Other{tarvick::Error(std::move(message))}; }

Error other_from_json_error(std::string json_error) { return other_from_message(std::move(json_error)); }

// Lines are views into text, and only those kept are copied. A final newline does not start
// another line, so "a\n" counts as one. With limit 2, "a\r\nb\nc" splits into three lines and
// becomes "a\nb\n... *Truncated 1 lines*".
std::string truncate_lines(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    // Windows line ends are dropped from the split lines, so they vanish only from text that is
    // really cut.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // Short text is returned from the original, not from the split lines, which keeps its line ends
  // and final newline intact.
  if (lines.size() <= limit) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < limit; ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  out += fmt::format("\n... *Truncated {} lines*", lines.size() - limit);
  return out;
}

}  // namespace tarvick::vorrel::error
