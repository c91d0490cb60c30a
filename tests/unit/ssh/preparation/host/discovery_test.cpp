/*
 * Checks how the host settles which Python and R a session uses. discovery_report turns the
 * RETICULATE_PYTHON setting and the path of Rscript into a report of selections, or refuses a path
 * that yields no R home. apply_selections goes the other way and writes selections into the
 * process environment, where reticulate_python_setting reads them back. The last test therefore
 * changes variables that the whole test process shares.
 */
#include "ssh/preparation/host/discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace tarvick::ssh::preparation::host {
namespace {

TEST(SshPreparationHostDiscovery, PythonIsManagedUnlessTheHostNamesAnInterpreter) {
  struct Case {
    std::optional<std::string> reticulate_python;
    bool managed;
  };
  // Unset, empty and exactly "managed" count as managed; the match is case-sensitive, so "Managed"
  // is taken as a named interpreter. The setting itself is reported unchanged either way.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, true}, {"", true}, {"managed", true}, {"/opt/venv/bin/python", false}, {"Managed", false}}) {
    auto report = discovery_report(c.reticulate_python, "/usr/lib/R/bin/Rscript");
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->managed, c.managed) << c.reticulate_python.value_or("(unset)");
    EXPECT_EQ(report->selections.python, c.reticulate_python);
    EXPECT_EQ(report->selections.r_home, "/usr/lib/R");
  }
}

TEST(SshPreparationHostDiscovery, TheRHomeIsTwoLevelsAboveRscript) {
  struct Case {
    std::string rscript;
    std::optional<std::string> r_home;  // none: refused
  };
  // Two path components are dropped whatever they are called, so "/bin/Rscript" gives "/", while
  // "/Rscript" and "bin/Rscript" run out of parents. An invalid byte matters only in the part that
  // is kept, where it becomes the UTF-8 replacement character.
  for (const auto& c : std::vector<Case>{{"/opt/R/4.4.1/lib/R/bin/Rscript", "/opt/R/4.4.1/lib/R"},
                                         {"/bin/Rscript", "/"},
                                         {"/R/bin/\xff/Rscript", "/R/bin"},
                                         {"/r\xff/bin/Rscript", "/r\xef\xbf\xbd"},
                                         {"/Rscript", std::nullopt},
                                         {"bin/Rscript", std::nullopt},
                                         {"Rscript", std::nullopt}}) {
    auto report = discovery_report(std::nullopt, c.rscript);
    if (c.r_home) {
      ASSERT_TRUE(report.has_value()) << c.rscript << ": " << report.error().message();
      EXPECT_EQ(report->selections.r_home, c.r_home) << c.rscript;
    } else {
      ASSERT_FALSE(report.has_value()) << c.rscript;
      EXPECT_EQ(report.error().message(), "remote Rscript has no R home");
    }
  }
}

TEST(SshPreparationHostDiscovery, SelectionsWithNulAreRefusedBeforeAnythingIsSet) {
  setenv("R_HOME", "/before", 1);
  unsetenv("RETICULATE_PYTHON");
  struct Case {
    Selections selections;
    std::string error;
  };
  // The explicit lengths keep the NUL inside the strings. In the second case R_HOME is valid, so
  // its staying "/before" shows that both selections are checked before either is set.
  for (const auto& c : std::vector<Case>{
           {{std::string("/usr/lib/R\0x", 12), std::nullopt}, "remote R_HOME selection must not contain NUL"},
           {{"/usr/lib/R", std::string("py\0", 3)}, "remote RETICULATE_PYTHON selection must not contain NUL"}}) {
    EXPECT_EQ(apply_selections(c.selections), Result<void>(fail(c.error)));
    EXPECT_STREQ(std::getenv("R_HOME"), "/before");
    EXPECT_EQ(std::getenv("RETICULATE_PYTHON"), nullptr);
  }
  ASSERT_EQ(apply_selections(Selections{std::nullopt, "/usr/bin/python3"}), Result<void>());
  EXPECT_STREQ(std::getenv("R_HOME"), "/before") << "an absent selection leaves the variable alone";
  EXPECT_STREQ(std::getenv("RETICULATE_PYTHON"), "/usr/bin/python3");
  EXPECT_EQ(reticulate_python_setting(), "/usr/bin/python3");
  unsetenv("RETICULATE_PYTHON");
  EXPECT_EQ(reticulate_python_setting(), std::nullopt);
}

}  // namespace
}  // namespace tarvick::ssh::preparation::host
