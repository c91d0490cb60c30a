// Building the sandbox settings from a policy, writable roots and the
// workspace, and making writable roots absolute.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "sandbox/settings.hpp"

namespace tarvick::sandbox::launch {
namespace {

// Runs each policy in the table through build_sandbox_settings with its writable roots and the
// workspace /w, then compares the printed JSON, or the error message, with the row's text. Whole
// strings are compared, so the rows pin the order of keys and entries as well as their values.
// Separate tests call absolute_writable_root directly for separators, dots, an empty path and a
// relative workspace.
struct Case {
  const char* name;
  const char* policy;  // JSON object
  // Order matters: the write entries are expected in this order, after the entries that the policy
  // gives or the build adds.
  std::vector<std::string> roots;
  const char* expected;  // compact JSON, or the refusal
  // Selects what expected is held against: the error message when true, the printed settings when
  // false.
  bool error = false;
};

json::Object object_of(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return std::move(value->as_object());
}

class BuildSettings : public ::testing::TestWithParam<Case> {};

TEST_P(BuildSettings, CompletesThePolicy) {
  const Case& c = GetParam();
  auto built = build_sandbox_settings(object_of(c.policy), c.roots, "/w");
  if (c.error) {
    // Must stop the test on failure, because the next line reads the error.
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().message(), c.expected);
    return;
  }
  // The error after << is read only when the assertion fails, so a successful build never reaches
  // it.
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // Key order counts here. With {"proxy":null,"a":1,"b":2}, filesystem and network are appended
  // first; removing proxy then moves the last key, network, into its slot, giving network, a, b,
  // filesystem.
  EXPECT_EQ(json::to_string(json::Value(*built)), c.expected) << c.name;
}

// Expected as the first entry when the policy extends nothing and its filesystem is restricted, by
// default or by name.
#define ROOT_READ R"({"path":{"type":"special","value":{"kind":"root"}},"access":"read"})"
// Takes the place of ROOT_READ in the rows that extend ":workspace", again ahead of the write
// entries.
#define CLAUDE_READ R"({"path":{"type":"special","value":{"kind":"project_roots","subpath":".claude"}},"access":"read"})"
// The argument must be a string literal, since the pieces join by literal concatenation:
// WRITE("/r") gives {"path":{"type":"path","path":"/r"},"access":"write"}. Nothing is escaped, so
// a quote or backslash in the path would have to be written as JSON already.
#define WRITE(p) R"({"path":{"type":"path","path":")" p R"("},"access":"write"})"

// The rows show which defaults depend on extends: with it, the workspace is set, replacing an old
// one, and no network is added; without it, network becomes "restricted" unless already given.
// Values of an unexpected type stay as they are, even when that means a root adds no entry, as
// with "entries":5 and the root /r.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildSettings,
    ::testing::Values(
        Case{"empty policy", "{}", {},
             R"({"filesystem":{"kind":"restricted","entries":[)" ROOT_READ R"(]},"network":"restricted"})"},
        Case{"workspace preset", R"({"extends":":workspace"})", {"out"},
             R"({"extends":":workspace","workspace":"/w","workspace_options":{"exclude_tmpdir_env_var":true,)"
             R"("exclude_slash_tmp":true},"filesystem":{"kind":"restricted","entries":[)" CLAUDE_READ ","
             WRITE("/w/out") "]}}"},
        Case{"preset keeps an explicit exclusion",
             R"({"extends":":workspace","workspace_options":{"exclude_slash_tmp":false}})", {},
             R"({"extends":":workspace","workspace_options":{"exclude_slash_tmp":false,"exclude_tmpdir_env_var":true},)"
             R"("workspace":"/w","filesystem":{"kind":"restricted","entries":[)" CLAUDE_READ "]}}"},
        Case{"preset leaves workspace_options of another type", R"({"extends":":workspace","workspace_options":1})",
             {},
             R"({"extends":":workspace","workspace_options":1,"workspace":"/w","filesystem":{"kind":"restricted",)"
             R"("entries":[)" CLAUDE_READ "]}}"},
        Case{"other extends", R"({"extends":"base","workspace":"/old"})", {},
             R"({"extends":"base","workspace":"/w"})"},
        Case{"other extends with a root", R"({"extends":"base"})", {"out"},
             R"({"extends":"base","workspace":"/w","filesystem":{"kind":"restricted","entries":[)" WRITE("/w/out") "]}}"},
        Case{"paths made absolute lexically",
             R"({"filesystem":{"entries":[{"path":{"type":"path","path":"data"},"access":"read"}]}})",
             {"../shared", "/abs//x/./y"},
             R"({"filesystem":{"entries":[)" ROOT_READ R"(,{"path":{"type":"path","path":"/w/data"},"access":"read"},)"
             WRITE("/w/../shared") "," WRITE("/abs/x/y") R"(],"kind":"restricted"},"network":"restricted"})"},
        Case{"restricted given as an object", R"({"filesystem":{"kind":{"restricted":null}}})", {},
             R"({"filesystem":{"kind":{"restricted":null},"entries":[)" ROOT_READ R"(]},"network":"restricted"})"},
        Case{"another kind gets only the roots", R"({"filesystem":{"kind":"open"}})", {"/r"},
             R"({"filesystem":{"kind":"open","entries":[)" WRITE("/r") R"(]},"network":"restricted"})"},
        Case{"another kind without roots", R"({"filesystem":{"kind":{"restricted":1}}})", {},
             R"({"filesystem":{"kind":{"restricted":1}},"network":"restricted"})"},
        Case{"entries of another type are left alone", R"({"filesystem":{"entries":5}})", {"/r"},
             R"({"filesystem":{"entries":5,"kind":"restricted"},"network":"restricted"})"},
        Case{"filesystem of another type is left alone", R"({"filesystem":[]})", {"/r"},
             R"({"filesystem":[],"network":"restricted"})"},
        Case{"a network value stays", R"({"network":"enabled"})", {},
             R"({"network":"enabled","filesystem":{"kind":"restricted","entries":[)" ROOT_READ "]}}"},
        Case{"a null proxy goes, the last key taking its place", R"({"proxy":null,"a":1,"b":2})", {},
             R"({"network":"restricted","a":1,"b":2,"filesystem":{"kind":"restricted","entries":[)" ROOT_READ "]}}"},
        Case{"another proxy stays", R"({"proxy":"http://p"})", {},
             R"({"proxy":"http://p","filesystem":{"kind":"restricted","entries":[)" ROOT_READ
             R"(]},"network":"restricted"})"},
        Case{"isolated environment gets the marker", R"({"inherit_environment":false})", {},
             R"({"inherit_environment":false,"filesystem":{"kind":"restricted","entries":[)" ROOT_READ
             R"(]},"network":"restricted","environment":{"TARVICK_SANDBOX":"1"}})"},
        Case{"inherited environment loses the marker",
             R"({"environment":{"TARVICK_SANDBOX":"x","A":"1","B":"2"}})", {},
             R"({"environment":{"B":"2","A":"1"},"filesystem":{"kind":"restricted","entries":[)" ROOT_READ
             R"(]},"network":"restricted"})"},
        Case{"a marker of another type stays", R"({"inherit_environment":false,"environment":{"TARVICK_SANDBOX":1}})",
             {},
             R"({"inherit_environment":false,"environment":{"TARVICK_SANDBOX":1},"filesystem":{"kind":"restricted",)"
             R"("entries":[)" ROOT_READ R"(]},"network":"restricted"})"},
        Case{"an invalid root", "{}", {"a\xff"}, "writable root 'a\xEF\xBF\xBD' is not valid UTF-8", true}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "empty
      // policy" becomes empty_policy. Two names that differ only in punctuation would collide.
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast is needed because isalnum is undefined for negative values other than EOF,
        // which a signed char can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A plain TEST can share this name because the table's suite is registered as Table/BuildSettings.
TEST(BuildSettings, AnEmptyRootIsTheWorkspace) {
  // Joined onto the workspace, an empty root names the workspace itself
  // (with the separator the join leaves).
  auto built = build_sandbox_settings({}, {""}, "/w");
  ASSERT_TRUE(built.has_value());
  EXPECT_NE(json::to_string(json::Value(*built)).find(WRITE("/w/")), std::string::npos);
}

TEST(AbsoluteWritableRoot, MakesPathsAbsoluteWithoutResolvingThem) {
  struct Row {
    const char* path;
    const char* workspace;
    const char* expected;
  };
  // A trailing slash survives ("out/" gives /w/out/), but "." on "/w/" gives /w. Exactly two
  // leading slashes are kept, as POSIX lets them have a meaning of their own, while three collapse
  // to one.
  for (const Row& row : {Row{"data", "/w", "/w/data"}, Row{"/abs//x/./y", "/w", "/abs/x/y"},
                         Row{"../s", "/w", "/w/../s"}, Row{"out/", "/w", "/w/out/"}, Row{".", "/w/", "/w"},
                         Row{"//net/x", "/w", "//net/x"}, Row{"///x", "/w", "/x"}, Row{"/", "/w", "/"}}) {
    auto absolute = absolute_writable_root(row.path, row.workspace);
    ASSERT_TRUE(absolute.has_value()) << row.path;
    EXPECT_EQ(*absolute, row.expected) << row.path;
  }
}

// The workspace is empty too, so joining the two still leaves nothing to make absolute.
TEST(AbsoluteWritableRoot, RefusesAnEmptyPath) {
  auto absolute = absolute_writable_root("", "");
  ASSERT_FALSE(absolute.has_value());
  EXPECT_EQ(absolute.error().message(), "cannot resolve writable root '': cannot make an empty path absolute");
}

TEST(AbsoluteWritableRoot, ARelativeWorkspaceTakesTheCurrentDirectory) {
  char buffer[4096];
  // The directory is read at run time so that the expected path holds wherever the test is
  // started; getcwd gives null if the path does not fit the buffer.
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  auto absolute = absolute_writable_root("x", "rel");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(*absolute, std::string(buffer) + "/rel/x");
}

}  // namespace
}  // namespace tarvick::sandbox::launch
