// The owned microVM of a Docker Sandbox worker: the listing record, the
// command lines, and creation and retirement against a stand-in `sbx` first
// on PATH that keeps its microVMs as files and fails on demand.

#include "docker_sandbox_owner/microvm.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "docker_environment.hpp"
#include "scratch_directory.hpp"

namespace tarvick::docker_sandbox_owner {
namespace {

using docker_sandbox::Captured;
using testing_support::ScopedEnvironment;
using testing_support::ScratchDirectory;

constexpr const char* kTemplate =
    "docker.io/docker/sandbox-templates@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The second mount's target ends in a slash and its source does not. That difference shows which
// side is used: the create command takes sources, and the listing is compared with targets.
Captured session() {
  settings::target::DockerSandbox compute;
  compute.template_reference = kTemplate;
  compute.mounts = {settings::target::Mount{"/srv/stage", "/srv/stage", settings::target::MountAccess::ReadOnly},
                    settings::target::Mount{"/srv/work", "/srv/work/", settings::target::MountAccess::ReadWrite}};
  settings::target::Target target;
  target.compute = compute;
  target.workspace = "/srv/work";
  // The argument with a space checks that it stays one word in the exec command and is not split.
  target.command = std::vector<std::string>{"/srv/stage/bin/tarvick", "x y"};
  return Captured{target, "sbx version: v0.42.1 build-1"};
}

// Puts the program before its arguments, so one comparison covers both.
std::vector<std::string> argv(const tarvick::process::Command& command) {
  std::vector<std::string> words{command.program};
  words.insert(words.end(), command.args.begin(), command.args.end());
  return words;
}

TEST(SandboxCommands, CreateSharesEachSourceInOrder) {
  // A read-only source is marked with :ro and a read-write one stands bare. The second path is the
  // source /srv/work, without the slash of its target.
  EXPECT_EQ(argv(create_command(session(), "tarvick-0a")),
            (std::vector<std::string>{"sbx", "create", "--quiet", "--name", "tarvick-0a", "--template", kTemplate,
                                      "shell", "/srv/stage:ro", "/srv/work"}));
  Captured bare = session();
  // std::get returns a reference into bare, so this empties the mounts in place. The command must
  // then end at "shell" with no path after it.
  std::get<settings::target::DockerSandbox>(bare.target.compute).mounts.clear();
  EXPECT_EQ(argv(create_command(bare, "n")),
            (std::vector<std::string>{"sbx", "create", "--quiet", "--name", "n", "--template", kTemplate, "shell"}));
}

TEST(SandboxCommands, ExecRunsTheCommandWithTheLauncherWord) {
  // The two commands differ in the last word alone, which tells the program inside whether to
  // probe or to launch.
  for (bool probe : {false, true}) {
    EXPECT_EQ(
        argv(exec_command(session(), "tarvick-0a", probe)),
        (std::vector<std::string>{"sbx", "exec", "-i", "--workdir", "/srv/work", "tarvick-0a", "/srv/stage/bin/tarvick",
                                  "x y", probe ? "docker-sandbox-probe" : "docker-sandbox-launch"}));
  }
}

TEST(SandboxCommands, WorkspacesAreTheTargetsWithReadOnlyMarked) {
  // The targets as configured: a listing must report them as they stand.
  EXPECT_EQ(expected_workspaces(session()), (std::vector<std::string>{"/srv/stage:ro", "/srv/work/"}));
  // Items are quoted and escaped: the quotes inside the second item gain backslashes and its line
  // break is printed as the two characters \n, so a path cannot break up an error message.
  EXPECT_EQ(debug_list({"/a", "/b \"c\"\n"}), R"(["/a", "/b \"c\"\n"])");
  EXPECT_EQ(debug_list({}), "[]");
}

TEST(SandboxListing, ReadingRules) {
  struct Case {
    std::string json;
    std::string expected;  // the entries as name/id/workspaces, or the error
  };
  // Records may also be given by position. [[]] is a listing whose one element, the list of
  // sandboxes, is empty, while [] lacks that element and fails. Missing and repeated fields are
  // errors here too, except that workspaces may be absent.
  const Case cases[] = {
      {R"({"sandboxes":[]})", ""},
      // Extra keys of an entry and of the listing are skipped.
      {R"({"sandboxes":[{"name":"a","id":"1","status":"running","labels":{"k":"v"},"workspaces":["/w","/s:ro"]}],)"
       R"("total":1})",
       "a/1[/w,/s:ro]"},
      // An entry without workspaces has none.
      {R"({"sandboxes":[{"id":"1","name":"a"},{"name":"b","id":"2","workspaces":[]}]})", "a/1[] b/2[]"},
      {R"({"sandboxes":[["a","1",["/w"]]]})", "a/1[/w]"},
      {R"({"sandboxes":[{"name":"a"}]})", "invalid Docker Sandbox listing: missing field `id`"},
      {R"({"sandboxes":[{"name":"a","id":"1","id":"2"}]})", "invalid Docker Sandbox listing: duplicate field `id`"},
      {R"({})", "invalid Docker Sandbox listing: missing field `sandboxes`"},
      {R"({"sandboxes":[1]})", "invalid Docker Sandbox listing: invalid type: integer `1`, expected struct Sandbox"},
      {R"([[]])", ""},
      {R"([])", "invalid Docker Sandbox listing: invalid length 0, expected struct Listing with 1 element"},
      {R"("none")", "invalid Docker Sandbox listing: invalid type: string \"none\", expected struct Listing"},
      {"", "invalid Docker Sandbox listing: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto listing = read_listing(c.json);
    std::string got;
    if (listing) {
      for (const Sandbox& s : listing->sandboxes) {
        if (!got.empty()) got += " ";
        got += s.name + "/" + s.id + "[";
        // Joins the entries into one short text, such as a/1[/w,/s:ro], with a comma before each
        // path but the first. An error message lands in the same string, so a single comparison
        // below serves both outcomes.
        for (std::size_t i = 0; i < s.workspaces.size(); ++i) got += (i ? "," : "") + s.workspaces[i];
        got += "]";
      }
    } else {
      got = listing.error().message();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SandboxListing, FindOwnedTakesTheFirstExactName) {
  // The longer name comes first to show that a shared beginning is not a match, and the repeated
  // name shows that the first match wins, which is ID 2.
  std::vector<Sandbox> entries = {{"tarvick-a1", "1", {}}, {"tarvick-a", "2", {}}, {"tarvick-a", "3", {}}};
  ASSERT_NE(find_owned(entries, "tarvick-a"), nullptr);
  EXPECT_EQ(find_owned(entries, "tarvick-a")->id, "2");
  // A prefix of the listed names finds nothing, so a microVM with a similar name cannot be taken
  // for the owned one.
  EXPECT_EQ(find_owned(entries, "tarvick-"), nullptr);
  EXPECT_EQ(find_owned({}, "tarvick-a"), nullptr);
}

// A stand-in `sbx` that keeps each microVM as a file $STANDIN/vms/<name>
// holding its id, logs every call's arguments, and behaves as the scenario
// variables say:
//   STANDIN_CREATE: ok | fail-before | fail-after | hidden | hang
//   STANDIN_RM:     ok | keep | fail-gone | fail-kept
//   STANDIN_WORKSPACES: the JSON list every entry reports
const char* const kStandIn = R"SH(#!/bin/sh
echo "$*" >> "$STANDIN/log"
store="$STANDIN/vms"
mkdir -p "$store"
case "$1" in
  ls)
    printf '{"sandboxes":['
    sep=
    for f in "$store"/*; do
      [ -e "$f" ] || continue
      printf '%s{"name":"%s","id":"%s","status":"running","workspaces":%s}' "$sep" "$(basename "$f")" "$(cat "$f")" \
        "$STANDIN_WORKSPACES"
      sep=,
    done
    printf ']}\n' ;;
  create)
    name=$4
    case "$STANDIN_CREATE" in
      ok) echo "$STANDIN_ID" > "$store/$name" ;;
      fail-before) echo "virtualization unavailable" >&2; exit 1 ;;
      fail-after) echo "$STANDIN_ID" > "$store/$name"; echo "timed out" >&2; exit 1 ;;
      hidden) ;;
      hang) echo "$STANDIN_ID" > "$store/$name"; exec sleep 60 ;;
    esac ;;
  rm)
    name=$3
    case "$STANDIN_RM" in
      ok) rm -f "$store/$name" ;;
      keep) ;;
      fail-gone) rm -f "$store/$name"; echo "rm: lost contact" >&2; exit 1 ;;
      fail-kept) echo "rm: busy" >&2; exit 1 ;;
    esac ;;
esac
)SH";

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::path bin = root() / "bin";
    std::filesystem::create_directories(bin);
    // The unnamed stream closes at the end of the statement, so the script is written out in full
    // before it is run.
    std::ofstream(bin / "sbx") << kStandIn;
    ::chmod((bin / "sbx").c_str(), 0755);
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
    env_.set("STANDIN", scratch_.path());
    env_.set("STANDIN_ID", "vm-1");
    // The defaults describe a run in which everything succeeds, so a test sets just the part it
    // wants to go wrong.
    env_.set("STANDIN_CREATE", "ok");
    env_.set("STANDIN_RM", "ok");
    // These are the targets of session() with the read-only mark, in order. Creation is refused
    // when the listing reports anything else, so the two must be kept in step.
    env_.set("STANDIN_WORKSPACES", R"(["/srv/stage:ro","/srv/work/"])");
  }

  /// A microVM that exists before the owner runs.
  void existing(const std::string& name, const std::string& id) {
    std::filesystem::create_directories(root() / "vms");
    std::ofstream(root() / "vms" / name) << id << "\n";
  }
  bool listed(const std::string& name) const { return std::filesystem::exists(root() / "vms" / name); }

  /// The calls made, without the arguments of `create` after its name.
  std::vector<std::string> calls() const {
    std::ifstream in(root() / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // The template and the paths are covered by the command tests. A logged create is cut to
      // "create --quiet --name tarvick-0a", which keeps the expected lists short.
      if (line.starts_with("create ")) line = line.substr(0, line.find(" --template"));
      lines.push_back(line);
    }
    return lines;
  }

  process::CancellationPipe handle() {
    auto pipe = process::new_cancellation_pipe("Docker Sandbox");
    EXPECT_TRUE(pipe);
    return std::move(*pipe);
  }

  std::filesystem::path root() const { return scratch_.path(); }
  ScratchDirectory scratch_;
  ScopedEnvironment env_{{"PATH", "STANDIN", "STANDIN_ID", "STANDIN_CREATE", "STANDIN_RM", "STANDIN_WORKSPACES"}};
};

// Just the common beginning. Each expected message goes on with the ID in brackets, or with a note
// that there is none.
const std::string kUnconfirmed = "Docker Sandbox microVM 'tarvick-0a' ";
// The hint lists the mount sources as passed to create, so /srv/work has no slash here and
// /srv/stage has no :ro mark.
const std::string kHint =
    "; Docker Sandbox create used shared sources [\"/srv/stage\", \"/srv/work\"]; shared paths must already exist. "
    "Setup requires login, initialized provider policy, an available template, and virtualization; see "
    "docs/DOCKER_SANDBOX.md";

TEST_F(StandIn, CreatedThenRemovedAndConfirmed) {
  MicroVmGuard guard(session(), "tarvick-0a");
  auto created = guard.create_microvm(handle());
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(guard.identity());
  EXPECT_EQ(*guard.identity(), (launch_protocol::SandboxIdentity{"tarvick-0a", "vm-1"}));
  // Position 5 comes after sbx, exec, -i, --workdir and the workspace path, and holds the
  // microVM's name.
  EXPECT_EQ(argv(guard.transport_command(false))[5], "tarvick-0a");
  auto retired = guard.retire_microvm();
  EXPECT_TRUE(retired) << retired.error().message();
  EXPECT_FALSE(listed("tarvick-0a"));
  // Each listing has its purpose: the first finds the name free, the second gives the ID and the
  // paths of the new microVM, the third checks before removal that the name still means the same
  // ID, and the last confirms that it is gone.
  EXPECT_EQ(calls(), (std::vector<std::string>{"ls --json", "create --quiet --name tarvick-0a", "ls --json",
                                               "ls --json", "rm --force tarvick-0a", "ls --json"}));
}

TEST_F(StandIn, CreationOutcomes) {
  struct Case {
    const char* name;
    const char* create;
    // Null leaves the fixture's default list in place.
    const char* workspaces;
    std::string create_error;  // empty: created
    std::string retire_error;  // empty: confirmed
    bool removed;              // an rm was run
  };
  // Retirement depends on whether sbx reported success, not just on what the listing shows. The
  // hidden row ends in an empty listing and is confirmed because create had returned success. The
  // fail_before row ends in the same empty listing and is not, as a creation that failed could
  // still finish later.
  const Case cases[] = {
      {"fail_before", "fail-before", nullptr, "Docker Sandbox command failed with exit status: 1" + kHint,
       kUnconfirmed +
           "(creation ID unavailable) retirement is unconfirmed: creation returned no identity; an empty listing "
           "cannot confirm retirement of an unacknowledged creation",
       false},
      // The failed creation did make the microVM: the listing adopts and removes it, but cannot prove that the
      // creation is not still at work.
      {"fail_after", "fail-after", nullptr, "Docker Sandbox command failed with exit status: 1" + kHint,
       kUnconfirmed +
           "(vm-1) retirement is unconfirmed: removal was observed, but creation was not acknowledged and may still "
           "be in flight",
       true},
      {"hidden", "hidden", nullptr, "Docker Sandbox create succeeded but its owned microVM is absent from the listing",
       "", false},
      // The provider resolved the shared paths elsewhere: refused, and the microVM it made is removed.
      {"other_paths", "ok", R"(["/private/srv/stage:ro","/private/srv/work/"])",
       R"(Docker Sandbox resolved shared paths to ["/private/srv/stage:ro", "/private/srv/work/"]; mounts[].target )"
       "must use the provider's same absolute paths",
       "", true},
      {"read_only_lost", "ok", R"(["/srv/stage","/srv/work/"])",
       R"(Docker Sandbox resolved shared paths to ["/srv/stage", "/srv/work/"]; mounts[].target must use the )"
       "provider's same absolute paths",
       "", true},
      {"fewer_paths", "ok", R"(["/srv/stage:ro"])",
       R"(Docker Sandbox resolved shared paths to ["/srv/stage:ro"]; mounts[].target must use the provider's same )"
       "absolute paths",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A microVM left from one row would make the next creation stop at its first listing, since
    // the name would be taken.
    std::filesystem::remove_all(root() / "vms");
    std::filesystem::remove(root() / "log");
    env_.set("STANDIN_CREATE", c.create);
    if (c.workspaces != nullptr) env_.set("STANDIN_WORKSPACES", c.workspaces);
    MicroVmGuard guard(session(), "tarvick-0a");
    auto created = guard.create_microvm(handle());
    // The error is asked for just when there is no value, and an empty text stands for success.
    // These checks are not fatal, so a failing row does not hide the ones after it.
    EXPECT_EQ(created ? "" : created.error().message(), c.create_error);
    // True in each of these rows, because the create command was run whatever came of it.
    EXPECT_TRUE(guard.attempted());
    auto retired = guard.retire_microvm();
    EXPECT_EQ(retired ? "" : retired.error().message(), c.retire_error);
    // Holds for the unconfirmed rows too: the message tells what the guard can vouch for, while
    // this looks at what is left.
    EXPECT_FALSE(listed("tarvick-0a"));
    bool removed = false;
    // Searches the whole log, since the number of calls before a removal differs between rows.
    for (const std::string& call : calls()) removed = removed || call == "rm --force tarvick-0a";
    EXPECT_EQ(removed, c.removed);
    // Set back here because a row with a null list does not set the variable and would inherit the
    // previous row's paths.
    env_.set("STANDIN_WORKSPACES", R"(["/srv/stage:ro","/srv/work/"])");
  }
}

TEST_F(StandIn, NameAlreadyListedIsLeftAlone) {
  existing("tarvick-0a", "theirs");
  MicroVmGuard guard(session(), "tarvick-0a");
  auto created = guard.create_microvm(handle());
  ASSERT_FALSE(created);
  // The name alone does not prove ownership, so a microVM that was there first is neither adopted
  // nor removed.
  EXPECT_EQ(created.error().message(), "Docker Sandbox ownership name already exists; refusing to adopt or remove it");
  // The refusal comes before create is run, and this is what lets the retirement below succeed
  // without doing anything.
  EXPECT_FALSE(guard.attempted());
  EXPECT_TRUE(guard.retire_microvm());
  EXPECT_TRUE(listed("tarvick-0a"));
  // A single listing for the whole life of the guard so far: retirement did not even look again.
  EXPECT_EQ(calls(), (std::vector<std::string>{"ls --json"}));
}

TEST_F(StandIn, RemovalOutcomes) {
  struct Case {
    const char* name;
    const char* rm;
    std::string retire_error;  // empty: confirmed
  };
  // The removal's exit status does not settle the result, the listing after it does. When the
  // microVM stays, the status is added as the reason, and that is why the success_but_kept message
  // ends in a colon and a blank with nothing behind it.
  const Case cases[] = {
      {"removed", "ok", ""},
      // Gone although the removal reported a failure: the listing decides.
      {"failed_but_gone", "fail-gone", ""},
      {"success_but_kept", "keep",
       kUnconfirmed + "(vm-1) retirement is unconfirmed: microVM remains after forced removal: "},
      {"failed_and_kept", "fail-kept",
       kUnconfirmed + "(vm-1) retirement is unconfirmed: microVM remains after forced removal: Docker Sandbox command "
                      "failed with exit status: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows that keep the microVM would otherwise block the creation in the next row.
    std::filesystem::remove_all(root() / "vms");
    env_.set("STANDIN_RM", c.rm);
    MicroVmGuard guard(session(), "tarvick-0a");
    ASSERT_TRUE(guard.create_microvm(handle()));
    auto retired = guard.retire_microvm();
    EXPECT_EQ(retired ? "" : retired.error().message(), c.retire_error);
  }
}

TEST_F(StandIn, NameTakenByAnotherMicroVmIsNotRemoved) {
  MicroVmGuard guard(session(), "tarvick-0a");
  // The guard now holds the ID vm-1 for this name. Replacing the file below leaves the name listed
  // under vm-2, which is how the guard can tell the two apart.
  ASSERT_TRUE(guard.create_microvm(handle()));
  // Gone and replaced by another microVM of the same name.
  existing("tarvick-0a", "vm-2");
  auto retired = guard.retire_microvm();
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().message(),
            kUnconfirmed +
                "(vm-1) retirement is unconfirmed: owned name now identifies a different microVM; refusing "
                "removal");
  // The replacement survives. Removal goes by name, so without the ID check before it the wrong
  // microVM would be removed.
  EXPECT_TRUE(listed("tarvick-0a"));
  for (const std::string& call : calls()) EXPECT_FALSE(call.starts_with("rm")) << call;
}

TEST_F(StandIn, GoneBeforeRetirementIsConfirmedWithoutRemoval) {
  MicroVmGuard guard(session(), "tarvick-0a");
  ASSERT_TRUE(guard.create_microvm(handle()));
  // Creation was acknowledged, so once the entry has disappeared the listing alone confirms
  // retirement and no rm is needed.
  std::filesystem::remove(root() / "vms" / "tarvick-0a");
  EXPECT_TRUE(guard.retire_microvm());
  for (const std::string& call : calls()) EXPECT_FALSE(call.starts_with("rm")) << call;
}

TEST_F(StandIn, CancelledCreationIsStoppedAndRetired) {
  env_.set("STANDIN_CREATE", "hang");
  MicroVmGuard guard(session(), "tarvick-0a");
  auto cancellation = handle();
  // Cancelled while the creation runs: the runner notices it through the pipe.
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waiting for the file makes sure that the cancellation meets a running create and not the
    // listing before it, where nothing would have been made yet.
    while (!std::filesystem::exists(root() / "vms" / "tarvick-0a")) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the stand-in did not start creating within 20 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lambda holds the pipe by reference. That is sound because the thread is joined before
    // the pipe goes out of scope.
    process::cancel(cancellation);
  });
  auto created = guard.create_microvm(cancellation);
  // Must come before the fatal assertion below: returning from the test with the thread still
  // joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "Docker Sandbox setup cancelled" + kHint);
  // The create command was started but did not finish by itself, so the guard treats the creation
  // as unacknowledged.
  EXPECT_FALSE(guard.returned());
  auto retired = guard.retire_microvm();
  // The ID vm-1 was found by listing during retirement. The microVM is removed, yet the result
  // stays unconfirmed, as in the fail_after row above.
  EXPECT_EQ(retired ? "" : retired.error().message(),
            kUnconfirmed +
                "(vm-1) retirement is unconfirmed: removal was observed, but creation was not acknowledged and may "
                "still be in flight");
  EXPECT_FALSE(listed("tarvick-0a"));
}

}  // namespace
}  // namespace tarvick::docker_sandbox_owner
