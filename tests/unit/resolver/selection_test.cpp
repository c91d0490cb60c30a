// Versions, constraints and the choice of a Python from uv's inventory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resolver/managed_python/selection.hpp"
#include "resolver/managed_python/validate.hpp"
#include "resolver/semver.hpp"

namespace {

using namespace tarvick::resolver;
using namespace tarvick::resolver::managed_python;
using Strings = std::vector<std::string>;

/// An inventory entry of uv's JSON listing.
std::string entry(const std::string& version, int major, int minor, int patch, const std::string& extra = "") {
  return "{\"version\":\"" + version + "\",\"version_parts\":{\"major\":" + std::to_string(major) +
         ",\"minor\":" + std::to_string(minor) + ",\"patch\":" + std::to_string(patch) +
         "},\"variant\":\"default\",\"implementation\":\"cpython\",\"path\":\"/x\"" + extra + "}";
}

// Joins the entries into one JSON array and reads it as a listing that is wholly managed or wholly
// system. A failed read is recorded as a test failure and yields an empty vector, so callers go on
// and fail on their own expectations too. The message operand, and with it `read.error()`, is
// evaluated only on that failure.
std::vector<PythonCandidate> inventory(const Strings& entries, bool managed = true) {
  std::string text = "[";
  // The text starts as "[" with size 1, so the first entry gets no comma and each later one does;
  // an empty list gives "[]".
  for (const std::string& e : entries) text += (text.size() > 1 ? "," : "") + e;
  auto read = read_inventory(text + "]", managed);
  EXPECT_TRUE(read) << read.error();
  return read.value_or(std::vector<PythonCandidate>{});
}

Strings versions(const std::vector<PythonCandidate>& candidates) {
  Strings out;
  for (const auto& c : candidates) out.push_back(c.version_text);
  return out;
}

// Seven versions over six minors, with two patches of 3.13 and one prerelease, given in an order
// that differs from the expected one. Tests that select from it depend on the ranking checked in
// the next test.
std::vector<PythonCandidate> standard_inventory() {
  return order_candidates(inventory({entry("3.14.0", 3, 14, 0), entry("3.13.7", 3, 13, 7), entry("3.13.5", 3, 13, 5),
                                     entry("3.12.11", 3, 12, 11), entry("3.11.13", 3, 11, 13),
                                     entry("3.10.18", 3, 10, 18), entry("3.15.0a1", 3, 15, 0)}),
                          true);
}

TEST(PythonSelection, OrderPrefersTheSeriesTwoBelowTheNewest) {
  // The newest release is 3.14, so the target is 3.12. The newest patch of each series comes
  // first, by distance from the target with the lower minor winning ties: 12, 11, 13, 10, 14. The
  // older patch 3.13.5 follows, and the prerelease is last. Were 3.15.0a1 counted as newest, the
  // target would be 3.13 and 3.13.7 would lead.
  EXPECT_EQ(versions(standard_inventory()),
            (Strings{"3.12.11", "3.11.13", "3.13.7", "3.10.18", "3.14.0", "3.13.5", "3.15.0a1"}));
  // Only system builds: the threshold follows the newest of them.
  auto system = order_candidates(inventory({entry("3.11.2", 3, 11, 2), entry("3.9.18", 3, 9, 18)}, false), false);
  // Newest is 3.11, so the target is 3.9, which beats the higher 3.11.2.
  EXPECT_EQ(versions(system), (Strings{"3.9.18", "3.11.2"}));
  // A negative threshold: lowest minor first.
  auto low = order_candidates(inventory({entry("3.1.0", 3, 1, 0), entry("3.0.5", 3, 0, 5)}), true);
  // Newest is 3.1, so the target minor is 1 - 2 = -1; the subtraction must stay signed for 3.0.5
  // to come out nearest.
  EXPECT_EQ(versions(low), (Strings{"3.0.5", "3.1.0"}));
}

// Both entries belong to 3.12, so the series preference cannot separate them. With the flag false,
// 3.12.3 leads despite its lower patch: the source outranks the patch number.
TEST(PythonSelection, ManagedFlagDecidesBetweenListings) {
  auto both = inventory({entry("3.12.11", 3, 12, 11)}, true);
  auto system = inventory({entry("3.12.3", 3, 12, 3)}, false);
  // The managed entry stands first in the merged input, so the system-first result below can come
  // only from reordering.
  both.insert(both.end(), system.begin(), system.end());
  auto managed_first = order_candidates(both, true);
  EXPECT_EQ(versions(managed_first), (Strings{"3.12.11", "3.12.3"}));
  EXPECT_TRUE(managed_first.front().series_head);
  EXPECT_EQ(versions(order_candidates(both, false)), (Strings{"3.12.3", "3.12.11"}));
}

TEST(PythonSelection, UnusableEntriesAreSkipped) {
  // Only the second entry survives: a null symlink and an unknown key do no harm. The others drop
  // out singly, for a symlink target, a freethreaded variant, another implementation and a version
  // text that is no version, without failing the listing.
  auto read = inventory({entry("3.13.1", 3, 13, 1, ",\"symlink\":\"/usr/bin/python3\""),
                         entry("3.13.2", 3, 13, 2, ",\"symlink\":null,\"os\":\"linux\""),
                         "{\"version\":\"3.13.3\",\"version_parts\":{\"major\":3,\"minor\":13,\"patch\":3},"
                         "\"variant\":\"freethreaded\",\"implementation\":\"cpython\"}",
                         "{\"version\":\"3.10.14\",\"version_parts\":{\"major\":3,\"minor\":10,\"patch\":14},"
                         "\"variant\":\"default\",\"implementation\":\"pypy\"}",
                         entry("three", 3, 0, 0)});
  EXPECT_EQ(versions(read), (Strings{"3.13.2"}));
  // In contrast to a skipped entry, these fail the whole read: an object instead of an array, an
  // element that is no object, text after the array, and an entry without its required fields.
  for (std::string_view bad : {"{}", "[1]", "[] x", "[{\"version\":\"3.1.0\"}]"}) {
    auto refused = read_inventory(bad, true);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("uv returned invalid Python inventory JSON: ")) << refused.error();
  }
}

TEST(PythonSelection, ConstraintsPickTheFirstMatchingCandidate) {
  auto candidates = standard_inventory();
  // Selection walks the ranked list and takes the first match, not the highest: ">=3.13" gives
  // 3.13.7 although 3.14.0 also fits. A two-part clause covers its whole series, so "!=3.12" and
  // ">3.12" both pass over 3.12.11 while "<=3.12" accepts it. Clauses split by commas must all
  // hold, and a blank string adds nothing.
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{}, "3.12.11"},
      {{">=3.13"}, "3.13.7"},
      {{"3.14"}, "3.14.0"},
      {{"!=3.12"}, "3.11.13"},
      {{"3.13.5"}, "3.13.5"},
      {{"==3.13.*"}, "3.13.7"},
      {{">3.12"}, "3.13.7"},
      {{"<=3.12"}, "3.12.11"},
      {{">=3.10, <3.12", " "}, "3.11.13"},
      {{"3.15.0a1"}, "3.15.0a1"},
      {{">=3.15.0a1"}, "3.15.0a1"},
  };
  for (const auto& [constraints, expected] : cases) {
    auto selected = select_python_version(candidates, constraints);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(*selected, expected) << (constraints.empty() ? "none" : constraints[0]);
  }
}

TEST(PythonSelection, UnsatisfiableConstraintsListWhatWasFound) {
  auto candidates = order_candidates(inventory({entry("3.12.11", 3, 12, 11), entry("3.11.13", 3, 11, 13)}), true);
  auto selected = select_python_version(candidates, {"<3.8"});
  ASSERT_FALSE(selected);
  // The constraints are quoted back and the versions listed from 3.11.13 up, though the input
  // named 3.12.11 first. Preference and ascending order agree here, as the target is 3.10.
  EXPECT_EQ(selected.error(),
            "Requested Python version constraints could not be satisfied.\n"
            "  constraints: \"<3.8\"\n"
            "Hint: Call `py_require(python_version = <string>, action = \"set\")` to replace constraints.\n"
            "Available Python versions found: 3.11.13, 3.12.11\n");
  // With no candidates at all the message differs, even though no constraint was given that could
  // fail.
  EXPECT_EQ(select_python_version({}, {}).error(), "uv did not report a supported CPython interpreter");
}

TEST(PythonSelection, ClauseParsing) {
  // The operator and the ".*" are both stripped, leaving the text "3.12" and two numbers; the
  // operator is remembered only through `specifier`.
  auto numeric = parse_version_clause("==3.12.*");
  ASSERT_TRUE(numeric.numbers);
  EXPECT_EQ(*numeric.numbers, (std::vector<std::uint64_t>{3, 12}));
  EXPECT_TRUE(numeric.specifier);
  EXPECT_EQ(numeric.text, "3.12");
  // A prerelease cannot be expressed as plain numbers, so it is held in `exact` and `numbers`
  // stays empty.
  auto pre = parse_version_clause("3.13.0rc1");
  EXPECT_FALSE(pre.numbers);
  ASSERT_TRUE(pre.exact);
  EXPECT_TRUE(pre.exact->is_prerelease());
  EXPECT_TRUE(parse_version_clause(">=3").numbers);
}

// The validator returns a message or nothing, and `value_or("")` turns acceptance into an empty
// string. A wildcard passes only with "==" or "!=", spaces around a clause are allowed, and an
// empty clause after a trailing comma is refused.
TEST(PythonConstraints, OnlyPlainVersionsAndSupportedOperators) {
  auto refused = [](const std::string& entry) {
    return "Python version constraint `" + entry +
           "` is not accepted: host-side managed resolution accepts version numbers and supported PEP 440 "
           "version specifiers only";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3.12", ""},           {">=3.10,<3.13", ""},      {"==3.12.*", ""},  {"  >= 3.11  ", ""},
      {"!=3.12.*", ""},       {"3.13.0rc1", ""},         {"~=3.12", refused("~=3.12")},
      {"===3.12", refused("===3.12")},                   {">=3.10,", refused(">=3.10,")},
      {"", refused("")},      {"3.12.*", refused("3.12.*")},  {">=3.12.*", refused(">=3.12.*")},
      {"latest", refused("latest")},
  };
  for (const auto& [entry, message] : cases) {
    EXPECT_EQ(validate_python_version_constraints({entry}).value_or(""), message) << entry;
  }
}

TEST(PythonExcludeNewer, OnlyRfc3339DatesAndTimestamps) {
  const std::string refused =
      "Python `exclude_newer` is not accepted: host-side managed resolution accepts an RFC 3339 date or timestamp "
      "only";
  // A bare date is enough, but a timestamp needs its offset: the last case lacks one. Month 13 and
  // hour 25 have the right shape and are still refused, so ranges are checked too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2025-01-31", true},          {"2025-01-31T12:00:00Z", true},       {"2025-01-31T12:00:00.123456789+01:00", true},
      {"2025-13-01", false},         {"2025-01-31T25:00:00Z", false},      {"--index-url=https://evil", false},
      {"2025-01-31 --offline", false}, {"", false},                        {std::string(41, '1'), false},
      {"2025-01-31T12:00:00", false},
  };
  for (const auto& [value, accepted] : cases) {
    EXPECT_EQ(validate_exclude_newer(value).value_or(""), accepted ? "" : refused) << value;
  }
  // An unset option is accepted, unlike the empty string above.
  EXPECT_FALSE(validate_exclude_newer(std::nullopt));
}

TEST(SemanticVersions, IrMinimumVersionOrder) {
  auto minimum = semver::parse("0.4.0");
  ASSERT_TRUE(minimum);
  const std::vector<std::pair<std::string, int>> cases = {
      {"0.4.0", 0}, {"0.4.1", 1}, {"1.0.0", 1}, {"0.3.9", -1}, {"0.4.0-rc.1", -1}, {"0.4.0+build.7", 0}};
  for (const auto& [text, sign] : cases) {
    auto v = semver::parse(text);
    ASSERT_TRUE(v) << text;
    auto c = semver::compare(*v, *minimum);
    // Reduces the comparison to -1, 0 or 1 to match the table. A prerelease sorts below its
    // release, and build metadata does not count.
    EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, sign) << text;
  }
  auto alpha = semver::parse("1.0.0-alpha"), alpha1 = semver::parse("1.0.0-alpha.1"), beta = semver::parse("1.0.0-beta"),
       rc2 = semver::parse("1.0.0-rc.2"), rc10 = semver::parse("1.0.0-rc.10");
  EXPECT_TRUE(semver::compare(*alpha, *alpha1) < 0);
  EXPECT_TRUE(semver::compare(*alpha1, *beta) < 0);
  // Numeric identifiers compare as numbers, so 2 is below 10; compared as text, "10" would come
  // first.
  EXPECT_TRUE(semver::compare(*rc2, *rc10) < 0);
  // Parsing takes exactly three parts and the whole text: no prefix, no leading zeros even in a
  // numeric prerelease part, no empty prerelease and nothing trailing.
  for (std::string_view bad : {"0.4", "v0.4.0", "00.4.0", "0.4.0-", "0.4.0-01", "0.4.0 extra", ""}) {
    EXPECT_FALSE(semver::parse(bad)) << bad;
  }
}

}  // namespace
