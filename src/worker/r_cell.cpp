// An R cell through R's console REPL, one top-level expression at a time.
//
// R's console re-parses an unfinished expression from its start each time it
// is handed more of it (every console buffer of 4095 bytes, every newline and
// `;`), so a long expression fed as text costs time quadratic in its length.
// The cell is parsed once instead, which finds where each top-level
// expression lies. Short one-line expressions still go to the console as
// text, which parses each once. Any other expression is parsed on its own
// from exactly the text the console would have held (so its source
// references are the console's), bound as a promise, and the REPL is handed
// a line naming that promise. Forcing a promise makes no function context, so the expression is
// evaluated at top level as if the REPL had parsed it, and the REPL does the
// rest as for any line: visible printing, `.Last.value`, warnings, task
// callbacks, and errors and interrupts that end the cell.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "r_api/r_api.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/object.hpp"
#include "vorrel/parse.hpp"
#include "vorrel/routines.hpp"
#include "vorrel/utils.hpp"
#include "worker/cell.hpp"
#include "worker/cell_segments.hpp"
#include "worker_core/console_hooks.hpp"
#include "worker_core/core_senders.hpp"
#include "worker_core/shim.hpp"

namespace tarvick::worker::embedded_r {
namespace {

using vorrel::RValueHandle;
namespace exec = vorrel::exec;
namespace object = vorrel::object;

/// The binding that holds the expression the REPL is asked to evaluate.
constexpr const char* kStandIn = ".tarvick_cell_expression";

/// What R's console reads at most at once.
constexpr std::size_t kConsoleBuffer = 4095;

struct Parsed {
  SEXP expressions;
  ParseStatus status;
};

struct ParseOutcome {
  RValueHandle expressions;
  ParseStatus status;
};

bool interrupt_pending() { return r_api::R_interrupts_pending() != 0; }

/// One R string holding `text` unaltered: the console reads the bytes as
/// they are.
vorrel::Expected<RValueHandle> r_text(std::string_view text) {
  auto length = object::r_string_text(text);
  if (!length) return std::unexpected(std::move(length.error()));
  const char* data = text.data();
  const int size = *length;
  return exec::top_level_exec([data, size] {
    SEXP vector = r_api::Rf_protect(r_api::Rf_allocVector(STRSXP, 1));
    r_api::SET_STRING_ELT(vector, 0, r_api::Rf_mkCharLenCE(data, size, CE_UTF8));
    RValueHandle handle = object::protect(vector);
    r_api::Rf_unprotect(1);
    return handle;
  });
}

/// An empty environment for the parser to attach source references to.
vorrel::Expected<RValueHandle> bare_source_file() {
  return exec::top_level_exec([] { return object::protect(r_api::R_NewEnv(r_api::R_EmptyEnv, TRUE, 0)); });
}

/// The source file the console gives the expressions it parses: a copy of
/// the text it held, without a file name.
vorrel::Expected<RValueHandle> console_source_file(SEXP lines) {
  return exec::top_level_exec([lines] {
    SEXP file = r_api::Rf_protect(r_api::R_NewEnv(r_api::R_EmptyEnv, TRUE, 0));
    r_api::Rf_defineVar(r_api::Rf_install("filename"), r_api::Rf_mkString(""), file);
    r_api::Rf_defineVar(r_api::Rf_install("lines"), lines, file);
    SEXP classes = r_api::Rf_protect(r_api::Rf_allocVector(STRSXP, 2));
    r_api::SET_STRING_ELT(classes, 0, r_api::Rf_mkCharLenCE("srcfilecopy", 11, CE_NATIVE));
    r_api::SET_STRING_ELT(classes, 1, r_api::Rf_mkCharLenCE("srcfile", 7, CE_NATIVE));
    r_api::Rf_setAttrib(file, r_api::R_ClassSymbol, classes);
    RValueHandle handle = object::protect(file);
    r_api::Rf_unprotect(2);
    return handle;
  });
}

/// Parses at most `count` expressions of `text` (all for -1); with an
/// environment as `source_file`, each gets its source reference.
vorrel::Expected<ParseOutcome> parse(SEXP text, int count, SEXP source_file) {
  auto parsed = exec::try_catch([text, count, source_file] {
    ParseStatus status = PARSE_NULL;
    SEXP expressions = r_api::R_ParseVector(text, count, &status, source_file);
    return Parsed{expressions, status};
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return ParseOutcome{object::protect(parsed->expressions), parsed->status};
}

std::vector<SourceSpan> spans_of(SEXP expressions) {
  std::vector<SourceSpan> spans;
  SEXP references = r_api::Rf_getAttrib(expressions, r_api::R_SrcrefSymbol);
  if (r_api::TYPEOF(references) != VECSXP) return spans;
  const R_xlen_t count = r_api::Rf_xlength(references);
  spans.reserve(static_cast<std::size_t>(count));
  for (R_xlen_t i = 0; i < count; ++i) {
    const int* reference = r_api::INTEGER(r_api::VECTOR_ELT(references, i));
    spans.push_back(SourceSpan{reference[0], reference[1], reference[2], reference[3]});
  }
  return spans;
}

enum class Tail { None, Incomplete, SyntaxError };

struct CellPlan {
  std::vector<Segment> segments;
  Tail tail = Tail::None;
  std::size_t tail_begin = 0;
  bool interrupted = false;
};

/// Parses the first `count` expressions only to learn where they lie.
/// Whether they all parsed, and their spans.
vorrel::Expected<std::optional<std::vector<SourceSpan>>> leading_spans(SEXP text, int count) {
  auto file = bare_source_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto parsed = parse(text, count, file->sexp());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->status != PARSE_OK) return std::optional<std::vector<SourceSpan>>();
  return std::optional(spans_of(parsed->expressions.sexp()));
}

/// Where the complete expressions of the cell lie and what follows them.
/// When the cell does not parse whole, the expressions before the failing
/// one are found by parsing ever longer prefixes of expressions (doubling,
/// then halving), each parse stopping where its last expression ends.
vorrel::Expected<CellPlan> plan_cell(std::string_view source, SEXP text) {
  // Only the source references are wanted; R's table of every token would
  // cost far more than the parse.
  vorrel::LocalOption no_parse_data = vorrel::utils::local_option("keep.parse.data", false);
  CellPlan plan;
  auto file = bare_source_file();
  if (!file) return std::unexpected(std::move(file.error()));
  ParseStatus status = PARSE_NULL;
  {
    auto whole = parse(text, -1, file->sexp());
    if (!whole) return std::unexpected(std::move(whole.error()));
    status = whole->status;
    if (status == PARSE_OK) {
      plan.segments = cell_segments(source, spans_of(whole->expressions.sexp()));
      return plan;
    }
  }
  if (status != PARSE_INCOMPLETE && status != PARSE_ERROR) {
    return std::unexpected(vorrel::error::other_from_message(fmt::format("unexpected parse status {}", +status)));
  }
  plan.tail = status == PARSE_INCOMPLETE ? Tail::Incomplete : Tail::SyntaxError;
  // `low` expressions are known to parse; `high`, once known, does not.
  std::vector<SourceSpan> good;
  int low = 0;
  std::optional<int> high;
  while (!high || *high - low > 1) {
    if (interrupt_pending()) {
      plan.interrupted = true;
      return plan;
    }
    const int count = high ? low + (*high - low) / 2 : std::max(1, low * 2);
    auto spans = leading_spans(text, count);
    if (!spans) return std::unexpected(std::move(spans.error()));
    if (*spans && static_cast<int>((*spans)->size()) == count) {
      good = std::move(**spans);
      low = count;
    } else {
      high = count;
    }
  }
  plan.segments = cell_segments(source, good);
  plan.tail_begin = plan.segments.empty() ? 0 : plan.segments.back().end;
  return plan;
}

/// The one expression of a segment, parsed as the console would parse it
/// (with source references when `keep.source` is on, and no token table).
vorrel::Expected<RValueHandle> parse_segment(std::string_view text) {
  auto lines = r_text(text);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto keep = exec::top_level_exec([] {
    SEXP option = r_api::Rf_GetOption1(r_api::Rf_install("keep.source"));
    return r_api::TYPEOF(option) == LGLSXP && r_api::Rf_xlength(option) == 1 && r_api::LOGICAL(option)[0] == TRUE;
  });
  if (!keep) return std::unexpected(std::move(keep.error()));
  const bool keep_source = *keep;
  RValueHandle file;
  if (keep_source) {
    auto made = console_source_file(lines->sexp());
    if (!made) return std::unexpected(std::move(made.error()));
    file = std::move(*made);
  }
  // The console's parser gathers a table of the tokens but keeps it
  // nowhere (`getParseData` finds none for what a cell defines), so none is
  // gathered: on a long expression it costs several times the parse.
  auto parsed = [&] {
    vorrel::LocalOption no_parse_data = vorrel::utils::local_option("keep.parse.data", false);
    return parse(lines->sexp(), -1, keep_source ? file.sexp() : r_api::R_NilValue);
  }();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  SEXP expressions = parsed->expressions.sexp();
  if (parsed->status != PARSE_OK || r_api::Rf_xlength(expressions) != 1) {
    return std::unexpected(vorrel::error::other_from_message("a cell expression did not parse on its own"));
  }
  return object::protect(r_api::VECTOR_ELT(expressions, 0));
}

/// Where the stand-in is bound: the worker's attached tools environment,
/// found from the global environment without showing among the user's
/// objects; the global environment when the user detached it.
vorrel::Expected<RValueHandle> stand_in_home() {
  return vorrel::parse::eval_text(
      "if (\"tools:tarvick\" %in% search()) as.environment(\"tools:tarvick\") else globalenv()");
}

/// Binds the stand-in in `home` to a promise of `expression` evaluated in
/// the global environment, through base's `delayedAssign` whatever the user
/// defined.
vorrel::Expected<void> bind_stand_in(SEXP expression, SEXP home) {
  auto call = exec::top_level_exec([expression, home] {
    SEXP arguments = r_api::Rf_protect(r_api::Rf_cons(home, r_api::R_NilValue));
    arguments = r_api::Rf_cons(r_api::R_GlobalEnv, arguments);
    r_api::Rf_unprotect(1);
    r_api::Rf_protect(arguments);
    arguments = r_api::Rf_cons(expression, arguments);
    r_api::Rf_unprotect(1);
    r_api::Rf_protect(arguments);
    SEXP name = r_api::Rf_protect(r_api::Rf_mkString(kStandIn));
    arguments = r_api::Rf_cons(name, arguments);
    r_api::Rf_unprotect(2);
    r_api::Rf_protect(arguments);
    SEXP built = r_api::Rf_lcons(r_api::Rf_install("delayedAssign"), arguments);
    RValueHandle handle = object::protect(built);
    r_api::Rf_unprotect(1);
    return handle;
  });
  if (!call) return std::unexpected(std::move(call.error()));
  auto bound = exec::safe_eval(call->sexp(), r_api::R_BaseEnv);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return {};
}

void unbind_stand_in(SEXP home) {
  static_cast<void>(exec::top_level_exec([home] { r_api::R_removeVarFromFrame(r_api::Rf_install(kStandIn), home); }));
}

/// Whether the console parses the segment's text at most twice: it reads
/// one console buffer of it (4095 bytes) and it holds no newline or `;` but
/// the one that ends it, so the console does not parse it anew for each.
bool reads_once(std::string_view source, const Segment& segment) {
  if (segment.end - segment.begin >= kConsoleBuffer) return false;
  const std::string_view text = source.substr(segment.begin, segment.end - segment.begin - 1);
  return text.find_first_of("\n;") == std::string_view::npos;
}

// Set when an interrupt reached the bottom of an R cell's handler stack
// unhandled; R then ends the cell at the top level.
bool r_cell_interrupted = false;

SEXP note_interrupt() {
  r_cell_interrupted = true;
  return r_api::R_NilValue;
}

// A calling handler for interrupts at the bottom of every R cell's handler
// stack, pushed by the cell's first step: R's REPL runs under R's top-level
// guard, which starts each cell with an empty stack. Only an interrupt that
// nothing in the cell handled reaches it. It is pushed the way R pushes its
// global handlers but kept out of their list, so `globalCallingHandlers()`
// does not show it; a cell that sets global handlers itself goes without it
// from then to its end. Built once, kept for the process (null where R has
// no global handlers).
SEXP interrupt_handler_call = nullptr;
bool install_handler_first = false;

void prepare_interrupt_handler() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  auto available = vorrel::parse::eval_text("exists(\"globalCallingHandlers\", baseenv())");
  if (!available || r_api::Rf_asInteger(available->sexp()) != 1) return;
  auto parsed = vorrel::parse::parse_exprs(
      ".Internal(.addGlobHands(\"interrupt\", list(function(condition) .Call(\"tarvick_note_interrupt\")), "
      ".GlobalEnv, NULL, TRUE))");
  if (!parsed) return;
  interrupt_handler_call = r_api::VECTOR_ELT(parsed->sexp(), 0);
  r_api::R_PreserveObject(interrupt_handler_call);
}

// The REPL's pre-step hook. Runs inside R's top-level guard: an R error in
// the installation ends the cell there, like an error of its first line.
bool before_repl_step() {
  if (install_handler_first) {
    install_handler_first = false;
    r_api::Rf_eval(interrupt_handler_call, r_api::R_GlobalEnv);
  }
  return worker_core::clear_busy();
}

/// How many bytes of its text the console read in the last `run_repl`.
std::size_t console_read = 0;

/// Runs `text` through R's REPL; the REPL driver's status. Each run starts
/// with an empty handler stack, so each pushes the interrupt handler anew.
int run_repl(std::string text) {
  worker_core::install_cell_source(std::move(text));
  install_handler_first = interrupt_handler_call != nullptr;
  const int status = worker_core::shim_run_repl(&before_repl_step);
  console_read = worker_core::cell_source_read();
  worker_core::remove_cell_source();
  return status;
}

Result<void> settle(int status) {
  switch (status) {
    case 0:
      // An interrupt that nothing in the cell handled ended it: R itself
      // prints only a line break, so the cell says it was stopped, as a
      // Python cell's KeyboardInterrupt does.
      if (r_cell_interrupted) worker_core::send_console_output(worker_core::Stream::Diagnostic, kInterruptedNotice);
      return {};
    case 1:
      return {};
    case 2:
      worker_core::send_console_output(worker_core::Stream::Diagnostic, "Error: Incomplete code\n");
      return {};
    default:
      return fail(fmt::format("R worker received unexpected DLL REPL status {}", status));
  }
}

using Stop = std::optional<protocol::CellStop>;

/// A stop before byte `at`: what follows may not have run whole.
Stop stopped_before(std::size_t at) { return protocol::CellStop{at, false}; }

/// What a REPL run that ended with `status` tells of the cell: nothing when
/// it went on to its end, else `stop`.
Result<Stop> ended(int status, Stop stop) {
  if (auto settled = settle(status); !settled) return std::unexpected(settled.error());
  if (status == 1) return Stop();
  return stop;
}

/// A pending interrupt ends the cell as R ends it: the REPL acts on it
/// before it reads anything. The cell stops before byte `at` whatever the
/// REPL says: the code from there on is never handed to it.
Result<Stop> act_on_interrupt(std::size_t at) {
  if (auto settled = settle(run_repl(std::string())); !settled) return std::unexpected(settled.error());
  return stopped_before(at);
}

/// Has the console read `text` itself (the cell's source from byte `at`),
/// where a parse or a call of R's failed, unless a SIGINT came since
/// `interrupts_before` was read (pending or already acted on): R acts on one
/// by ending the parse or call, which then failed for the interrupt, and the
/// console must not read the text in its place, which for a long text takes
/// minutes. The cell ends as interrupted instead. Where the console stops in
/// text it parsed itself is not known: before `at`.
Result<Stop> console_reads_unless_interrupted(std::string text, int interrupts_before, std::size_t at) {
  if (interrupt_pending() || worker_core::shim_sigint_count() != interrupts_before) {
    r_api::R_interrupts_pending() = 1;
    return act_on_interrupt(at);
  }
  return ended(run_repl(std::move(text)), stopped_before(at));
}

/// Where a run of whole-line expressions (`segments[first, last)`, their
/// text read by the console from `segments[first].begin`) stopped: after
/// the one whose line the console read last when an error ended it, before
/// it when an interrupt did, and before the run when that line is no
/// expression's.
Stop run_stop(const std::vector<Segment>& segments, std::size_t first, std::size_t last, bool interrupted) {
  const std::size_t read_to = segments[first].begin + console_read;
  for (std::size_t i = first; i < last; ++i) {
    if (segments[i].end != read_to) continue;
    if (interrupted) return stopped_before(segments[i].begin);
    return protocol::CellStop{segments[i].end, true};
  }
  return stopped_before(segments[first].begin);
}

}  // namespace

void add_cell_routines() {
  vorrel::routines::add_routine(
      {"tarvick_note_interrupt", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&note_interrupt)), 0});
}

Result<Stop> evaluate_r_cell(std::string source) {
  // Where the cell stopped is told in bytes of the source as it was sent.
  const std::size_t sent = source.size();
  auto clamp = [sent](Result<Stop> stop) {
    if (stop && *stop) (*stop)->end = std::min<std::uint64_t>((*stop)->end, sent);
    return stop;
  };
  if (source.empty() || source.back() != '\n') source.push_back('\n');
  prepare_interrupt_handler();
  r_cell_interrupted = false;
  // Counted before the check below, so that a SIGINT between the two is
  // seen by one or the other.
  const int interrupts_before = worker_core::shim_sigint_count();
  // Whether an interrupt (not an error) may have ended what ran last: then
  // it may have run in part, and does not count as run.
  auto interrupted = [interrupts_before] {
    return r_cell_interrupted || worker_core::shim_sigint_count() != interrupts_before;
  };
  // An interrupt that came with the cell ends it before it is parsed.
  if (interrupt_pending()) return act_on_interrupt(0);
  std::optional<CellPlan> plan;
  {
    auto text = r_text(source);
    if (text) {
      auto planned = plan_cell(source, text->sexp());
      if (planned) plan = std::move(*planned);
    }
  }
  // Whatever the parser could not say (an R error while parsing, such as a
  // malformed escape, is reported by the console in its own words), the
  // console reads the text itself.
  if (!plan) return clamp(console_reads_unless_interrupted(std::move(source), interrupts_before, 0));
  if (plan->interrupted || interrupt_pending()) return act_on_interrupt(0);
  const std::string stand_in = std::string(kStandIn) + "\n";
  const std::vector<Segment>& segments = plan->segments;
  for (std::size_t next = 0; next < segments.size();) {
    if (interrupt_pending()) return clamp(act_on_interrupt(segments[next].begin));
    // A run of short expressions goes to the console as text, as it always
    // did: it parses each of them once or twice. The console reads a line at
    // a time and evaluates every expression on it, so an expression that
    // shares its line with the next (it ends with `;`) ends the run: where
    // the console stopped then tells which expression ended the cell.
    std::size_t last = next;
    while (last < segments.size() && reads_once(source, segments[last])) {
      ++last;
      if (source[segments[last - 1].end - 1] == ';') break;
    }
    if (last > next) {
      const std::size_t begin = segments[next].begin;
      const int status = run_repl(source.substr(begin, segments[last - 1].end - begin));
      if (status != 1) return clamp(ended(status, run_stop(segments, next, last, interrupted())));
      next = last;
      continue;
    }
    const Segment& segment = segments[next++];
    const std::string_view text = std::string_view(source).substr(segment.begin, segment.end - segment.begin);
    // The segment is parsed again, which takes as long as the first parse.
    const int interrupts_before_segment = worker_core::shim_sigint_count();
    auto expression = parse_segment(text);
    if (interrupt_pending()) return clamp(act_on_interrupt(segment.begin));
    auto home = expression ? stand_in_home() : vorrel::Expected<RValueHandle>(RValueHandle());
    if (!expression || !home || !bind_stand_in(expression->sexp(), home->sexp())) {
      return clamp(
          console_reads_unless_interrupted(source.substr(segment.begin), interrupts_before_segment, segment.begin));
    }
    *expression = RValueHandle();
    const int status = run_repl(stand_in);
    unbind_stand_in(home->sexp());
    if (status != 1) {
      return clamp(
          ended(status, interrupted() ? stopped_before(segment.begin) : Stop(protocol::CellStop{segment.end, true})));
    }
  }
  switch (plan->tail) {
    case Tail::None:
      return Stop();
    case Tail::Incomplete:
      return clamp(ended(2, stopped_before(plan->tail_begin)));
    case Tail::SyntaxError:
      // The console reports the error with the text it held, read as it
      // reads it.
      return clamp(ended(run_repl(source.substr(plan->tail_begin)), stopped_before(plan->tail_begin)));
  }
  return Stop();
}

}  // namespace tarvick::worker::embedded_r
