// The project file: YAML documents to the configuration tree, and the
// reading of .agents/tarvick/config.yaml.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "common/json/writer.hpp"
#include "config/document.hpp"
#include "scratch_directory.hpp"

namespace tarvick::config {
namespace {

using testing_support::ScratchDirectory;

struct Case {
  // Becomes the last part of the test's name, so GoogleTest needs it to be unique in the suite and
  // made of letters, digits and underscores.
  const char* name;
  const char* yaml;
  const char* expected;  // compact JSON, or the error text
  bool error = false;
};

class Document : public ::testing::TestWithParam<Case> {};

TEST_P(Document, Converts) {
  const Case& c = GetParam();
  auto value = parse_document(c.yaml);
  if (c.error) {
    ASSERT_FALSE(value.has_value()) << json::to_string(*value);
    EXPECT_EQ(value.error().message(), c.expected);
  } else {
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(json::to_string(*value), c.expected);
  }
}

// Some results are easy to misjudge. In `scalars`, 12345678901234567890 is above the signed 64-bit
// maximum of about 9.22e18 and comes out as a floating-point number, `yes` stays a string, and
// `g:` without a value is null. In `repeated_key` the later value wins but keeps the first one's
// place, giving a, b and not b, a. Keys are checked by type, so `2: b` is refused, not turned into
// the key "2".
INSTANTIATE_TEST_SUITE_P(
    Cases, Document,
    ::testing::Values(
        Case{"empty", "", "expected one mapping document", true},
        Case{"comments", "# only\n# comments\n", "expected one mapping document", true},
        Case{"two_documents", "a: 1\n---\nb: 2\n", "expected one mapping document", true},
        Case{"empty_flow_sequence", "[]\n", "expected one mapping document", true},
        Case{"null_root", "null\n", "expected one mapping document", true},
        Case{"scalar_root", "hello\n", "expected one mapping document", true},
        Case{"empty_flow_mapping", "{}\n", "{}"},
        Case{"key_order", "b: 1\na: 2\n", "{\"b\":1,\"a\":2}"},
        Case{"integer_key", "a: 1\n2: b\n", "line 1, column 1: mapping keys must be strings", true},
        Case{"null_key", "x:\n  ~: 1\n", "line 2, column 3: mapping keys must be strings", true},
        Case{"inf_value", "a: 1\nb: .inf\n", "line 2, column 4: non-finite numbers are unsupported", true},
        Case{"huge_value", "a: 1e999\n", "line 1, column 4: non-finite numbers are unsupported", true},
        Case{"custom_tag", "a: !thing x\n", "line 1, column 4: custom tags are unsupported", true},
        Case{"alias", "a: &x 1\nb: *x\n", "line 2, column 4: invalid or unresolved YAML value", true},
        Case{"scalars", "a: 0x10\nb: 0o17\nc: +5\nd: -5\ne: 12345678901234567890\nf: yes\ng:\nh: '1'\n",
             "{\"a\":16,\"b\":15,\"c\":5,\"d\":-5,\"e\":1.2345678901234567e19,\"f\":\"yes\",\"g\":null,\"h\":\"1\"}"},
        Case{"repeated_key", "a: 1\nb: 2\na: 3\n", "{\"a\":3,\"b\":2}"},
        Case{"nested", "t:\n  c: [1, {k: v}]\n", "{\"t\":{\"c\":[1,{\"k\":\"v\"}]}}"},
        Case{"nested_error_place", "t:\n  c: [1, .nan]\n", "line 2, column 10: non-finite numbers are unsupported",
             true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Document, SyntaxErrorsNameByteLineAndColumn) {
  auto value = parse_document("a: 0x10\nb: [1, 2\n");
  ASSERT_FALSE(value.has_value());
  // regex_match must cover the whole message, so the position has to stand at its end; the wording
  // before it is left open.
  EXPECT_TRUE(std::regex_match(value.error().message(), std::regex(".+ at byte [0-9]+ line [0-9]+ column [0-9]+")))
      << value.error().message();
}

TEST(Document, DeepNestingEndsInAnOrderlyError) {
  // 5000 open brackets are far beyond the limit of 127, so the parser has to stop with an error
  // instead of recursing through them all.
  std::string text = "a: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  auto value = parse_document(text);
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().message().find("nesting deeper than 127"), std::string::npos) << value.error().message();
}

// Inside single quotes a doubled quote stands for one, so 'it''s' gives it's. A quoted "1" stays a
// string and does not become a number, and \q is refused because YAML has no such escape.
TEST(QuotedScalar, FollowsYamlQuoting) {
  EXPECT_EQ(json::to_string(*parse_quoted_scalar("'it''s'")), "\"it's\"");
  EXPECT_EQ(json::to_string(*parse_quoted_scalar("\"x\\\"y\"")), "\"x\\\"y\"");
  EXPECT_EQ(json::to_string(*parse_quoted_scalar("\"1\"")), "\"1\"");
  auto bad = parse_quoted_scalar("\"x\\qy\"");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(std::regex_match(bad.error().message(), std::regex(".+ at byte [0-9]+ line [0-9]+ column [0-9]+")));
}

// Relative, so it is resolved against the current directory; the tests therefore set up their
// scratch directory before they use it.
const std::string kPath = ".agents/tarvick/config.yaml";

TEST(ReadConfiguration, MissingFileAndNoOverrideIsAbsent) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  auto tree = read_configuration(kPath, {});
  // The result has two layers: the outer one says that reading did not fail, the inner one whether
  // there is any configuration.
  ASSERT_TRUE(tree.has_value());
  EXPECT_FALSE(tree->has_value());
}

TEST(ReadConfiguration, MissingFileWithAnOverrideStartsEmpty) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  auto tree = read_configuration(kPath, {"a=1"});
  ASSERT_TRUE(tree.has_value() && tree->has_value());
  EXPECT_EQ(json::to_string(**tree), "{\"a\":1}");
}

TEST(ReadConfiguration, AgentsAsRegularFileCountsAsMissing) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  // With .agents a regular file, opening the path fails with "not a directory" and not "no such
  // file"; both must count as absent.
  std::ofstream(".agents") << "x";
  auto tree = read_configuration(kPath, {});
  ASSERT_TRUE(tree.has_value());
  EXPECT_FALSE(tree->has_value());
}

TEST(ReadConfiguration, FileFailures) {
  struct FileCase {
    const char* name;
    std::function<void()> prepare;
    // Null for the syntax case, where only the path in front and the position at the end are
    // checked, not the words between.
    const char* expected;
  };
  const FileCase cases[] = {
      {"not_utf8", [] { std::filesystem::create_directories(".agents/tarvick");
         std::ofstream(kPath, std::ios::binary) << "\xff"; },
       "cannot read '.agents/tarvick/config.yaml': stream did not contain valid UTF-8"},
      {"directory", [] { std::filesystem::create_directories(kPath); },
       "cannot read '.agents/tarvick/config.yaml': Is a directory (os error 21)"},
      {"dangling_link", [] { std::filesystem::create_directories(".agents/tarvick");
         std::filesystem::create_symlink("nowhere", kPath); },
       "cannot read '.agents/tarvick/config.yaml': No such file or directory (os error 2)"},
      {"syntax", [] { std::filesystem::create_directories(".agents/tarvick");
         std::ofstream(kPath) << "a: [1\n"; }, nullptr},
      {"expected_mapping", [] { std::filesystem::create_directories(".agents/tarvick"); std::ofstream(kPath) << "[]\n"; },
       ".agents/tarvick/config.yaml: expected one mapping document"},
  };
  for (const FileCase& c : cases) {
    // A new directory for each case, so that a file, directory or link left by one cannot stand in
    // the way of the next.
    ScratchDirectory scratch(ScratchDirectory::Current::Yes);
    c.prepare();
    auto tree = read_configuration(kPath, {});
    ASSERT_FALSE(tree.has_value()) << c.name;
    if (c.expected != nullptr) {
      EXPECT_EQ(tree.error().message(), c.expected) << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(tree.error().message(), std::regex("^\\.agents/tarvick/config\\.yaml: .+ at byte [0-9]+ "
                                                            "line [0-9]+ column [0-9]+$")))
          << tree.error().message();
    }
  }
}

TEST(ReadConfiguration, LinkToAReadableFileIsReadLikeTheFile) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  std::filesystem::create_directories(".agents/tarvick");
  std::ofstream("real.yaml") << "a: 1\n";
  // A link's relative target is resolved from the directory holding the link, so two steps up from
  // .agents/tarvick lead to real.yaml.
  std::filesystem::create_symlink("../../real.yaml", kPath);
  auto tree = read_configuration(kPath, {});
  ASSERT_TRUE(tree.has_value() && tree->has_value()) << tree.error().message();
  EXPECT_EQ(json::to_string(**tree), "{\"a\":1}");
}

TEST(ReadConfiguration, OverridesApplyAfterTheFileInOrder) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  scratch.write_config("b: 1\ntarget:\n  compute: {kind: host, image: x}\n");
  // The dotted key replaces `kind` deep in the tree and leaves its neighbour `image` alone; b
  // changes in place, and the new key a goes to the end.
  auto tree = read_configuration(kPath, {"target.compute.kind=docker", "a=2", "b=3"});
  ASSERT_TRUE(tree.has_value() && tree->has_value()) << tree.error().message();
  EXPECT_EQ(json::to_string(**tree), "{\"b\":3,\"target\":{\"compute\":{\"kind\":\"docker\",\"image\":\"x\"}},\"a\":2}");
}

TEST(ReadConfiguration, FirstFailingOverrideEndsTheRead) {
  ScratchDirectory scratch(ScratchDirectory::Current::Yes);
  // The valid a=1 before the fault does not yield a partial tree: the whole read fails, with the
  // message for 'b'.
  auto tree = read_configuration(kPath, {"a=1", "b", "c="});
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message(),
            "invalid configuration override: expected KEY=VALUE, not 'b' (an override sets one value; the project "
            "file is read from .agents/tarvick/config.yaml)");
}

}  // namespace
}  // namespace tarvick::config
