/*
 * Adds up an object's bytes by a depth-first walk. obj_size first asks R for the sizes of a plain
 * node and of an empty vector, then runs tree under try_catch. tree charges this header, and
 * typed_size, attributes_size and environment_size add the contents by calling tree one level
 * deeper. They share one WalkState, whose seen set makes a repeated or cyclic reference cost
 * nothing. At the depth limit or near the stack's end a branch counts 0, so the result can be too
 * low.
 */
#include "vorrel/size.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#include "vorrel/environment.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/log.hpp"
#include "vorrel/parse.hpp"

namespace tarvick::vorrel::size {
namespace {

// Also the number of name buffers in WalkState, so the depth test in tree keeps each index into
// names_by_depth in range (0 to 499).
constexpr int kDepthLimit = 500;

// Everything the walk owns lives here, in the frame of `obj_size` that R
// never jumps over; the recursive frames hold only POD (see exec.hpp).
struct WalkState {
  SEXP base_env;
  std::uint64_t node_size;
  std::uint64_t vector_size;
  std::unordered_set<SEXP> seen;
  std::vector<std::vector<SEXP>> names_by_depth;
};

std::uint64_t tree(SEXP x, WalkState& state, int depth);

struct AttributeVisit {
  WalkState* state;
  int depth;
  std::uint64_t size;
};

SEXP visit_attribute(SEXP tag, SEXP value, void* data) {
  auto* visit = static_cast<AttributeVisit*>(data);
  visit->size += visit->state->node_size + tree(tag, *visit->state, visit->depth + 1) +
                 tree(value, *visit->state, visit->depth + 1);
  return r_api::R_NilValue;
}

std::uint64_t attributes_size(SEXP x, WalkState& state, int depth) {
  AttributeVisit visit{&state, depth, 0};
  if (r_api::has_R_mapAttrib()) {
    r_api::R_mapAttrib(x, &visit_attribute, static_cast<void*>(&visit));
    return visit.size;
  }
  for (SEXP cell = r_api::ATTRIB(x); cell != r_api::R_NilValue; cell = r_api::CDR(cell)) {
    visit_attribute(r_api::TAG(cell), r_api::CAR(cell), &visit);
  }
  return visit.size;
}

bool is_pairlist_cell(SEXP x) {
  const int type = r_api::TYPEOF(x);
  return type == LISTSXP || type == LANGSXP || type == DOTSXP;
}

std::uint64_t environment_size(SEXP x, WalkState& state, int depth, bool& shared) {
  const exec::StandardEnvs& envs = exec::standard_envs();
  // These environments belong to the session rather than to the object; the flag makes tree drop
  // the header and attributes as well.
  if (x == envs.global || x == envs.base || x == envs.empty || x == state.base_env || is_namespace(x)) {
    shared = true;
    return 0;
  }
  SEXP names = r_api::R_lsInternal3(x, TRUE, FALSE);
  r_api::Rf_protect(names);
  // One buffer per depth: the recursion below works at greater depths, so it cannot overwrite the
  // names still being read here.
  std::vector<SEXP>& sorted = state.names_by_depth[static_cast<std::size_t>(depth)];
  sorted.clear();
  const R_xlen_t count = r_api::Rf_xlength(names);
  for (R_xlen_t i = 0; i < count; ++i) sorted.push_back(r_api::STRING_ELT(names, i));
  // Byte order makes the walk independent of the environment's hash table and of the locale.
  std::sort(sorted.begin(), sorted.end(),
            [](SEXP a, SEXP b) { return std::strcmp(r_api::R_CHAR(a), r_api::R_CHAR(b)) < 0; });
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    environment::BindingView binding{};
    if (!environment::read_binding(x, r_api::Rf_installChar(sorted[i]), binding)) continue;
    size += state.node_size + tree(binding.object, state, depth + 1);
  }
  r_api::Rf_unprotect(1);
  // The enclosing environment counts too, so the walk climbs the chain until it meets a shared or
  // already seen environment.
  return size + tree(object::parent_env(x), state, depth + 1);
}

std::uint64_t typed_size(SEXP x, WalkState& state, int depth, bool& shared) {
  const int next = depth + 1;
  const R_xlen_t length = r_api::Rf_xlength(x);
  const double n = static_cast<double>(length);
  switch (r_api::TYPEOF(x)) {
    case LISTSXP:
    case LANGSXP:
    case DOTSXP: {
      if (x == r_api::R_MissingArg) return 0;
      std::uint64_t size = 0;
      SEXP cell = x;
      // Cells are followed in a loop, so a long list costs no depth. tree has already charged the
      // first cell: a list of three adds two nodes here.
      for (; is_pairlist_cell(cell); cell = r_api::CDR(cell)) {
        if (cell != x) size += state.node_size;
        size += tree(r_api::TAG(cell), state, next) + tree(r_api::CAR(cell), state, next);
      }
      return size + tree(cell, state, next);
    }
    case CLOSXP:
      return tree(r_api::FORMALS(x), state, next) + tree(object::closure_body(x), state, next) +
             tree(object::closure_env(x), state, next);
    case ENVSXP:
      return environment_size(x, state, depth, shared);
    case PROMSXP:
      return tree(r_api::PRVALUE(x), state, next) + tree(r_api::PRCODE(x), state, next) +
             tree(r_api::PRENV(x), state, next);
    case CHARSXP:
      // One byte more for the closing NUL: "abc" takes 4 bytes, which is one 8-byte unit.
      return vector_size(n + 1, 1);
    case LGLSXP:
    case INTSXP:
      return vector_size(n, 4);
    case REALSXP:
      return vector_size(n, 8);
    case CPLXSXP:
      return vector_size(n, 16);
    case RAWSXP:
      return vector_size(n, 1);
    case STRSXP: {
      std::uint64_t size = vector_size(n, 8);
      // R caches strings, so equal elements in the same encoding are one CHARSXP and only the
      // first adds its size.
      for (R_xlen_t i = 0; i < length; ++i) size += tree(r_api::STRING_ELT(x, i), state, next);
      return size;
    }
    case VECSXP:
    case EXPRSXP:
    case WEAKREFSXP: {
      std::uint64_t size = vector_size(n, 8);
      for (R_xlen_t i = 0; i < length; ++i) size += tree(r_api::VECTOR_ELT(x, i), state, next);
      return size;
    }
    case BCODESXP:
      return tree(r_api::TAG(x), state, next) + tree(r_api::CAR(x), state, next) + tree(r_api::CDR(x), state, next);
    case EXTPTRSXP:
      return 8 + tree(r_api::R_ExternalPtrProtected(x), state, next) + tree(r_api::R_ExternalPtrTag(x), state, next);
    case S4SXP:
      return tree(r_api::TAG(x), state, next);
    default:
      return 0;
  }
}

std::uint64_t tree(SEXP x, WalkState& state, int depth) {
  if (depth >= kDepthLimit) {
    log::write(log::Level::Warning, "vorrel::size",
               [] { return fmt::format("obj_size_tree: depth limit ({}) exceeded, undercounting", kDepthLimit); });
    return 0;
  }
  if (depth % 10 == 0 && !exec::check_stack()) {
    log::write(log::Level::Warning, "vorrel::size",
               [depth] { return fmt::format("obj_size_tree: near stack limit at depth {}, undercounting", depth); });
    return 0;
  }
  const int type = r_api::TYPEOF(x);
  if (type == NILSXP || type == SPECIALSXP || type == BUILTINSXP) return 0;
  // Marked before its contents are walked, so a cycle, such as a closure stored in its own
  // environment, ends here.
  if (!state.seen.insert(x).second) return 0;

  std::uint64_t size = (r_api::Rf_isVector(x) || type == CHARSXP) ? state.vector_size : state.node_size;
  // The class and the two data slots are walked instead of the elements; typed_size would charge a
  // compact sequence such as 1:1000000 for its full length.
  if (r_api::ALTREP(x)) {
    return size + 24 + tree(r_api::ALTREP_CLASS(x), state, depth + 1) +
           tree(r_api::R_altrep_data1(x), state, depth + 1) + tree(r_api::R_altrep_data2(x), state, depth + 1);
  }
  // R uses the attribute field of a CHARSXP to chain its string cache; following it would count
  // unrelated strings.
  if (type != CHARSXP && object::has_attributes(x)) size += attributes_size(x, state, depth);
  bool shared = false;
  const std::uint64_t own = typed_size(x, state, depth, shared);
  if (shared) return 0;
  return size + own;
}

Expected<std::uint64_t> evaluate_size(std::string_view code) {
  auto value = parse::eval_text(code);
  if (!value) return std::unexpected(std::move(value.error()));
  auto number = object::to_optional_f64(std::move(*value));
  if (!number) return std::unexpected(std::move(number.error()));
  if (!*number) return std::unexpected(error::Error(error::MissingValue{}));
  return saturating_size(**number);
}

}  // namespace

std::uint64_t saturating_size(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is the first double beyond the range, and converting it would be undefined behaviour.
  // Below it the fraction is dropped: 56.9 gives 56.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t vector_size(double count, std::uint64_t element_size) {
  if (count == 0) return 0;
  // Size in 8-byte units, rounded up: 10 integers of 4 bytes give 10 / 2 = 5 units, hence 48 bytes
  // from the classes below; 17 doubles give 17 units and 136 bytes.
  const std::uint64_t units =
      saturating_size(std::ceil(count / (8.0 / static_cast<double>(element_size))));
  if (units > 16) return units > std::numeric_limits<std::uint64_t>::max() / 8 ? std::numeric_limits<std::uint64_t>::max() : units * 8;
  if (units > 8) return 128;
  if (units > 6) return 64;
  if (units > 4) return 48;
  if (units > 2) return 32;
  if (units == 2) return 16;
  return 8;
}

bool is_namespace(SEXP environment) {
  if (environment == exec::standard_envs().base_namespace) return true;
  // The search covers the frame alone, so an environment merely enclosed by a namespace does not
  // match.
  return r_api::Rf_findVarInFrame(environment, r_api::Rf_install(".__NAMESPACE__.")) != r_api::R_UnboundValue;
}

Expected<std::uint64_t> obj_size(SEXP object) {
  // The empty argument is a symbol, measured as a bare node; logical() below has no elements, so
  // its size is the vector header alone.
  auto node_size = evaluate_size("as.vector(utils::object.size(quote(expr = )))");
  if (!node_size) return node_size;
  auto vector_size_base = evaluate_size("as.vector(utils::object.size(logical()))");
  if (!vector_size_base) return vector_size_base;
  WalkState state{exec::standard_envs().global, *node_size, *vector_size_base, {}, {}};
  // Sized once, before the walk: environment_size holds a reference into this vector while it
  // recurses, which a later resize would break.
  state.names_by_depth.resize(kDepthLimit);
  WalkState* walk = &state;
  return exec::try_catch([object, walk] { return tree(object, *walk, 0); });
}

}  // namespace tarvick::vorrel::size
