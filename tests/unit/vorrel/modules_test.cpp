// The embedded R modules and the functions they define.

#include <gtest/gtest.h>

#include "r_session.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/modules.hpp"
#include "vorrel/parse.hpp"

namespace tarvick::vorrel {
namespace {

// Evaluates `code` in the vorrel environment and converts the one string.
std::string in_vorrel(std::string_view code) {
  auto value = parse::parse_eval(code, modules::vorrel_environment());
  if (!value) {
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded by hand. It also matters for cases that expect "": the empty result would match,
    // but the test still fails.
    ADD_FAILURE() << code << ": " << value.error().text();
    return {};
  }
  // The result has to be a single string, so cases with several elements or with other types put
  // it together in R first, using paste or deparse.
  auto text = object::to_string(std::move(*value));
  if (!text) {
    ADD_FAILURE() << code << ": " << text.error().text();
    return {};
  }
  return *text;
}

TEST(Modules, DefineAllTheirFunctionsInAnEnvironmentEnclosedByBase) {
  ASSERT_NE(modules::vorrel_environment(), nullptr);
  // With base as the enclosure, names that the modules do not define are looked up in base and not
  // in the global environment, so a user's variables cannot mask the functions used here.
  EXPECT_EQ(r_api::ENCLOS(modules::vorrel_environment()), r_api::R_BaseEnv);
  const char* functions[] = {
      "expr_deparse_collapse", "vorrel_format_vec", "format_oo",       "format_fallback",  "init_test_format",
      "vorrel_format_s4",      "format_fallback_s4", "try_catch_handler", "format_traceback", "prepend_prefix",
      "src_loc",               "path_trim_prefix",   "vec_paste0",      "log_trace",        "log_warning",
      "log_error",             "is_string",          "is_matrix",       "class_collapsed",  "vorrel_subset_vec"};
  for (const char* name : functions) {
    // With inherits = FALSE a function of the same name in base does not count. A missing name
    // gives NULL, for which is.function is false, so the answer is 'no' rather than an error.
    EXPECT_EQ(in_vorrel(std::string("if (is.function(get0('") + name + "', inherits = FALSE))) 'yes' else 'no'"),
              "yes")
        << name;
  }
}

TEST(Modules, FindAssetLooksNamesUpExactly) {
  // The name is taken literally: no directory is stripped and no separator converted, so "init.R"
  // is found but "modules/init.R" is not.
  EXPECT_TRUE(modules::find_asset("init.R"));
  EXPECT_FALSE(modules::find_asset("missing.R"));
  EXPECT_FALSE(modules::find_asset("modules/init.R"));
  EXPECT_FALSE(modules::find_asset("modules\\init.R"));
  auto missing = modules::source_asset("dir\\missing.R", modules::vorrel_environment());
  ASSERT_FALSE(missing);
  // The message repeats the name as it was given, backslash included.
  EXPECT_EQ(missing.error().text(), "can't open asset dir\\missing.R");
}

TEST(Modules, SourceTextReportsRErrors) {
  auto failed = modules::source_text("stop('while sourcing')", modules::vorrel_environment());
  ASSERT_FALSE(failed);
  // An R error in sourced code keeps its details as an evaluation failure and is not reduced to a
  // plain message.
  EXPECT_TRUE(failed.error().is<error::EvaluationFailed>());
}

struct RCase {
  const char* code;
  const char* expected;
};

TEST(ModuleFunctions, BehaveAsDocumented) {
  const RCase cases[] = {
      {"deparse(try_catch_handler(simpleError('m'))[[2]])", "NULL"},
      {"try_catch_handler(simpleError('m', call = quote(f(x))))[[2]]", "f(x)"},
      {"try_catch_handler(simpleError('m'))[[1]]", "m"},
      {"paste(format_traceback(list(quote(a()), quote(b()), quote(c())), newest_first = TRUE), collapse = '|')",
       "0. c()|1. b()|2. a()"},
      {"paste(format_traceback(list(quote(a()), quote(b()))), collapse = '|')", "1. a()|2. b()"},
      {"paste(format_traceback(lapply(1:11, function(i) call(paste0('f', i))), newest_first = TRUE)[c(1, 10, 11)], "
       "collapse = '|')",
       " 0. f11()| 9. f2()|10. f1()"},
      {"paste(prepend_prefix(c('a', 'b'), '1. '), collapse = '|')", "1. a|   b"},
      {"src_loc(structure(c(3L, 5L, 3L, 9L, 5L, 9L, 3L, 3L), srcfile = list2env(list(filename = "
       "'/one/two/three/four/five.R'))))",
       "three/four/five.R:3:5"},
      {"src_loc(structure(1:8, srcfile = list2env(list(filename = '<text>'))))", ""},
      {"src_loc(NULL)", ""},
      {"path_trim_prefix('a/b', 3)", "a/b"},
      {"deparse(vec_paste0('a', character()))", "character(0)"},
      {"vec_paste0('a', 'b', collapse = '')", "ab"},
      {"expr_deparse_collapse(quote(f(x,\n y)))", "f(x, y)"},
      {"class_collapsed(structure(1, class = c('a', 'b')))", "a/b"},
      {"deparse(c(is_string('x'), is_string(NA_character_), is_string(c('a', 'b'))))", "c(TRUE, FALSE, FALSE)"},
      {"deparse(c(is_matrix(matrix(1:4, 2)), is_matrix(data.frame(a = 1)), is_matrix(1:3)))", "c(TRUE, FALSE, FALSE)"},
      {"paste(vorrel_subset_vec(letters, 2:3), collapse = '')", "bc"},
      {"paste(vorrel_format_vec(c(1.5, 10)), collapse = '|')", " 1.5|10.0"},
      {"format_fallback_s4(structure(1, class = 'thing'))", "<S4 class 'thing'>"},
  };
  for (const auto& c : cases) EXPECT_EQ(in_vorrel(c.code), c.expected) << c.code;
}

TEST(ModuleFunctions, FormatFallsBackForUnconformingMethods) {
  const RCase cases[] = {
      // A method returning numbers, or too few elements, is replaced by the unclassed format.
      {"paste(vorrel_format_vec(init_test_format()$unconforming_type), collapse = '|')", "1|2"},
      {"paste(vorrel_format_vec(init_test_format()$unconforming_length), collapse = '|')", "1|2"},
      // The fallback itself keeps the dimensions.
      {"paste(dim(format_fallback(init_test_format()$unconforming_dims)), collapse = 'x')", "2x2"},
  };
  for (const auto& c : cases) EXPECT_EQ(in_vorrel(c.code), c.expected) << c.code;
}

TEST(ModuleFunctions, LogFunctionsRefuseNonStrings) {
  // The number makes log_error raise an R error, which tryCatch turns into the string 'refused',
  // so the evaluation itself succeeds.
  EXPECT_EQ(in_vorrel("tryCatch(log_error(1), error = function(e) 'refused')"), "refused");
  // A proper string is accepted and the function returns NULL; it is tested inside R because
  // in_vorrel can hand back only a string.
  EXPECT_EQ(in_vorrel("if (is.null(log_error('fine'))) 'ok' else 'no'"), "ok");
}

}  // namespace
}  // namespace tarvick::vorrel
