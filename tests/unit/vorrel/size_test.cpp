// The library's own `.Call` routines: object size, address, name validity, log.

#include <gtest/gtest.h>

#include "r_session.hpp"
#include "vorrel/log.hpp"
#include "vorrel/size.hpp"
#include "vorrel/syntax.hpp"

namespace tarvick::vorrel {
namespace {

using testing::eval_bool;
using testing::eval_double;
using testing::eval_global;
using testing::eval_string;

struct SizeCase {
  const char* code;
  double expected;
};

TEST(ObjSize, CountsLikeRWithSharingOnce) {
  // The size of an empty vector is measured and not written down, and as.vector strips the class
  // that object.size puts on its result.
  const double vector_base = eval_double("as.vector(utils::object.size(logical()))");
  // Data sizes are rounded up to R's allocation classes: three doubles take 24 bytes but count as
  // 32, and with a header of 48 bytes that gives 80. Nine doubles take 72 and count as 128, while
  // 17 count as exactly 136. The global, base, empty and namespace environments count as zero, so
  // an object is not charged for the session around it.
  const SizeCase cases[] = {
      {".Call('ps_obj_size', NULL)", 0},
      {".Call('ps_obj_size', c(1, 2, 3))", 80},
      {".Call('ps_obj_size', double())", vector_base},
      {".Call('ps_obj_size', logical())", vector_base},
      {".Call('ps_obj_size', 0.5)", vector_base + 8},
      {".Call('ps_obj_size', as.double(1:17) + 0)", vector_base + 136},
      {".Call('ps_obj_size', as.double(1:9) + 0)", vector_base + 128},
      {".Call('ps_obj_size', as.double(1:16) + 0)", vector_base + 128},
      {".Call('ps_obj_size', globalenv())", 0},
      {".Call('ps_obj_size', baseenv())", 0},
      {".Call('ps_obj_size', emptyenv())", 0},
      {".Call('ps_obj_size', asNamespace('stats'))", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_double(c.code), c.expected) << c.code;
}

TEST(ObjSize, SharedObjectsCountOnce) {
  // The vector is bound to a name so that both list elements below refer to the same object; two
  // calls of runif would give separate ones.
  eval_global("vorrel_test_x <- runif(100)");
  // The second element adds one pointer, not a second copy.
  EXPECT_EQ(eval_double(".Call('ps_obj_size', list(vorrel_test_x, vorrel_test_x))"),
            eval_double(".Call('ps_obj_size', list(vorrel_test_x))") + 8);
  EXPECT_EQ(eval_double(".Call('ps_obj_size', c('abc', 'abc', 'abc'))") -
                eval_double(".Call('ps_obj_size', c('abc'))"),
            24);  // the vector grows from 8 to 32 bytes; the string counts once
  EXPECT_TRUE(eval_bool(".Call('ps_obj_size', list(vorrel_test_x, vorrel_test_x)) < "
                        "2 * .Call('ps_obj_size', vorrel_test_x)"));
}

// Taking the difference of two sizes cancels the cost of the environment itself and leaves that of
// the added binding.
TEST(ObjSize, EnvironmentsCountTheirBindingsThenTheirParent) {
  eval_global("vorrel_test_env <- new.env(parent = globalenv()); assign('a', 1, vorrel_test_env)");
  const double one = eval_double(".Call('ps_obj_size', vorrel_test_env)");
  eval_global("assign('b', 2, vorrel_test_env)");
  const double two = eval_double(".Call('ps_obj_size', vorrel_test_env)");
  // The expression yields R's empty symbol, whose size is that of a single node, the same as the
  // cell that holds a binding.
  const double node = eval_double("as.vector(utils::object.size(quote(expr = )))");
  EXPECT_EQ(two - one, node + eval_double(".Call('ps_obj_size', 2)"));
  // An enclosing environment other than the global one is counted too.
  eval_global("vorrel_test_child <- new.env(parent = vorrel_test_env)");
  EXPECT_GT(eval_double(".Call('ps_obj_size', vorrel_test_child)"), two);
}

TEST(ObjSize, AnImproperPairlistCountsItsTail) {
  RValueHandle cell = eval_global("pairlist(1)");
  // The handle keeps the number alive after it is unlinked from the cell again.
  RValueHandle tail = object::protect(r_api::Rf_ScalarReal(5));
  r_api::SETCDR(cell.sexp(), tail.sexp());
  auto improper = size::obj_size(cell.sexp());
  // The list is mended before any assertion can leave the test, so R does not meet a pairlist that
  // ends in a number.
  r_api::SETCDR(cell.sexp(), r_api::R_NilValue);
  auto proper = size::obj_size(cell.sexp());
  ASSERT_TRUE(improper && proper);
  // The proper list ends in nil, which adds nothing, so the difference is the size of the tail
  // alone.
  EXPECT_EQ(*improper - *proper, eval_double(".Call('ps_obj_size', 5)"));
}

TEST(ObjSize, DeepNestingStopsCountingAtTheDepthLimit) {
  eval_global("vorrel_test_nest <- function(n) { x <- list(); for (i in seq_len(n)) x <- list(x); x }");
  // The callback writes to this local by reference, so the destination has to be removed before
  // the test returns.
  std::vector<std::string> warnings;
  log::set_destination(
      [&](log::Level level, std::string_view target, std::string_view message) {
        if (level == log::Level::Warning && target == "vorrel::size") warnings.emplace_back(message);
      },
      log::Level::Warning);
  (void)eval_double(".Call('ps_obj_size', vorrel_test_nest(501))");
  log::set_destination(nullptr, log::Level::Off);
  // Passing the limit gives one warning for the whole count, and the routine still returns a
  // number.
  EXPECT_EQ(warnings, std::vector<std::string>{"obj_size_tree: depth limit (500) exceeded, undercounting"});

  // Lists at depths 0 to 499 count, each holding one pointer; deeper ones do not.
  const double vector_base = eval_double("as.vector(utils::object.size(logical()))");
  // Wrapping 600 times makes 601 lists, of which the outer 500 count. Each of those holds one
  // pointer, 8 bytes on top of the empty vector's size.
  EXPECT_EQ(eval_double(".Call('ps_obj_size', vorrel_test_nest(600))"), 500 * (vector_base + 8));
  // Below the limit the innermost list counts as well. It is empty, which accounts for the last
  // vector_base without a pointer.
  EXPECT_EQ(eval_double(".Call('ps_obj_size', vorrel_test_nest(3))"), 3 * (vector_base + 8) + vector_base);
}

TEST(ObjSize, FollowsClosuresAndAltrepData) {
  // A closure counts its formals, body and (non-global) environment.
  eval_global("vorrel_test_make <- function() { big <- runif(1000); function(x) x + 1 }");
  // The closure's environment still holds big, whose 1000 doubles alone take 8000 bytes, although
  // the function does not use it.
  EXPECT_GT(eval_double(".Call('ps_obj_size', vorrel_test_make())"), 8000);
  // This function is created in the global environment, which counts as zero, so its formals and
  // body remain.
  EXPECT_LT(eval_double(".Call('ps_obj_size', function(x) x + 1)"), 8000);
  // A compact sequence is an ALTREP object: its own header plus its data.
  EXPECT_GT(eval_double(".Call('ps_obj_size', 1:1e6)"), 0);
  // Written out, a million integers would take 4000000 bytes; staying below shows that measuring
  // does not expand the sequence.
  EXPECT_LT(eval_double(".Call('ps_obj_size', 1:1e6)"), 4000000);
}

TEST(VectorSize, UsesRsSizeClasses) {
  // Small data falls into classes of 8, 16, 32, 48, 64 and 128 bytes. Five doubles need 40 bytes
  // and get 48, seven need 56 and get 64. Beyond 128 bytes the size is rounded to a multiple of 8,
  // so 17 doubles take 136.
  const std::pair<double, std::uint64_t> doubles[] = {{0, 0},   {1, 8},   {2, 16},  {3, 32},  {5, 48},
                                                      {7, 64},  {9, 128}, {16, 128}, {17, 136}};
  for (auto [n, bytes] : doubles) EXPECT_EQ(size::vector_size(n, 8), bytes) << n;
  EXPECT_EQ(size::vector_size(3, 4), 16u);
  EXPECT_EQ(size::vector_size(1, 16), 16u);
  // Converting a double outside the target's range to an integer is undefined in C++, so negative
  // sizes are clamped to zero and huge ones to the largest value.
  EXPECT_EQ(size::saturating_size(-1), 0u);
  EXPECT_EQ(size::saturating_size(1e300), UINT64_MAX);
}

TEST(ObjAddress, IsStableLowercaseHex) {
  eval_global("vorrel_test_obj <- list(1)");
  const std::string address = eval_string(".Call('ps_obj_address', vorrel_test_obj)");
  EXPECT_EQ(address.rfind("0x", 0), 0u);
  // The search starts at index 2, behind the 0x prefix, and finds nothing when the remaining
  // characters are lowercase hex digits.
  EXPECT_EQ(address.find_first_not_of("0123456789abcdef", 2), std::string::npos) << address;
  // The address is not padded with zeros to a fixed width.
  EXPECT_NE(address[2], '0');
  // The object stays bound to a name and R does not move objects, so a second call must give the
  // same text.
  EXPECT_EQ(eval_string(".Call('ps_obj_address', vorrel_test_obj)"), address);
}

TEST(ValidSymbol, FollowsRsNameRules) {
  // A dot may start a name unless a digit follows, so "." and ".a" pass and ".1" does not.
  // Reserved words such as "if" and "NA_real_" are refused although their characters are allowed,
  // and the accented text shows that letters outside ASCII count as letters.
  const std::pair<const char*, bool> cases[] = {
      {"a", true},     {"a.b", true},   {".a", true},   {".", true},      {"\xC3\xA9t\xC3\xA9", true},
      {"a_1", true},   {"if", false},   {"NULL", false}, {"_a", false},   {"1a", false},
      {".1", false},   {"a b", false},  {"", false},     {"TRUE", false}, {"NA_real_", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(syntax::is_valid_symbol(text), valid) << text;
  EXPECT_FALSE(eval_bool(".Call('vorrel_is_valid_symbol', 'if')"));
  EXPECT_TRUE(eval_bool(".Call('vorrel_is_valid_symbol', '.a')"));
  EXPECT_FALSE(eval_bool(".Call('vorrel_is_valid_symbol', 'a b')"));
  // Through .Call, an argument that cannot be read as a string raises an R error with the
  // conversion's message and does not answer FALSE.
  EXPECT_EQ(eval_string("tryCatch(.Call('vorrel_is_valid_symbol', 1), error = conditionMessage)"),
            "Unexpected vector type (expected char | character | symbol; got double)");
  EXPECT_EQ(eval_string("tryCatch(.Call('vorrel_is_valid_symbol', NA_character_), error = conditionMessage)"),
            "Missing value");
}

// With the level at Warning, the error and the warning reach the callback and the trace is
// filtered out.
TEST(LogRoutines, WriteRecordsOnlyWhenALevelAllowsThem) {
  std::vector<std::string> records;
  log::set_destination(
      [&](log::Level, std::string_view target, std::string_view message) {
        records.push_back(std::string(target) + ": " + std::string(message));
      },
      log::Level::Warning);
  eval_global(".Call('vorrel_log_error', 'an error'); .Call('vorrel_log_warning', 'a warning'); "
              ".Call('vorrel_log_trace', 'a trace')");
  // Removing the destination also ends the callback's use of the local vector. The error logged
  // next must leave the two earlier records as they are.
  log::set_destination(nullptr, log::Level::Off);
  eval_global(".Call('vorrel_log_error', 'not recorded')");
  EXPECT_EQ(records, (std::vector<std::string>{"vorrel::utils: an error", "vorrel::utils: a warning"}));
}

}  // namespace
}  // namespace tarvick::vorrel
