/*
 * Starts one embedded R for the whole test process and offers helpers that evaluate R code in it.
 * The order of start-up matters: the library is opened and its functions are bound before R is
 * initialised, and the constants are copied once R has set them up. Routines and modules follow,
 * since they need a working R. The helpers build on eval_global, which turns an evaluation error
 * into a test failure and hands back an empty handle so that the caller can go on.
 */
#include "r_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "r_api/r_api.hpp"
#include "test_routines.hpp"
#include "vorrel/command.hpp"
#include "vorrel/exec.hpp"
#include "vorrel/lib.hpp"
#include "vorrel/parse.hpp"
#include "vorrel/routines.hpp"

namespace tarvick::vorrel::testing {
namespace {

void* library_handle = nullptr;

class RSession : public ::testing::Environment {
 public:
  void SetUp() override {
    // Death tests fork this process, which holds the running R.
    GTEST_FLAG_SET(death_test_style, "fast");
    ::unsetenv("TARVICK_BACKTRACE");
    auto home = command::setup_r_home();
    ASSERT_TRUE(home) << home.error().message();
    library::LibraryHandle library = lib::open_r_library(*home);
    library_handle = library.get();
    lib::load_r_api(library);

    // Keep R's own signal handlers out of the way of GoogleTest's.
    r_api::R_SignalHandlers() = 0;
    std::vector<std::string> arguments{"R", "--vanilla", "--quiet", "--no-echo"};
    // The pointers refer into the strings of arguments, which must not be changed or destroyed
    // while R reads them.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    r_api::Rf_initialize_R(static_cast<int>(argv.size()), argv.data());
    r_api::R_Interactive() = TRUE;
    r_api::setup_Rmainloop();
    lib::load_r_constants(library);

    add_test_routines();
    routines::register_routines();
    lib::initialize_modules();
    auto width = parse::eval_text("base::options(width = 200L)");
    ASSERT_TRUE(width) << width.error().text();
  }
};

// GoogleTest takes ownership of the environment. Registering it from a static initialiser makes it
// known before the tests run.
const auto* const kSession = ::testing::AddGlobalTestEnvironment(new RSession);

}  // namespace

void* r_library() { return library_handle; }

RValueHandle eval_global(std::string_view code) {
  auto value = parse::parse_eval(code, exec::standard_envs().global);
  if (!value) {
    ADD_FAILURE() << "evaluating " << code << ": " << value.error().text();
    return RValueHandle();
  }
  return std::move(*value);
}

std::string eval_string(std::string_view code) {
  auto text = object::to_string(eval_global(code));
  if (!text) {
    ADD_FAILURE() << code << ": " << text.error().text();
    return {};
  }
  return *text;
}

bool eval_bool(std::string_view code) {
  RValueHandle value = eval_global(code);
  // Checking type and length first keeps LOGICAL_ELT from reading a value of another kind or past
  // its end.
  if (r_api::TYPEOF(value.sexp()) != LGLSXP || r_api::Rf_xlength(value.sexp()) != 1) {
    ADD_FAILURE() << code << " did not give one logical";
    return false;
  }
  // NA is stored as another integer than 1 and therefore reads as false.
  return r_api::LOGICAL_ELT(value.sexp(), 0) == 1;
}

double eval_double(std::string_view code) {
  auto number = object::to_optional_f64(eval_global(code));
  if (!number || !*number) {
    ADD_FAILURE() << code << " did not give one number";
    return 0;
  }
  return **number;
}

}  // namespace tarvick::vorrel::testing
