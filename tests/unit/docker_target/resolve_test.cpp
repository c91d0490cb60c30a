/*
 * Tests how a Docker image setting becomes a fixed image identity, from checking an inspection
 * record up to resolving a whole target. The tests on plain functions need no docker command. The
 * fixture tests put a shell script named docker first on PATH, steer it through environment
 * variables, and judge the resolver by its result and by the log of commands the script received.
 * The script counts inspections in a file, so a test that resolves more than once must clear that
 * file and the log in between.
 */
#include "docker/image.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "docker_environment.hpp"
#include "docker_target/resolve.hpp"
#include "scratch_directory.hpp"

namespace tarvick::docker_target {
namespace {

using testing_support::ScopedEnvironment;

// The rows fix these rules: Os must be exactly linux in lower case, Id must be a string, and it
// must start with sha256: including the colon. What follows the colon is not examined, so a bare
// sha256: passes. The digest is the first entry of RepoDigests; a missing or empty list, or a
// first entry that is not a string, gives no digest and no error.
TEST(DockerImage, RecordCheck) {
  struct Case {
    const char* record;
    const char* error;  // empty: accepted
    const char* id;
    std::optional<std::string> digest;
  };
  const Case cases[] = {
      {R"({"Os":"linux","Id":"sha256:abc","RepoDigests":["r@sha256:1","r@sha256:2"]})", "", "sha256:abc", "r@sha256:1"},
      {R"({"Os":"linux","Id":"sha256:"})", "", "sha256:", std::nullopt},
      {R"({"Os":"linux","Id":"sha256:x","RepoDigests":[]})", "", "sha256:x", std::nullopt},
      {R"({"Os":"linux","Id":"sha256:x","RepoDigests":[7]})", "", "sha256:x", std::nullopt},
      {R"({"Os":"windows","Id":"sha256:abc"})", "Docker targets require a Linux image", "", std::nullopt},
      {R"({"Os":"Linux","Id":"sha256:abc"})", "Docker targets require a Linux image", "", std::nullopt},
      {R"({"Id":"sha256:abc"})", "Docker targets require a Linux image", "", std::nullopt},
      {R"({"Os":"linux","Id":7})", "Docker image has no immutable ID", "", std::nullopt},
      {R"({"Os":"linux"})", "Docker image has no immutable ID", "", std::nullopt},
      {R"({"Os":"linux","Id":"sha512:abcdef"})", "Docker image ID must be a sha256 identity", "", std::nullopt},
      {R"({"Os":"linux","Id":"sha256"})", "Docker image ID must be a sha256 identity", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto identity = docker::check_image_record(*json::parse(c.record));
    if (*c.error == '\0') {
      ASSERT_TRUE(identity) << identity.error().message();
      EXPECT_EQ(identity->id, c.id);
      EXPECT_EQ(identity->digest, c.digest);
    } else {
      ASSERT_FALSE(identity);
      EXPECT_EQ(identity.error().message(), c.error);
    }
  }
}

// Source and target are each wrapped in quotes as in CSV, so a comma in a path cannot start a new
// mount option. A quote inside a field is doubled: /t"x becomes "target=/t""x".
TEST(DockerImage, MountArgumentQuotesEachField) {
  EXPECT_EQ(docker::mount_argument("/data", "/work/data", true),
            R"(type=bind,"source=/data","target=/work/data",readonly=true)");
  EXPECT_EQ(docker::mount_argument("/a,b", "/t\"x", false), R"(type=bind,"source=/a,b","target=/t""x",readonly=false)");
  // The lone byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(docker::mount_argument("/bad\xff", "/t", true),
            "type=bind,\"source=/bad\xEF\xBF\xBD\",\"target=/t\",readonly=true");
  EXPECT_EQ(docker::quote_mount_field(""), "\"\"");
  // Two quotes become four by doubling, and the enclosing pair makes six.
  EXPECT_EQ(docker::quote_mount_field("\"\""), "\"\"\"\"\"\"");
}

// A stand-in `docker` first on PATH: it logs each command (without the base
// arguments) to $STANDIN/log and answers as the scenario variables say.
// STANDIN_INSPECT lists the outcome of each successive image inspection
// (ok, missing, unreachable); STANDIN_PULL and STANDIN_BUILD are ok or fail.
const char* const kStandIn = R"(#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in
    --host|--config|--tlscacert|--tlscert|--tlskey) shift 2 ;;
    --tls|--tlsverify) shift ;;
    *) break ;;
  esac
done
echo "$*" >> "$STANDIN/log"
case "$1 $2" in
  "context inspect")
    echo '[{"Name":"default","Endpoints":{"docker":{"Host":"unix:///stand-in.sock"}}}]' ;;
  "image inspect")
    n=$(($(cat "$STANDIN/inspections" 2>/dev/null || echo 0) + 1))
    echo $n > "$STANDIN/inspections"
    outcome=$(echo $STANDIN_INSPECT | cut -d' ' -f$n)
    case "$outcome" in
      ok) echo "[{\"Os\":\"linux\",\"Id\":\"sha256:1234567\",\"RepoDigests\":[\"$4@sha256:99\"]}]" ;;
      built) echo "[{\"Os\":\"linux\",\"Id\":\"$4\"}]" ;;
      missing) echo "Error: No such image: $4" >&2; exit 1 ;;
      *) echo "Cannot connect to the Docker daemon at unix:///stand-in.sock." >&2; exit 1 ;;
    esac ;;
  "image pull")
    echo "pull progress"
    [ "$STANDIN_PULL" = ok ] || { echo "Error response from daemon: pull access denied" >&2; exit 1; } ;;
  build*)
    dir=$(dirname "$4")
    stat -c %a "$dir" > "$STANDIN/build-dir-mode"
    echo "$dir" > "$STANDIN/build-dir"
    [ "$STANDIN_BUILD" = ok ] || { echo "build failed" >&2; exit 1; }
    printf 'sha256:built1\n' > "$4" ;;
esac
)";

// Keeps the script and the files it writes in one scratch directory. The script picks word n of
// STANDIN_INSPECT for inspection n, but cut prints a line without a space whole, so a single word
// answers every inspection. With "missing ok" the first inspection fails and the second succeeds.
class StandInDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = std::filesystem::path(dir_.path()) / "docker";
    testing_support::write_text(script, kStandIn);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the scratch directory because the script itself runs cat, cut,
    // dirname and stat.
    env_.set("PATH", dir_.path() + ":" + (path != nullptr ? path : ""));
    env_.set("STANDIN", dir_.path());
    std::filesystem::create_directory(tmp());
    env_.set("TMPDIR", tmp());
    // With these unset the endpoint has to come from the script's answer to context inspect,
    // whatever the developer's shell exports.
    for (const char* name : {"DOCKER_CONFIG", "DOCKER_HOST", "DOCKER_TLS", "DOCKER_TLS_VERIFY", "DOCKER_CONTEXT"}) {
      env_.unset(name);
    }
  }

  std::string tmp() const { return dir_.path() + "/tmp"; }
  // A file that was never written reads as an empty string, so an absent log gives no lines.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_.path() + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(read("log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool build_directories_left() const {
    for (const auto& entry : std::filesystem::directory_iterator(tmp())) {
      if (entry.path().filename().string().starts_with("tarvick-image-")) return true;
    }
    return false;
  }

  // Names each variable that SetUp or a test of this fixture sets or unsets; extend it when a new
  // one is used.
  ScopedEnvironment env_{{"PATH", "STANDIN", "STANDIN_INSPECT", "STANDIN_PULL", "STANDIN_BUILD", "TMPDIR",
                          "DOCKER_CONFIG", "DOCKER_HOST", "DOCKER_TLS", "DOCKER_TLS_VERIFY", "DOCKER_CONTEXT"}};
  testing_support::ScratchDirectory dir_;
};

settings::target::Target docker_target(std::optional<std::string> image,
                                       std::optional<settings::target::PullPolicy> pull,
                                       std::optional<settings::target::Build> build = std::nullopt) {
  settings::target::Target target;
  settings::target::Docker docker;
  docker.image = std::move(image);
  docker.pull = pull;
  docker.build = std::move(build);
  target.compute = docker;
  return target;
}

// Each row gives the policy, the script's answers and the exact commands expected after the
// context lookup. Never only inspects. IfMissing, like an unset policy, inspects first and pulls
// only if the image is reported missing; an unreachable daemon is a different failure and must not
// cause a pull. Always pulls first, and a failed pull ends the resolution without falling back to
// a local image.
TEST_F(StandInDocker, PullPolicyTable) {
  using settings::target::PullPolicy;
  // The message for a failed inspection keeps the final newline of stderr; the expected text for a
  // failed pull has none.
  const std::string missing = "Docker command failed with exit status: 1: Error: No such image: img:1\n";
  struct Case {
    const char* name;
    std::optional<PullPolicy> pull;
    const char* inspections;
    const char* pull_outcome;
    std::vector<std::string> commands;
    std::string error;  // empty: resolved
  };
  const std::vector<Case> cases = {
      {"never, missing: no pull", PullPolicy::Never, "missing", "ok", {"image inspect -- img:1"}, missing},
      {"never, present", PullPolicy::Never, "ok", "ok", {"image inspect -- img:1"}, ""},
      {"unset, missing: pull and inspect again",
       std::nullopt,
       "missing missing",
       "ok",
       {"image inspect -- img:1", "image pull -- img:1", "image inspect -- img:1"},
       missing},
      {"if_missing, missing, pulled",
       PullPolicy::IfMissing,
       "missing ok",
       "ok",
       {"image inspect -- img:1", "image pull -- img:1", "image inspect -- img:1"},
       ""},
      {"if_missing, pull fails with the daemon's text",
       PullPolicy::IfMissing,
       "missing",
       "fail",
       {"image inspect -- img:1", "image pull -- img:1"},
       "Docker command failed with exit status: 1: Error response from daemon: pull access denied"},
      {"if_missing, unreachable daemon: no pull",
       PullPolicy::IfMissing,
       "unreachable",
       "ok",
       {"image inspect -- img:1"},
       "Docker command failed with exit status: 1: Cannot connect to the Docker daemon at unix:///stand-in.sock.\n"},
      {"always, pull fails before any inspection",
       PullPolicy::Always,
       "ok",
       "fail",
       {"image pull -- img:1"},
       "Docker command failed with exit status: 1: Error response from daemon: pull access denied"},
      {"always, pulled then inspected",
       PullPolicy::Always,
       "ok",
       "ok",
       {"image pull -- img:1", "image inspect -- img:1"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() + "/log");
    // A count left from the row before would shift the answers: with "missing ok" and one earlier
    // inspection, the next would be number 2 and read ok, so no pull would happen.
    std::filesystem::remove(dir_.path() + "/inspections");
    env_.set("STANDIN_INSPECT", c.inspections);
    env_.set("STANDIN_PULL", c.pull_outcome);
    auto handle = process::new_cancellation_pipe("Docker");
    ASSERT_TRUE(handle);
    auto captured = resolve_target(docker_target("img:1", c.pull), *handle);
    std::vector<std::string> expected_log = {"context inspect"};
    expected_log.insert(expected_log.end(), c.commands.begin(), c.commands.end());
    EXPECT_EQ(log(), expected_log);
    if (c.error.empty()) {
      ASSERT_TRUE(captured) << captured.error().message();
      EXPECT_EQ(captured->image, "sha256:1234567");
      // The script builds the digest from its fourth argument, the image name after the two
      // dashes, so this also shows which name was inspected.
      EXPECT_EQ(captured->digest, "img:1@sha256:99");
      EXPECT_EQ(captured->endpoint.host, "unix:///stand-in.sock");
    } else {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error().message(), c.error);
    }
  }
}

// Covers a build that succeeds and one that fails, since the directory for the ID file must be
// removed in both. The script notes the directory's path and mode while it exists, as nothing is
// left to examine afterwards.
TEST_F(StandInDocker, BuildInspectsTheTrimmedIdInAPrivateDirectoryThatIsGoneAfterwards) {
  const auto context = std::filesystem::path(dir_.path()) / "context";
  std::filesystem::create_directory(context);
  testing_support::write_text(context / "Dockerfile", "FROM scratch\n");
  const settings::target::Build build{context.string(), (context / "Dockerfile").string()};

  for (const char* outcome : {"ok", "fail"}) {
    SCOPED_TRACE(outcome);
    std::filesystem::remove(dir_.path() + "/log");
    std::filesystem::remove(dir_.path() + "/inspections");
    env_.set("STANDIN_BUILD", outcome);
    env_.set("STANDIN_INSPECT", "built");
    auto handle = process::new_cancellation_pipe("Docker");
    ASSERT_TRUE(handle);
    auto captured = resolve_target(docker_target(std::nullopt, std::nullopt, build), *handle);

    // Drops the newline written by echo. If no build ran, the text is empty, size() - 1 wraps to
    // the largest value and substr returns an empty string, which the next check refuses.
    const std::string dir = read("build-dir").substr(0, read("build-dir").size() - 1);
    EXPECT_TRUE(dir.starts_with(tmp() + "/tarvick-image-")) << dir;
    EXPECT_EQ(dir.size(), tmp().size() + std::string("/tarvick-image-").size() + 32);
    EXPECT_EQ(read("build-dir-mode"), "700\n") << "the build directory must be private to its owner";
    EXPECT_FALSE(build_directories_left());
    const auto lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "build --force-rm --iidfile " + dir + "/id --file " + build.dockerfile + " -- " + build.context);
    if (std::string(outcome) == "ok") {
      ASSERT_TRUE(captured) << captured.error().message();
      EXPECT_EQ(captured->image, "sha256:built1");
      EXPECT_EQ(captured->digest, std::nullopt);
      // Context lookup, build and inspection. The script ends the ID with a newline; passed on
      // untrimmed, it would add an empty line to the log and make four.
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2], "image inspect -- sha256:built1");
      auto description = describe_target(*captured);
      ASSERT_TRUE(description);
      EXPECT_EQ(json::to_string(*description),
                R"({"transport":{"kind":"local"},"workspace":"","compute":{"kind":"docker","image":null,"build":)"
                R"({"context":")" +
                    build.context + R"(","dockerfile":")" + build.dockerfile +
                    R"("},"image_id":"sha256:built1","repository_digest":null}})");
    } else {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error().message(), "Docker command failed with exit status: 1: build failed");
      // The script exits before it writes an ID, so there is nothing to inspect.
      EXPECT_EQ(lines.size(), 2u);
    }
  }
}

TEST_F(StandInDocker, BuildInputsMustExist) {
  const settings::target::Build build{dir_.path() + "/no-context", dir_.path() + "/no-Dockerfile"};
  auto handle = process::new_cancellation_pipe("Docker");
  ASSERT_TRUE(handle);
  auto captured = resolve_target(docker_target(std::nullopt, std::nullopt, build), *handle);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().message(),
            "Docker build.context must be an existing controller directory and build.dockerfile an existing "
            "controller file");
  // The paths are checked after the endpoint lookup but before any build command is started.
  EXPECT_EQ(log(), (std::vector<std::string>{"context inspect"}));
}

TEST(DockerImage, BuildDirectoryIsPrivateAndNeverReused) {
  testing_support::ScratchDirectory tmp;
  ScopedEnvironment env({"TMPDIR"});
  env.set("TMPDIR", tmp.path());
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  {
    // The inner block ends the directory's life before the emptiness check below. The umask
    // applies to the whole process and is put back before an assertion can leave the test.
    auto directory = docker::ImageBuildDirectory::create("0123456789abcdef0123456789abcdef");
    ::umask(old_mask);
    ASSERT_TRUE(directory) << directory.error().message();
    EXPECT_EQ(directory->path(), tmp.path() + "/tarvick-image-0123456789abcdef0123456789abcdef");
    struct stat info {};
    ASSERT_EQ(::stat(directory->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // With a file inside, removal has to take the contents too; a plain rmdir would fail.
    testing_support::write_text(directory->id_file(), "sha256:x");

    // The same name is refused while the first directory exists, not opened again.
    auto again = docker::ImageBuildDirectory::create("0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "File exists (os error 17)");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tarvick::docker_target
