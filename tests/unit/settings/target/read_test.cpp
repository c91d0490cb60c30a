// Reading the settings records from the configuration tree and from JSON
// text, and writing them back.

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "config/document.hpp"
#include "settings/target/read.hpp"
#include "settings/target/write.hpp"

namespace tarvick::settings::target {
namespace {

// One YAML project for ReadProject, which parses it, hands the tree to read_project and compares
// text. With error set, expected is the complete refusal including its path prefix; otherwise it
// is the exact JSON that target_to_json writes, so key order and explicit nulls count as part of
// the result. The Provider, TargetJson and Writers tests further down start from JSON text or from
// structs and do not use these rows.
struct Case {
  const char* name;
  const char* yaml;      // the project file
  const char* expected;  // the target as compact JSON ("none" without one), or the refusal
  bool error = false;
};

class ReadProject : public ::testing::TestWithParam<Case> {};

TEST_P(ReadProject, Reads) {
  const Case& c = GetParam();
  // A row must be well-formed YAML: a parse failure stops the test here, so the refusals in the
  // table come from read_project and not from the parser.
  auto tree = config::parse_document(c.yaml);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  auto project = read_project(*tree);
  if (c.error) {
    ASSERT_FALSE(project.has_value()) << c.name;
    // The comparison covers the whole message, so a change in the path prefix, the quoting or the
    // order of the listed alternatives fails the row.
    EXPECT_EQ(project.error().message(), c.expected);
    return;
  }
  ASSERT_TRUE(project.has_value()) << project.error().message();
  // A project without a target is a successful read. The word "none" stands in for it in the
  // table, because there is no target to serialize.
  if (!project->target) {
    EXPECT_STREQ("none", c.expected);
    return;
  }
  EXPECT_EQ(*target_to_json(*project->target), c.expected);
}

// What a target with nothing set looks like in JSON. The empty_target row and
// DefaultTargetWritesAndReadsBack both compare against it, which ties the reader's defaults to
// those of a default-constructed Target. An unset workspace is an empty string, while an unset
// command is null and thus distinct from an empty list.
constexpr const char* kDefaultTarget =
    R"({"transport":{"kind":"local"},"compute":{"kind":"host"},"workspace":"","command":null})";

// A choice written as a sequence carries its tag first, and the lengths in refusals leave the tag
// out: [docker, i, null, null, []] has four of Docker's five fields, hence "invalid length 4".
// Error paths reach the tag itself (target.compute.kind, or target.compute[0] in a sequence), but
// a fault in the other fields is reported at target.compute, even when it sits inside a mount.
// Plain lists keep their index, as in target.command[1]. A null target counts as absent, whereas a
// null sandbox, transport or workspace is refused.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadProject,
    ::testing::Values(
        Case{"no_target", "sandbox: {}\n", "none"},
        Case{"null_target", "target:\n", "none"},
        Case{"empty_target", "target: {}\n", kDefaultTarget},
        Case{"null_sandbox", "sandbox:\n", "sandbox: invalid type: null, expected a map", true},
        Case{"unknown_top_key", "other: 1\n", "other: unknown field `other`, expected one of `extends`, `sandbox`, `target`",
             true},
        Case{"ssh_without_host", "target:\n  transport: {kind: ssh}\n", "target.transport: missing field `host`", true},
        Case{"ssh_host_before_kind", "target:\n  transport: {host: h, kind: ssh}\n",
             R"({"transport":{"kind":"ssh","host":"h"},"compute":{"kind":"host"},"workspace":"","command":null})"},
        Case{"local_with_host", "target:\n  transport: {kind: local, host: h}\n",
             "target.transport: unknown field `host`, there are no fields", true},
        Case{"bad_compute_tag", "target:\n  compute: {kind: vm}\n",
             "target.compute.kind: unknown variant `vm`, expected one of `host`, `docker`, `docker_sandbox`", true},
        Case{"tag_not_text", "target:\n  compute: {kind: 1}\n",
             "target.compute.kind: invalid type: integer `1`, expected variant identifier", true},
        Case{"tag_in_sequence", "target:\n  compute: [vm]\n",
             "target.compute[0]: unknown variant `vm`, expected one of `host`, `docker`, `docker_sandbox`", true},
        Case{"empty_sequence_choice", "target:\n  compute: []\n", "target.compute: missing field `kind`", true},
        Case{"null_transport", "target:\n  transport:\n",
             "target.transport: invalid type: null, expected internally tagged enum Transport", true},
        Case{"capital_tag_key", "target:\n  compute: {Kind: host}\n", "target.compute: missing field `kind`", true},
        Case{"capital_target_key", "target:\n  Workspace: /w\n",
             "target.Workspace: unknown field `Workspace`, expected one of `transport`, `compute`, `workspace`, "
             "`command`",
             true},
        Case{"mount_defaults", "target:\n  compute: {kind: docker, mounts: [{source: a, target: /b}]}\n",
             R"({"transport":{"kind":"local"},"compute":{"kind":"docker","image":null,"build":null,"pull":null,"mounts":[{"source":"a","target":"/b","access":"read_only"}],"user":null},"workspace":"","command":null})"},
        Case{"mount_access_forms",
             "target:\n  compute: {kind: docker_sandbox, template: t, mounts: [{source: a, target: /b, access: "
             "read_write}, {source: c, target: /d, access: {read_write: }}, [e, /f]]}\n",
             R"({"transport":{"kind":"local"},"compute":{"kind":"docker_sandbox","template":"t","mounts":[{"source":"a","target":"/b","access":"read_write"},{"source":"c","target":"/d","access":"read_write"},{"source":"e","target":"/f","access":"read_only"}]},"workspace":"","command":null})"},
        Case{"access_as_sequence",
             "target:\n  compute: {kind: docker, mounts: [{source: a, target: /b, access: [read_write]}]}\n",
             "target.compute: invalid type: sequence, expected string or map", true},
        Case{"unknown_mount_key", "target:\n  compute: {kind: docker, mounts: [{source: a, target: /b, x: 1}]}\n",
             "target.compute: unknown field `x`, expected one of `source`, `target`, `access`", true},
        Case{"docker_alone", "target:\n  compute: {kind: docker}\n",
             R"({"transport":{"kind":"local"},"compute":{"kind":"docker","image":null,"build":null,"pull":null,"mounts":[],"user":null},"workspace":"","command":null})"},
        Case{"docker_short_sequence", "target:\n  compute: [docker, i, null, null, []]\n",
             "target.compute: invalid length 4, expected struct Docker with 5 elements", true},
        Case{"docker_long_sequence", "target:\n  compute: [docker, i, null, null, [], u, x]\n",
             "target.compute: invalid length 6, expected 5 elements in sequence", true},
        Case{"ssh_sequence", "target:\n  transport: [ssh]\n",
             "target.transport: invalid length 0, expected struct variant Transport::Ssh with 1 element", true},
        Case{"pull_unit_not_null", "target:\n  compute: {kind: docker, image: i, pull: {always: 1}}\n",
             "target.compute: invalid type: integer `1`, expected unit", true},
        Case{"pull_two_keys", "target:\n  compute: {kind: docker, image: i, pull: {always: , never: }}\n",
             "target.compute: invalid value: map, expected map with a single key", true},
        Case{"pull_unknown", "target:\n  compute: {kind: docker, image: i, pull: sometimes}\n",
             "target.compute: unknown variant `sometimes`, expected one of `never`, `if_missing`, `always`", true},
        Case{"empty_command", "target:\n  command: []\n",
             R"({"transport":{"kind":"local"},"compute":{"kind":"host"},"workspace":"","command":[]})"},
        Case{"number_in_command", "target:\n  command: [a, 1]\n",
             "target.command[1]: invalid type: integer `1`, expected a string", true},
        Case{"workspace_null", "target:\n  workspace:\n", "target.workspace: invalid type: null, expected a string",
             true},
        Case{"target_sequence", "target: [{kind: ssh, host: h}, {kind: host}, /w]\n",
             R"({"transport":{"kind":"ssh","host":"h"},"compute":{"kind":"host"},"workspace":"/w","command":null})"},
        Case{"target_sequence_too_long", "target: [{kind: local}, {kind: host}, /w, null, x]\n",
             "target: invalid length 5, expected fewer elements in array", true},
        Case{"target_scalar", "target: 5\n", "target: invalid type: integer `5`, expected struct Target", true},
        Case{"build_missing_dockerfile", "target:\n  compute: {kind: docker, build: {context: c}}\n",
             "target.compute: missing field `dockerfile`", true},
        Case{"host_with_field", "target:\n  compute: [host, x]\n",
             "target.compute: invalid length 1, expected 0 elements in sequence", true}),
    [](const auto& test) { return std::string(test.param.name); });

// A choice without fields can be a bare string or a map with a single key whose value is null. An
// empty object as the value is refused, because only null counts as the unit value.
TEST(Provider, ReadsPlainChoices) {
  struct ProviderCase {
    const char* json;
    const char* expected;
  };
  const ProviderCase cases[] = {
      {R"("native")", "native"},
      {R"("compute")", "compute"},
      {R"({"compute":null})", "compute"},
      {R"({"compute":{}})", "invalid type: map, expected unit"},
      {R"("other")", "unknown variant `other`, expected `native` or `compute`"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
  };
  for (const ProviderCase& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.has_value());
    auto provider = read_provider(*value);
    // Folds success and refusal into one string, so a single comparison serves both kinds of row.
    // An accepted provider other than Native is shown as "compute".
    std::string got = provider ? (*provider == Provider::Native ? "native" : "compute") : provider.error().message();
    EXPECT_EQ(got, c.expected) << c.json;
  }
}

// Ties the writer and the reader together: the text must match the shared default, and reading it
// must give an equal Target, so a field that one side drops shows up here.
TEST(TargetJson, DefaultTargetWritesAndReadsBack) {
  Target target;
  auto text = target_to_json(target);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kDefaultTarget);
  auto back = read_target_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, target);
}

TEST(TargetJson, FullTargetRoundTrips) {
  Target target;
  // The quote in the host checks escaping: it must appear as \" in the JSON and come back as a
  // plain quote.
  target.transport = SshTransport{"h\"ost"};
  Docker docker;
  // Only build is set; image and pull stay unset to show that the writer emits them as null
  // instead of leaving them out.
  docker.build = Build{"/ctx", "/ctx/Dockerfile"};
  docker.mounts = {Mount{"/a", "/b", MountAccess::ReadWrite}};
  docker.user = "u";
  target.compute = docker;
  target.workspace = "/w";
  // The apostrophe needs no escaping in JSON, so it is expected unchanged in the text.
  target.command = std::vector<std::string>{"tarvick", "it's"};
  auto text = target_to_json(target);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"transport":{"kind":"ssh","host":"h\"ost"},"compute":{"kind":"docker","image":null,)"
                   R"("build":{"context":"/ctx","dockerfile":"/ctx/Dockerfile"},"pull":null,"mounts":[{"source":"/a",)"
                   R"("target":"/b","access":"read_write"}],"user":"u"},"workspace":"/w","command":["tarvick","it's"]})");
  // Equality after reading back covers the whole struct, including the fields that were written as
  // null.
  auto back = read_target_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, target);
}

// Text input gives a place in the text where the YAML route gives a path. In the three rows with a
// full message, the column is that of the last character, the closing brace of the outermost
// object, and not that of the offending key: {"other":1} is eleven characters long and reports
// column 11.
TEST(TargetJson, RefusalsCarryLineAndColumnWithoutPath) {
  struct JsonCase {
    const char* text;
    const char* expected;
  };
  // The truncated last row has nullptr as its expected text: its wording is left open, and just
  // the presence of a place is checked.
  const JsonCase cases[] = {
      {R"({"workspace":"/w","workspace":"/x"})", "duplicate field `workspace` at line 1 column 35"},
      {R"({"compute":{"kind":"host","kind":"host"}})", "duplicate field `kind` at line 1 column 41"},
      {R"({"other":1})", "unknown field `other`, expected one of `transport`, `compute`, `workspace`, `command` at line 1 column 11"},
      {R"({"workspace":)", nullptr},
  };
  for (const JsonCase& c : cases) {
    auto target = read_target_json(c.text);
    ASSERT_FALSE(target.has_value()) << c.text;
    if (c.expected) {
      EXPECT_EQ(target.error().message(), c.expected);
    }
    // Runs for the rows with an exact message as well as for the one without.
    EXPECT_NE(target.error().message().find(" at line "), std::string::npos) << target.error().message();
  }
}

// A value that is already parsed no longer belongs to a text of its own, so read_target_json_value
// reports the bare reason. The same kind of fault read from a project file would start with
// "target.compute: ".
TEST(TargetJson, ValueInsideALargerDocumentHasNoPathNorPlace) {
  auto value = json::parse(R"({"compute":{"kind":"docker","image":1}})");
  ASSERT_TRUE(value.has_value());
  auto target = read_target_json_value(*value);
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().message(), "invalid type: integer `1`, expected a string");
}

// The bytes 0xFF and 0xFE cannot occur in UTF-8, so these paths have no JSON form. Building a
// value and writing text directly must refuse them with the same message, for mounts as well as
// for builds.
TEST(Writers, PathsMustBeUtf8) {
  Mount mount{"/a\xff", "/b", MountAccess::ReadOnly};
  EXPECT_EQ(mount_to_value(mount).error().message(), "path contains invalid UTF-8 characters");
  std::string out;
  // Only the refusal is checked; what out holds after a failed write is left open.
  EXPECT_EQ(write_mount(out, mount).error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(build_to_value(Build{"/c", "\xfe"}).error().message(), "path contains invalid UTF-8 characters");
  // A valid mount comes first, so this shows that one bad path later in the list refuses the whole
  // list.
  EXPECT_EQ(target::mounts_to_value({Mount{"/ok", "/x"}, mount}).error().message(), "path contains invalid UTF-8 characters");
}

// The values are compared as serialized text, because comparing parsed objects might not reveal a
// change in key order.
TEST(Writers, ValuesKeepTheKeyOrder) {
  // The result of transport_to_value is used directly, whereas the build and mount results below
  // have to be unwrapped, since converting their paths can fail.
  EXPECT_EQ(json::to_string(transport_to_value(SshTransport{"h"})), R"({"kind":"ssh","host":"h"})");
  EXPECT_EQ(json::to_string(*build_to_value(Build{"/c", "/d"})), R"({"context":"/c","dockerfile":"/d"})");
  EXPECT_EQ(json::to_string(*target::mounts_to_value({Mount{"/a", "/a", MountAccess::ReadWrite}})),
            R"([{"source":"/a","target":"/a","access":"read_write"}])");
}

}  // namespace
}  // namespace tarvick::settings::target
