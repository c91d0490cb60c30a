// The launch records: what the writer emits and what the reader accepts.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "launch_protocol/records.hpp"

namespace tarvick::launch_protocol {
namespace {

// Closed arrays inside one another, so nested(2) gives [[]]. The result is valid JSON at any
// depth, so a refusal can come only from how deep it goes.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Members of a bootstrap object without the outer braces. A test adds the braces itself and can
// splice in further members before the closing one; such a suffix has to begin with a comma,
// because this text ends without one.
constexpr std::string_view kBootstrapHead = R"("version":4,"build":"0.0.4","workspace":"/w","policy":{},)"
                                            R"("writable_roots":[],"no_sandbox":false)";

struct ReadCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  std::string name;
  std::string payload;
  // When set, a fragment to be found anywhere in the reader's message, not the whole text.
  std::string error;  // empty: accepted
};

class BootstrapReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BootstrapReading, AcceptsOrRefusesWithTheReadersText) {
  const ReadCase& c = GetParam();
  // The result holds either a record or an error text. Each branch below settles which one it is
  // before the text is used: the streamed error() is evaluated only when the expectation has
  // failed.
  auto read = read_bootstrap(c.payload);
  if (c.error.empty()) {
    EXPECT_TRUE(read.has_value()) << read.error();
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

// An array carries the fields by position, so its length decides what is present: 6 to 9 elements
// are accepted, 5 and 10 are refused. The arrays say version 3 and still pass, because reading
// checks only the shape; agreement on the version is check_compatible's job. 4294967296 is 2^32,
// one more than a u32 can hold. Null is accepted for the environment in array_of_8 but refused for
// the provider. In nesting_127 the outer array and the policy object take two levels and
// nested(125) the rest; one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, BootstrapReading,
    ::testing::Values(
        ReadCase{"object_without_defaults", "{" + std::string(kBootstrapHead) + "}", ""},
        ReadCase{"array_of_6", R"([3,"0.0.4","/w",{},[],true])", ""},
        ReadCase{"array_of_8", R"([3,"0.0.4","/w",{},[],true,"compute",null])", ""},
        ReadCase{"array_of_5", R"([3,"0.0.4","/w",{},[]])",
                 "invalid length 5, expected struct Bootstrap with 9 elements"},
        ReadCase{"array_of_9", R"([3,"0.0.4","/w",{},[],true,"native",null,1])", ""},
        ReadCase{"array_of_10", R"([3,"0.0.4","/w",{},[],true,"native",null,1,2])", "invalid length 10"},
        ReadCase{"version_negative", R"([-1,"0.0.4","/w",{},[],true])", "invalid value: integer `-1`, expected u32"},
        ReadCase{"version_float", R"([3.0,"0.0.4","/w",{},[],true])",
                 "invalid type: floating point `3.0`, expected u32"},
        ReadCase{"version_too_large", R"([4294967296,"0.0.4","/w",{},[],true])",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"duplicate_build", "{" + std::string(kBootstrapHead) + R"(,"build":"0.0.4"})",
                 "duplicate field `build`"},
        ReadCase{"policy_not_object", R"([3,"0.0.4","/w",[],[],true])", "invalid type"},
        ReadCase{"provider_null", "{" + std::string(kBootstrapHead) + R"(,"provider":null})", "invalid type"},
        ReadCase{"provider_capital", "{" + std::string(kBootstrapHead) + R"(,"provider":"Compute"})",
                 "unknown variant `Compute`, expected `native` or `compute`"},
        ReadCase{"environment_wrong_type", "{" + std::string(kBootstrapHead) + R"(,"environment":7})",
                 "expected struct WorkerEnvironment"},
        ReadCase{"blanks_around", " \t\n{" + std::string(kBootstrapHead) + "}\r\n ", ""},
        ReadCase{"second_value", "{" + std::string(kBootstrapHead) + "} {}", "trailing characters"},
        // The outer array, the policy object, then the policy's own nesting.
        ReadCase{"nesting_127", R"([3,"0.0.4","/w",{"a":)" + nested(125) + "},[],true]", ""},
        ReadCase{"nesting_128", R"([3,"0.0.4","/w",{"a":)" + nested(126) + "},[],true]", "recursion limit exceeded"}),
    [](const auto& test) { return test.param.name; });

TEST(Bootstrap, DefaultsAreReadAndWrittenBack) {
  auto read = read_bootstrap("{" + std::string(kBootstrapHead) + "}");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->provider, settings::target::Provider::Native);
  EXPECT_FALSE(read->environment.has_value());
  // The writer spells out the provider and a null environment although the input had neither,
  // while an absent repository ledger leaves no key at all.
  EXPECT_EQ(json::record_to_string(*read),
            "{" + std::string(kBootstrapHead) + R"(,"provider":"native","environment":null})");

  // A provider may also be written as an object with the variant as its key and null as its value,
  // equal to the plain string.
  auto compute = read_bootstrap("{" + std::string(kBootstrapHead) + R"(,"provider":{"compute":null}})");
  ASSERT_TRUE(compute.has_value()) << compute.error();
  EXPECT_EQ(compute->provider, settings::target::Provider::Compute);
}

// The server's repository ledger follows the bootstrap only of a launch
// whose launcher runs the native sandbox; the bootstrap says how long it is.
TEST(Bootstrap, AnnouncesTheRepositoryLedgerOnlyWhereTheNativeSandboxRuns) {
  using settings::target::Provider;
  struct Row {
    const char* name;
    bool no_sandbox;
    Provider provider;
    // No ledger and an empty ledger are different cases: the first announces nothing, the second a
    // length of 0.
    std::optional<std::string> ledger;
    // The ledger's length in bytes; {"known":true} has 14.
    std::optional<std::uint64_t> announced;
  };
  const Row rows[] = {{"sandboxed", false, Provider::Native, std::string(R"({"known":true})"), 14},
                      {"empty_ledger", false, Provider::Native, std::string(), 0},
                      {"no_sandbox", true, Provider::Native, std::string("{}"), std::nullopt},
                      {"compute", false, Provider::Compute, std::string("{}"), std::nullopt},
                      {"no_ledger", false, Provider::Native, std::nullopt, std::nullopt}};
  for (const Row& row : rows) {
    Bootstrap bootstrap = launch_bootstrap("/w", {}, {}, row.no_sandbox, row.provider, std::nullopt, row.ledger);
    EXPECT_EQ(bootstrap.repository_ledger, row.announced) << row.name;
    const std::string text = json::record_to_string(bootstrap);
    // Without a length the key itself must be missing from the text, not present with null.
    EXPECT_EQ(text.find("repository_ledger") != std::string::npos, row.announced.has_value()) << text;
    auto read = read_bootstrap(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->repository_ledger, row.announced) << row.name;
  }
  EXPECT_NE(read_bootstrap("{" + std::string(kBootstrapHead) + R"(,"repository_ledger":-1})").error().find("u64"),
            std::string::npos);
}

TEST(Bootstrap, PolicyKeepsItsKeyOrderAndTheEnvironmentRoundTrips) {
  // The keys stand in the order the writer uses, since the test ends by comparing the whole text.
  // In the policy, z comes before a, so a reader or writer that sorted keys would fail.
  const std::string text =
      R"({"version":4,"build":"0.0.4","workspace":"/w","policy":{"z":1,"a":{"b":[true]}},"writable_roots":["/t"],)"
      R"("no_sandbox":true,"provider":"compute","environment":{"discovery":{"managed":true,"selections":)"
      R"({"r_home":"/r","python":null}},"r":{"library":"/lib","r_libs":{"Unix":[47,108,255]},"requirements":["x"]},)"
      R"("python":{"python":"/py","requirements":{"packages":["numpy"]}}}})";
  auto read = read_bootstrap(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->environment && read->environment->r);
  // 47 is a slash and 108 is l; 255 cannot occur in valid UTF-8, which is why the value travels as
  // a list of bytes and must come back unchanged.
  EXPECT_EQ(read->environment->r->r_libs.bytes, "/l\xff");
  EXPECT_EQ(json::record_to_string(*read), text);
}

TEST(Bootstrap, OsStringsRefuseOtherForms) {
  // Splices the argument in unquoted as the value of r_libs, so it must be complete JSON. The
  // environment is the eighth element of the array.
  const auto with_libs = [](std::string libs) {
    return R"([3,"0.0.4","/w",{},[],true,"native",{"discovery":{"managed":false,"selections":{}},)"
           R"("r":{"library":"/l","r_libs":)" +
           libs + R"(,"requirements":[]}}])";
  };
  EXPECT_NE(
      read_bootstrap(with_libs(R"({"Windows":[1]})")).error().find("cannot deserialize Windows OS string on Unix"),
      std::string::npos);
  EXPECT_NE(
      read_bootstrap(with_libs(R"({"Mac":[1]})")).error().find("unknown variant `Mac`, expected `Unix` or `Windows`"),
      std::string::npos);
  // A known variant name alone is not enough, because the bytes are missing.
  EXPECT_NE(read_bootstrap(with_libs(R"("Unix")")).error().find("invalid type"), std::string::npos);
}

TEST(Hello, WriterOmitsWhatIsAbsentAndReaderRefusesUnknownKeys) {
  // A default Hello already carries the current version and build. Its empty optionals are left
  // out, unlike the bootstrap's environment, which is written as null.
  EXPECT_EQ(json::record_to_string(Hello{}), R"({"version":4,"build":"0.0.4"})");
  // A missing key, an explicit null and an array that stops early must read the same.
  for (const char* text :
       {R"({"version":4,"build":"0.0.4"})", R"({"version":4,"build":"0.0.4","container_id":null})", R"([4,"0.0.4"])"}) {
    auto hello = read_hello(text);
    ASSERT_TRUE(hello.has_value()) << text << ": " << hello.error();
    EXPECT_FALSE(hello->container_id.has_value()) << text;
    EXPECT_FALSE(hello->sandbox.has_value()) << text;
  }
  auto unknown = read_hello(R"({"version":4,"build":"0.0.4","extra":1})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("unknown field `extra`, expected one of"), std::string::npos) << unknown.error();
}

TEST(Hello, SandboxIdentitySkipsKeysItDoesNotDeclare) {
  // The undeclared status sits between the two declared keys, so the reader has to step over its
  // value and go on to id. The Hello around it refuses unknown keys.
  auto hello = read_hello(R"({"version":4,"build":"0.0.4","sandbox":{"name":"n","status":"up","id":"i"}})");
  ASSERT_TRUE(hello.has_value()) << hello.error();
  ASSERT_TRUE(hello->sandbox.has_value());
  EXPECT_EQ(*hello->sandbox, (SandboxIdentity{"n", "i"}));
  // Skipping extra keys does not make the declared ones optional: a sandbox without id is refused.
  EXPECT_FALSE(read_hello(R"({"version":4,"build":"0.0.4","sandbox":{"name":"n"}})").has_value());
}

TEST(Retired, ErrorIsOptionalInObjectsButNotInArrays) {
  EXPECT_EQ(json::record_to_string(Retired{true, std::nullopt}), R"({"confirmed":true,"error":null})");
  auto object = read_retired(R"({"confirmed":false})");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_FALSE(object->error.has_value());
  auto pair = read_retired(R"([true,"boom"])");
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(pair->error, "boom");
  // An array has no key to show what was left out, so both elements are required, though an object
  // may omit error.
  auto single = read_retired("[true]");
  ASSERT_FALSE(single.has_value());
  EXPECT_NE(single.error().find("invalid length 1, expected struct Retired with 2 elements"), std::string::npos)
      << single.error();
  // A number does not stand in for a boolean.
  EXPECT_FALSE(read_retired(R"({"confirmed":1})").has_value());
}

TEST(Compatibility, NamesBothSidesWhenTheyDiffer) {
  // The first argument only labels the message; version and build must both match.
  EXPECT_TRUE(check_compatible("SSH", 4, "0.0.4").has_value());
  // A peer from before the repository ledger travelled is refused by name.
  EXPECT_EQ(check_compatible("SSH", 3, "0.0.4").error().message(),
            "incompatible SSH bootstrap: expected protocol 4, Tarvick 0.0.4; received protocol 3, Tarvick 0.0.4");
  // An equal protocol does not excuse a different build, and the message gives both pairs even
  // when only one part differs.
  EXPECT_EQ(check_compatible("Docker", 4, "0.0.5").error().message(),
            "incompatible Docker bootstrap: expected protocol 4, Tarvick 0.0.4; received protocol 4, Tarvick 0.0.5");
}

}  // namespace
}  // namespace tarvick::launch_protocol
