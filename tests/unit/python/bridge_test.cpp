// The "Python" bridge's R code without a Python: the template builds one
// environment, unsupported reticulate releases are named, the installer
// skips replacements whose targets are absent and keeps locked bindings
// locked, the requirement JSON, and preparation without a managed
// interpreter.

#include <gtest/gtest.h>

#include <string>

#include "python/bridge.hpp"
#include "r_api/r_api.hpp"
#include "vorrel/object.hpp"
#include "vorrel/parse.hpp"

namespace tarvick::python {
namespace {

class PythonBridgeTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, and the tests then share one bridge environment.
  // A test that changed that environment would affect the ones after it, which is why the tests
  // below work on stubs of their own.
  static void SetUpTestSuite() {
    auto created = initialize_bridge();
    ASSERT_TRUE(created) << created.error().message();
    // Held through a pointer because the bridge can be created only at run time, after static
    // initialisation. It stays null if creation failed.
    bridge_ = new PythonBridge(*created);
    // The bridge environment, reachable by name for the R code of the tests.
    r_api::Rf_defineVar(r_api::Rf_install("python_bridge"), bridge_->bridge.environment, r_api::R_GlobalEnv);
  }

  /// Evaluates R text, with the bridge environment as `python_bridge`, to
  /// one string.
  static std::string eval(const std::string& code) {
    // The code runs inside `base::local`, so its assignments do not stay behind in the global
    // environment for the next test. The last expression is the result and must be convertible to
    // a string. Names are qualified with `base::` so that a definition elsewhere cannot mask them.
    auto value = vorrel::parse::eval_text(
        "base::local({\npython_bridge <- base::get('python_bridge', envir = base::globalenv())\n" + code + "\n})");
    // Expectations are used instead of fatal assertions, since those cannot leave a function that
    // returns a value. On failure the caller gets a default string and its own comparison goes on.
    EXPECT_TRUE(value) << code << ": " << (value ? "" : value.error().text());
    if (!value) return {};
    auto text = vorrel::object::to_string(std::move(*value));
    EXPECT_TRUE(text) << code;
    return text ? *text : std::string();
  }

  static PythonBridge* bridge_;
};

PythonBridge* PythonBridgeTest::bridge_ = nullptr;

constexpr const char* kStub = R"(
  stub <- new.env()
  stub$py_reqs_get <- function() list(packages = "numpy", history = list())
  stub$py_reqs_python_version <- function() NULL
  stub$py_reqs_activate <- function(manifest) NULL
  stub$uv_get_or_create_env <- function(...) NULL
  stub$resolve_python_version <- function(...) NULL
  stub$is_python_initialized <- function() FALSE
  stub$.globals <- new.env()
)";

TEST_F(PythonBridgeTest, UnsupportedReticulateIsNamedWithItsVersion) {
  struct Case {
    // R code run after the stub is built. It takes away one function, the `.globals` environment,
    // or the `history` part of what `py_reqs_get` returns. The last change keeps the function in
    // place, so checking for names alone would not notice it.
    const char* change;
    const char* expected;
  };
  const Case cases[] = {
      {"", "supported"},
      {"rm('py_reqs_python_version', envir = stub)", "unsupported reticulate version 1.40.0"},
      {"rm('.globals', envir = stub)", "unsupported reticulate version 1.40.0"},
      {"stub$py_reqs_get <- function() list(packages = 'numpy')", "unsupported reticulate version 1.40.0"},
  };
  for (const Case& c : cases) {
    // The check returns NULL for a supported release. `eval` needs a string, so NULL is turned
    // into the word 'supported'.
    EXPECT_EQ(eval(std::string("local({") + kStub + c.change +
                   "\n message <- python_bridge$unsupported_reticulate_message(stub, '1.40.0')\n"
                   " if (is.null(message)) 'supported' else message })"),
              c.expected)
        << c.change;
  }
}

TEST_F(PythonBridgeTest, InstallerSkipsAbsentTargetsAndRelocksBindings) {
  // The four words answer in order. The absent `install_interrupt_handlers` was not created
  // (FALSE). `py_initialize`, locked beforehand, is locked again (TRUE). `py_inject_hooks`, which
  // was not locked, has stayed that way (FALSE). The body of `py_initialize` is no longer the
  // original (FALSE), which proves that the installer did replace it in spite of the lock.
  EXPECT_EQ(eval(R"(local({
    stub <- new.env()
    stub$py_initialize <- function(python, libpython, pythonhome, ...) "original"
    stub$py_inject_hooks <- function() NULL
    lockBinding("py_initialize", stub)
    python_bridge$install_reticulate_hooks(stub)
    paste(exists("install_interrupt_handlers", envir = stub, inherits = FALSE),
          bindingIsLocked("py_initialize", stub), bindingIsLocked("py_inject_hooks", stub),
          identical(body(stub$py_initialize), quote("original")))
  }))"),
            "FALSE TRUE FALSE FALSE");
}

TEST_F(PythonBridgeTest, RequirementJson) {
  // The packages 'b', 'a', 'b' come out as "a","b", sorted and without the duplicate. A NULL
  // version becomes an empty array, whereas a NULL date becomes null. A single package or version
  // is still written as an array, not as a bare string.
  EXPECT_EQ(eval("python_bridge$request_json(python_bridge$manifest(c('b', 'a', 'b'), NULL, NULL), "
                 "python_bridge$manifest('a', '>=3.10', '2025-01-01'), list(module = 'PIL', distribution = 'pillow'))"),
            R"({"requirements":{"packages":["a","b"],"python_version":[],"exclude_newer":null},)"
            R"("retained_requirements":{"packages":["a"],"python_version":[">=3.10"],"exclude_newer":"2025-01-01"},)"
            R"("import_resolution":{"module":"PIL","distribution":"pillow"}})");
  // The same rule holds for constraints: NULL gives an empty array and one string gives an array
  // of one.
  EXPECT_EQ(eval("python_bridge$version_request_json(NULL)"), R"({"constraints":[]})");
  EXPECT_EQ(eval("python_bridge$version_request_json('>=3.11')"), R"({"constraints":[">=3.11"]})");
}

// Serves both as an expected result and, further down, as the input to which the interpreter's
// sentence is appended. It is pasted there into a single-quoted R string, so it must not contain
// an apostrophe.
constexpr const char* kAmbientReason =
    "Tarvick dynamic environment resolution is unavailable. Install the distribution into the ambient Python "
    "environment, or install `ir` or `uv` and restart Tarvick.";
// Pasted into R text in the same way as the reason above, with the same limit on apostrophes.
constexpr const char* kSelectedReason =
    "Tarvick is using a user-selected Python environment. Automatic managed package resolution is disabled, and "
    "`requirements.python` is also disabled for this interpreter selection. Install the distribution into the "
    "selected environment or restart Tarvick with managed Python enabled.";

TEST_F(PythonBridgeTest, OnlyAnInterpreterNamedByReticulatePythonIsSelected) {
  struct Case {
    const char* setting;
    const char* expected;
  };
  // The comparison with 'managed' is case-sensitive. 'Managed' is therefore returned unchanged, as
  // if it were the name of an interpreter.
  const Case cases[] = {
      {"''", "none"},
      {"'managed'", "none"},
      {"'Managed'", "Managed"},
      {"'/opt/py/bin/python3'", "/opt/py/bin/python3"},
  };
  for (const Case& c : cases) {
    // `selected_python` returns NULL when nothing is selected, which is mapped to 'none' to give
    // `eval` a string.
    EXPECT_EQ(eval(std::string("local({ selected <- python_bridge$selected_python(") + c.setting +
                   ")\n if (is.null(selected)) 'none' else selected })"),
              c.expected)
        << c.setting;
  }
}

TEST_F(PythonBridgeTest, AMissingModuleIsExplainedByWhatSelectedThePython) {
  struct Case {
    const char* compute;
    // Changing this value alone does not change the expected reason in the cases below.
    bool dynamic;
    bool turned_off;       // whoever started the server turned resolution off
    // Pasted into the call as it stands, so a path has to bring its own R quotes, while `compute`
    // is quoted where the call is built.
    const char* selected;  // R text: NULL or the selected path
    std::string expected;
  };
  const std::string docker_reason =
      "Tarvick dynamic environment resolution is unavailable for Docker targets. Install the distribution in the "
      "image and start a new server session.";
  const std::string sandbox_reason =
      "Tarvick dynamic environment resolution is unavailable for Docker Sandbox targets. Install the distribution "
      "in the image and start a new server session.";
  const std::string turned_off_reason =
      "Tarvick dynamic environment resolution is turned off (TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION is not 1), so "
      "nothing is installed on demand. Install the distribution into the interpreter the cells use.";
  // The cases fix an order of precedence. A Docker target decides first, even with resolution
  // turned off or an interpreter selected. Next comes resolution being turned off, then a selected
  // interpreter, and the ambient reason is what remains.
  const Case cases[] = {
      // Nothing selected: the ambient Python, whether or not the host said
      // it could resolve (an SSH host without a resolver says it can).
      {"", false, false, "NULL", kAmbientReason},
      {"", true, false, "NULL", kAmbientReason},
      // A selected interpreter is the user's, with or without a resolver.
      {"", false, false, "'/opt/py/bin/python3'", kSelectedReason},
      {"", true, false, "'/opt/py/bin/python3'", kSelectedReason},
      // Turned off, no resolver would help, whatever selected the Python.
      {"", false, true, "NULL", turned_off_reason},
      {"", false, true, "'/opt/py/bin/python3'", turned_off_reason},
      // An image holds what its cells use, however resolution was set.
      {"docker", false, false, "NULL", docker_reason},
      {"docker", false, false, "'/opt/py/bin/python3'", docker_reason},
      {"docker", false, true, "NULL", docker_reason},
      {"docker_sandbox", false, false, "NULL", sandbox_reason},
  };
  for (const Case& c : cases) {
    // Builds a call such as `unavailable_reason('docker', FALSE, TRUE, NULL)`. The booleans are
    // spelled out because R expects TRUE and FALSE.
    EXPECT_EQ(eval(std::string("python_bridge$unavailable_reason('") + c.compute + "', " +
                   (c.dynamic ? "TRUE" : "FALSE") + ", " + (c.turned_off ? "TRUE" : "FALSE") + ", " + c.selected + ")"),
              c.expected)
        << c.compute << " " << c.dynamic << " " << c.turned_off << " " << c.selected;
  }
}

TEST_F(PythonBridgeTest, TheReasonNamesTheInterpreterAndHowToChooseAnother) {
  struct Case {
    const char* reason;
    const char* selected;
    std::string expected;
  };
  // The reason is kept word for word and one sentence is added. Both cases name the same
  // interpreter path, so the difference in that sentence comes from `selected` alone: a selected
  // path adds that `RETICULATE_PYTHON` selects it.
  const Case cases[] = {
      {kAmbientReason, "NULL",
       std::string(kAmbientReason) +
           " Python cells use the interpreter `/tmp/venv/bin/python3`; to use another, set `RETICULATE_PYTHON` to "
           "its path and restart Tarvick."},
      {kSelectedReason, "'/tmp/venv/bin/python3'",
       std::string(kSelectedReason) +
           " Python cells use the interpreter `/tmp/venv/bin/python3` that `RETICULATE_PYTHON` selects; to use "
           "another, set `RETICULATE_PYTHON` to its path and restart Tarvick."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(std::string("python_bridge$unavailable_message('") + c.reason + "', '/tmp/venv/bin/python3', " +
                   c.selected + ")"),
              c.expected)
        << c.selected;
  }
}

TEST_F(PythonBridgeTest, APythonThatCannotStartGetsOnlyTheAdviceThatApplies) {
  struct Case {
    bool reticulate;
    const char* selected;
    const char* expected;
  };
  // Without reticulate the advice is the same whether or not an interpreter is selected, since the
  // package has to be installed first. Only with reticulate present does the selection matter, and
  // the advice then either asks for `RETICULATE_PYTHON` to be set or names the path it already
  // holds.
  const Case cases[] = {
      {false, "NULL", "Python could not be started: install the R package reticulate, then run the cell again"},
      {false, "'/opt/py/bin/python3'",
       "Python could not be started: install the R package reticulate, then run the cell again"},
      {true, "NULL",
       "Python could not be started: set `RETICULATE_PYTHON` to a Python 3.10 or later interpreter, then run the "
       "cell again"},
      {true, "'/opt/py/bin/python3'",
       "Python could not be started: `RETICULATE_PYTHON` selects `/opt/py/bin/python3`; point it at a Python 3.10 "
       "or later interpreter, then run the cell again"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(std::string("python_bridge$start_failure_advice(") + (c.reticulate ? "TRUE" : "FALSE") + ", " +
                   c.selected + ")"),
              c.expected)
        << c.reticulate << " " << c.selected;
  }
}

TEST_F(PythonBridgeTest, PreparationNeedsAManagedInterpreter) {
  // No managed interpreter has been set up in this process, so the request fails inside the
  // bridge's R code and comes back as an error value.
  auto outcome = prepare_python(*bridge_, {"numpy"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Python bridge failed during R evaluation");
  // The failure must leave R as it was: no interrupt is pending that would break off a later
  // evaluation, and the next line shows that R code still runs.
  EXPECT_EQ(r_api::R_interrupts_pending(), 0);
  EXPECT_EQ(eval("'usable'"), "usable");
}

}  // namespace
}  // namespace tarvick::python
