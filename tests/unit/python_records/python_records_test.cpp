// The Python preparation records: both reading forms, their failures, the
// writer's omissions, and the canonical manifest.

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "python_records/records.hpp"

namespace tarvick::python_records {
namespace {

using Manifest = PythonRequirementManifest;

// Parses the text and hands the JSON value over to the manifest reader. A refused manifest is
// recorded as a test failure and comes back as an empty Manifest, so the caller's comparison still
// runs and shows what was wanted.
Manifest read_manifest(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error();
  auto manifest = read_requirement_manifest(std::move(*value));
  EXPECT_TRUE(manifest) << manifest.error();
  return manifest.value_or(Manifest{});
}

// Gives the reader's error text, or a phrase no case expects when the manifest is accepted, so
// that a wrongly accepted text shows up as an ordinary string mismatch. The text must still be
// valid JSON: the refusals looked at here come from the record reader, not the parser.
std::string manifest_error(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error();
  auto manifest = read_requirement_manifest(std::move(*value));
  return manifest ? std::string("read without error") : manifest.error();
}

TEST(RequirementManifest, ReadsBothForms) {
  // An object needs only `packages`; the two other fields fall back to an empty list and no date.
  EXPECT_EQ(read_manifest(R"({"packages":[]})"), Manifest{});
  EXPECT_EQ(read_manifest(R"({"packages":["a"],"exclude_newer":null})"), (Manifest{{"a"}, {}, std::nullopt}));
  // Object keys are matched by name, so their order in the text does not matter.
  EXPECT_EQ(read_manifest(R"({"exclude_newer":"2025-01-01","python_version":[">=3.10"],"packages":["a"]})"),
            (Manifest{{"a"}, {">=3.10"}, "2025-01-01"}));
  // The array form goes by position: packages, python_version, exclude_newer. Trailing positions
  // may be left out, so a single inner list fills `packages` alone.
  EXPECT_EQ(read_manifest(R"([["numpy"]])"), (Manifest{{"numpy"}, {}, std::nullopt}));
  EXPECT_EQ(read_manifest(R"([["numpy"],["<3.13"],"2025-01-01"])"), (Manifest{{"numpy"}, {"<3.13"}, "2025-01-01"}));
}

// Only `exclude_newer` accepts null; the two lists refuse it. In the array form `[]` is too short
// because `packages` has no default, and a fourth element is refused rather than ignored.
TEST(RequirementManifest, RefusesWithTheFixedTexts) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"{}", "missing field `packages`"},
      {R"({"packages":null})", "invalid type: null, expected a sequence"},
      {R"({"packages":[],"python_version":null})", "invalid type: null, expected a sequence"},
      {R"({"packages":[],"extra":1})",
       "unknown field `extra`, expected one of `packages`, `python_version`, `exclude_newer`"},
      {R"({"packages":[],"packages":[]})", "duplicate field `packages`"},
      {R"({"packages":[1]})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid length 0, expected struct PythonRequirementManifest with 3 elements"},
      {R"([[],[],null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"("numpy")", "invalid type: string \"numpy\", expected struct PythonRequirementManifest"},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest_error(c.json), c.error) << c.json;
}

TEST(RequirementManifest, WriterLeavesOutWhatIsEmpty) {
  // `packages` is written even when empty, because the reader refuses an object without it.
  EXPECT_EQ(write_requirement_manifest(Manifest{}), R"({"packages":[]})");
  EXPECT_EQ(write_requirement_manifest(Manifest{{"a", "b"}, {}, std::nullopt}), R"({"packages":["a","b"]})");
  // The writer has a fixed field order: packages, python_version, exclude_newer.
  EXPECT_EQ(write_requirement_manifest(Manifest{{"a"}, {">=3.10"}, "2025-01-01"}),
            R"({"packages":["a"],"python_version":[">=3.10"],"exclude_newer":"2025-01-01"})");
}

// An exact `numpy` and then an exact `pandas` lead the list; the rest follows in byte order with
// repeats dropped. So pandas, b, numpy, a, b becomes numpy, pandas, a, b. The match is on the
// whole string and its case: `NumPy` and `numpy>=2` are sorted like any other entry, which is why
// `b` comes before `numpy>=2`.
TEST(RequirementManifest, CanonicalFormPutsNumpyAndPandasFirst) {
  struct Case {
    std::vector<std::string> packages;
    std::vector<std::string> canonical;
  } cases[] = {
      {{"pandas", "b", "numpy", "a", "b"}, {"numpy", "pandas", "a", "b"}},
      {{"pandas", "x"}, {"pandas", "x"}},
      {{"NumPy", "numpy"}, {"numpy", "NumPy"}},
      {{"numpy>=2", "b"}, {"b", "numpy>=2"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // The date is set in each case to show that reordering the packages carries it through
    // unchanged.
    Manifest canonical = canonicalize_manifest(Manifest{c.packages, {}, "2025-01-01"});
    EXPECT_EQ(canonical.packages, c.canonical);
    EXPECT_EQ(canonical.exclude_newer, "2025-01-01");
  }
  // Version constraints are sorted as plain text, not by version, and lose their repeats: `<`
  // sorts before `>`, so `<3.13` comes first and one `>=3.10` remains.
  Manifest versions = canonicalize_manifest(Manifest{{}, {">=3.10", "<3.13", ">=3.10"}, std::nullopt});
  EXPECT_EQ(versions.python_version, (std::vector<std::string>{"<3.13", ">=3.10"}));
}

TEST(ResolveRequest, ImportHintIsOptionalInBothForms) {
  auto read = [](std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value);
    return read_resolve_request(std::move(*value));
  };
  auto without = read(R"({"requirements":{"packages":["a"]},"retained_requirements":{"packages":[]}})");
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->import_resolution);
  auto with_null = read(
      R"({"requirements":{"packages":["a"]},"retained_requirements":{"packages":[]},"import_resolution":null})");
  ASSERT_TRUE(with_null);
  // An explicit null hint must give a record equal to the one read without the key.
  EXPECT_EQ(*with_null, *without);

  // The array form nests: the outer positions are requirements, retained requirements and hint,
  // and each of the first two is itself a manifest in array form. So `[["a"]]` is a manifest whose
  // packages are `a`, and `[[]]` is one with no packages.
  auto arrays = read(R"([[["a"]],[[]],["cv2","opencv-python"]])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->requirements.packages, std::vector<std::string>{"a"});
  ASSERT_TRUE(arrays->import_resolution);
  EXPECT_EQ(*arrays->import_resolution, (PythonImportResolution{"cv2", "opencv-python"}));

  // Unlike a manifest, the hint has no optional tail: both module and distribution must be there,
  // and an error inside it fails the whole request.
  auto short_hint = read(R"([[["a"]],[[]],["cv2"]])");
  ASSERT_FALSE(short_hint);
  EXPECT_EQ(short_hint.error(), "invalid length 1, expected struct PythonImportResolution with 2 elements");
  // The retained requirements are required even when there is nothing to retain.
  auto missing = read(R"({"requirements":{"packages":[]}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `retained_requirements`");
}

TEST(ResolveRequest, WriterOrdersFieldsAndOmitsAbsentHint) {
  // The retained manifest has a version constraint but no packages, so the output shows the nested
  // writer keeping an empty `packages` while dropping the missing date.
  PythonResolveRequest request{{{"a"}, {}, std::nullopt}, {{}, {"<4"}, std::nullopt}, std::nullopt};
  EXPECT_EQ(json::record_to_string(request),
            R"({"requirements":{"packages":["a"]},"retained_requirements":{"packages":[],"python_version":["<4"]}})");
  request.import_resolution = PythonImportResolution{"yaml", "pyyaml"};
  EXPECT_EQ(json::record_to_string(request),
            R"({"requirements":{"packages":["a"]},"retained_requirements":{"packages":[],"python_version":["<4"]},)"
            R"("import_resolution":{"module":"yaml","distribution":"pyyaml"}})");
}

TEST(VersionResolveRequestAndManagedPython, ReadAndWrite) {
  auto value = json::parse(R"({"constraints":[">=3.11"]})");
  auto request = read_version_resolve_request(std::move(*value));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->constraints, std::vector<std::string>{">=3.11"});
  // A record with one field also takes the array form, and the message then says `element` in the
  // singular.
  auto empty = json::parse("[]");
  auto refused = read_version_resolve_request(std::move(*empty));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid length 0, expected struct PythonVersionResolveRequest with 1 element");

  ManagedPython managed{"/opt/python/bin/python3", {{"numpy"}, {}, std::nullopt}};
  // The value is turned into text before it is moved into the reader below; the order matters
  // because the move gives it away.
  json::Value as_value = managed_python_to_value(managed);
  EXPECT_EQ(json::to_string(as_value), R"({"python":"/opt/python/bin/python3","requirements":{"packages":["numpy"]}})");
  auto back = read_managed_python(std::move(as_value));
  ASSERT_TRUE(back);
  // Writing and reading back must give an equal record, including the requirements fields that the
  // writer left out.
  EXPECT_EQ(*back, managed);
}

}  // namespace
}  // namespace tarvick::python_records
