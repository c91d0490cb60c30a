// The runner's reading of its configuration and the bubblewrap command line
// it builds from it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/runner/bwrap_args.hpp"
#include "sandbox/runner/config.hpp"
#include "sandbox/runner/held_paths.hpp"
#include "sandbox/runner/link_free_path.hpp"
#include "sandbox/runner/mount_check.hpp"
#include "scratch_directory.hpp"

namespace tarvick::sandbox::runner {
namespace {

namespace fs = std::filesystem;

// Host answers handed to read_config: "/cwd" becomes the workspace when the text names none, and
// "/host-tmp" is the temporary directory that the workspace preset can make writable. Being fixed,
// they keep the expected paths independent of the machine the tests run on.
const HostFacts kHost{"/cwd", "/host-tmp"};
// A macro and not a constant, because the compiler joins adjacent string literals but cannot join
// a literal with a variable.
#define ROOT_READ R"({"path":{"type":"special","value":{"kind":"root"}},"access":"read"})"
// One "filesystem" member without the braces of the object around it, so a text opens with "{",
// puts its own keys and a comma in front, and closes with "}". The policy itself is acceptable, so
// a row built on it is refused for what the row adds or leaves out.
#define RESTRICTED R"("filesystem":{"kind":"restricted","entries":[)" ROOT_READ "]}"

// Refusals come with two prefixes, and callers see the difference: "unsupported" for a key, value
// or policy the runner does not offer, "invalid" for a value of the wrong type or form, such as a
// relative path or a ledger given as a string. An unknown key is refused rather than skipped, so a
// setting the runner does not know cannot be dropped silently.
TEST(ReadConfig, RefusesWhatItCannotHonour) {
  struct Row {
    const char* text;
    // The whole message, compared exactly. An offending value is echoed as JSON, so "base" keeps
    // its quotes while 3 stands bare; an offending key is put in single quotes.
    const char* expected;
  };
  // Some rows also fix the order of the checks. The text with "extends":"base" has no filesystem
  // policy either, yet the message is about extends, so that check has to run before the one for a
  // missing policy.
  for (
      const Row& row : {
          Row{R"({"version":2})", "unsupported sandbox configuration: no filesystem policy"},
          Row{R"({)" RESTRICTED "}", "invalid sandbox configuration: no version"},
          Row{R"({"version":3,)" RESTRICTED "}", "unsupported sandbox configuration: version 3"},
          Row{R"({"version":2,"other":1,)" RESTRICTED "}", "unsupported sandbox configuration: key 'other'"},
          Row{R"({"version":2,"proxy":"http://p",)" RESTRICTED "}",
              "unsupported sandbox configuration: proxy (the native sandbox has no network proxy)"},
          Row{R"({"version":2,"extends":"base","workspace":"/w"})",
              R"(unsupported sandbox configuration: extends "base")"},
          Row{R"({"version":2,"filesystem":{"kind":"open"}})",
              R"(unsupported sandbox configuration: filesystem kind "open")"},
          Row{R"({"version":2,"filesystem":{"kind":"restricted","mode":1}})",
              "unsupported sandbox configuration: filesystem key 'mode'"},
          Row{R"({"version":2,"network":"proxied",)" RESTRICTED "}",
              R"(unsupported sandbox configuration: network "proxied")"},
          Row{R"({"version":2,"lifecycle":{"sigterm":"ignore"},)" RESTRICTED "}",
              R"(unsupported sandbox configuration: lifecycle.sigterm "ignore")"},
          Row{R"({"version":2,"lifecycle":{"after":1},)" RESTRICTED "}",
              "unsupported sandbox configuration: lifecycle key 'after'"},
          Row{R"({"version":2,"lifecycle":{"repository_ledger":2},)" RESTRICTED "}",
              "invalid sandbox configuration: lifecycle.repository_ledger 2"},
          Row{R"({"version":2,"lifecycle":{"repository_ledger":"5"},)" RESTRICTED "}",
              R"(invalid sandbox configuration: lifecycle.repository_ledger "5")"},
          Row{R"({"version":2,"lifecycle":{"repository_ledger":9,"project_record":"no"},)" RESTRICTED "}",
              R"(invalid sandbox configuration: lifecycle.project_record "no")"},
          Row{R"({"version":2,"environment":{"A":1},)" RESTRICTED "}",
              "invalid sandbox configuration: environment entry 'A': 1"},
          Row{R"({"version":2,"filesystem":{"kind":"restricted","entries":[{"path":{"type":"path","path":"rel"},)"
              R"("access":"write"}]}})",
              R"(invalid sandbox configuration: filesystem entry {"path":{"type":"path","path":"rel"},"access":"write"})"
              " (paths must be absolute)"},
          Row{R"({"version":2,"filesystem":{"kind":"restricted","entries":[{"path":{"type":"special","value":)"
              R"({"kind":"root"}},"access":"write"}]}})",
              "unsupported sandbox configuration: a writable root entry"},
      }) {
    // An accepted text has no error to read, so the ASSERT ends the test there; the text printed
    // with it tells which row it was.
    auto config = read_config(row.text, kHost);
    ASSERT_FALSE(config.has_value()) << row.text;
    EXPECT_EQ(config.error().message(), row.expected) << row.text;
  }
}

// Covers the values given and the defaults for keys left out. With no "workspace" the host's
// "/cwd" is used, with no "inherit_environment" the environment is inherited, and a ledger without
// "project_record" still counts as having the record.
TEST(ReadConfig, ReadsTheDefaultSettingsWithALifecycle) {
  auto config = read_config(
      R"({"filesystem":{"kind":"restricted","entries":[)" ROOT_READ
      R"(,{"path":{"type":"path","path":"/w/out"},"access":"write"}]},"network":"restricted","version":2,)"
      R"("lifecycle":{"private_tmp":{"environment":["TMPDIR"]},"parent_pid":7,"sigterm":"retire",)"
      R"("repository_ledger":9}})",
      kHost);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_TRUE(config->root_readable);
  EXPECT_EQ(config->workspace, "/cwd");
  // The root entry is not among the paths: it only sets root_readable, which leaves "/w/out" as
  // the single element.
  ASSERT_EQ(config->paths.size(), 1u);
  EXPECT_EQ(config->paths[0].path, "/w/out");
  EXPECT_TRUE(config->paths[0].writable);
  EXPECT_FALSE(config->network);
  EXPECT_TRUE(config->inherit_environment);
  EXPECT_EQ(config->private_tmp, std::vector<std::string>{"TMPDIR"});
  EXPECT_EQ(config->parent_pid, 7);
  EXPECT_TRUE(config->retire_on_sigterm);
  EXPECT_EQ(config->repository_ledger, 9);
  EXPECT_TRUE(config->project_record);
  // A runner on a target is handed the ledger without the project's record.
  auto on_target = read_config(R"({"filesystem":{"kind":"restricted","entries":[)" ROOT_READ R"(]},"version":2,)"
                               R"("lifecycle":{"repository_ledger":9,"project_record":false}})",
                               kHost);
  ASSERT_TRUE(on_target.has_value()) << on_target.error().message();
  EXPECT_EQ(on_target->repository_ledger, 9);
  EXPECT_FALSE(on_target->project_record);
}

// The preset supplies what the entries do not say. No entry mentions the root, yet it is readable,
// and the workspace is writable without being listed. The "project_roots" entry is resolved
// against the workspace, so "/w" with subpath ".claude" gives "/w/.claude".
TEST(ReadConfig, TheWorkspacePresetWritesTheWorkspaceAndWhatItDoesNotExclude) {
  auto config = read_config(
      R"({"extends":":workspace","workspace":"/w","workspace_options":{"exclude_tmpdir_env_var":false,)"
      R"("exclude_slash_tmp":true},"filesystem":{"kind":"restricted","entries":[{"path":{"type":"special","value":)"
      R"({"kind":"project_roots","subpath":".claude"}},"access":"read"}]},"inherit_environment":false,)"
      R"("environment":{"TARVICK_SANDBOX":"1","A":"b"},"version":2,"lifecycle":{}})",
      kHost);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_TRUE(config->root_readable);
  EXPECT_EQ(config->workspace, "/w");
  // No "network" key is given, so this is the default: closed unless the text opens it.
  EXPECT_FALSE(config->network);
  // Plain pairs let one comparison cover path, mode and order. The preset's own paths come first
  // and the configured entry last. "/host-tmp" is there because exclude_tmpdir_env_var is false,
  // and "/tmp" is not because exclude_slash_tmp is true.
  std::vector<std::pair<std::string, bool>> paths;
  for (const PathAccess& entry : config->paths) paths.emplace_back(entry.path, entry.writable);
  EXPECT_EQ(paths, (std::vector<std::pair<std::string, bool>>{{"/w", true}, {"/host-tmp", true}, {"/w/.claude", false}}));
  EXPECT_FALSE(config->inherit_environment);
  EXPECT_EQ(config->environment, (std::vector<std::pair<std::string, std::string>>{{"TARVICK_SANDBOX", "1"}, {"A", "b"}}));
  // The lifecycle object is present but empty, so its optional members must stay unset instead of
  // taking a value such as an empty list.
  EXPECT_FALSE(config->private_tmp.has_value());
  EXPECT_FALSE(config->repository_ledger.has_value());
}

// Twelve arguments in one name; it has to be a macro because a constant could not be spliced into
// a braced list. The four kernel paths are bound onto themselves read-only, and the "-try" form
// lets bwrap pass over one that this kernel lacks. They must follow "--proc", whose mount would
// otherwise cover them.
#define KERNEL_COVERS                                                                                     \
  "--ro-bind-try", "/proc/sys", "/proc/sys", "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger", \
      "--ro-bind-try", "/proc/irq", "/proc/irq", "--ro-bind-try", "/proc/bus", "/proc/bus"

// 64 << 20 is 67108864, the value the tests put in shared_memory_bytes. "--size" applies to the
// next "--tmpfs", so the two must stay side by side.
#define SHM_64M "--size", "67108864", "--tmpfs", "/dev/shm"

// A bind made after one inside it would cover the inner one, so paths are ordered by depth
// whatever order the configuration has. The input is .claude, /w, shared; the output is /w and
// /shared with one component, then /w/.claude and the private tmp with two. Paths of equal depth
// keep their given order.
TEST(BwrapArguments, MountsOuterPathsBeforeInnerOnes) {
  RunnerConfig config;
  config.root_readable = true;
  config.network = true;
  // "/w/../shared" has to be normalised before it is sorted and bound: it becomes "/shared", one
  // component deep, and not a path below /w.
  config.paths = {{"/w/.claude", false}, {"/w", true}, {"/w/../shared", true}};
  RunFacts run;
  run.shared_memory_bytes = 64 << 20;
  run.private_tmp = "/t/p";
  run.info_fd = 5;
  // "--share-net" takes back a part of "--unshare-all" and so must follow it. A writable path uses
  // plain "--bind", which fails if the source does not exist, while a read-only one uses
  // "--ro-bind-try" and may be absent. "/dev" and "/proc" turn read-only after the last mount, and
  // "--" keeps "-c" from being read as an option of bwrap.
  std::vector<std::string> expected = {
      "--die-with-parent", "--new-session", "--unshare-all", "--share-net", "--cap-drop", "ALL", "--info-fd", "5",
      "--ro-bind", "/", "/", "--dev", "/dev", SHM_64M, "--proc", "/proc", KERNEL_COVERS,
      "--bind", "/w", "/w", "--bind", "/shared", "/shared", "--ro-bind-try", "/w/.claude", "/w/.claude",
      "--bind", "/t/p", "/t/p", "--remount-ro", "/dev", "--remount-ro", "/proc", "--", "sh", "-c", "x"};
  EXPECT_EQ(bwrap_arguments(config, run, {"sh", "-c", "x"}), expected);
}

// The counterpart of the test above with the defaults left in place: no bind of "/", no
// "--share-net", and no private tmp. "/dev" and "/proc" are still set up, since a command needs
// them even where the host's root is not shown.
TEST(BwrapArguments, WithoutTheRootOnlyListedPathsAppear) {
  RunnerConfig config;
  config.paths = {{"/usr", false}};
  RunFacts run;
  run.shared_memory_bytes = 64 << 20;
  run.info_fd = 3;
  std::vector<std::string> expected = {"--die-with-parent", "--new-session", "--unshare-all", "--cap-drop", "ALL",
                                       "--info-fd", "3", "--dev", "/dev", SHM_64M, "--proc", "/proc", KERNEL_COVERS,
                                       "--ro-bind-try", "/usr", "/usr", "--remount-ro", "/dev", "--remount-ro", "/proc",
                                       "--", "true"};
  EXPECT_EQ(bwrap_arguments(config, run, {"true"}), expected);
}

// Protected paths are sorted by depth together with the configured ones. /w comes first, then
// .git, .agents and .claude at depth two, then /w/.agents/scratch and /w/vendor/.git at depth
// three, where the configured path precedes the protected one. Put before /w, the protecting binds
// would be covered by the writable mount and protect nothing.
TEST(BwrapArguments, ProtectedPathsAreBoundReadOnlyAfterTheirWritableParentWithTheSocketFilter) {
  RunnerConfig config;
  config.root_readable = true;
  // The read entry for .claude gives way to its protection, which binds it
  // even where it did not exist; a writable path inside a protected one
  // still comes after it.
  config.paths = {{"/w/.claude", false}, {"/w", true}, {"/w/.agents/scratch", true}};
  // The descriptor numbers here are not open files. The arguments are compared as text, so
  // distinct numbers are enough to show which descriptor ended up with which path.
  RunFacts run;
  run.shared_memory_bytes = 64 << 20;
  // Each is bound from the descriptor that held it when it was checked:
  // another server's cell may have moved its name meanwhile.
  run.protected_binds = {{"/w/.git", 7}, {"/w/.agents", 8}, {"/w/.claude", 9}, {"/w/vendor/.git", 10}};
  run.info_fd = 4;
  run.seccomp_fd = 6;
  // "/w/.claude" appears once, bound from descriptor 9: its "--ro-bind-try" is gone.
  // "--ro-bind-fd" takes the descriptor first and then the destination, unlike "--ro-bind", which
  // takes two paths.
  std::vector<std::string> expected = {"--die-with-parent",
                                       "--new-session",
                                       "--unshare-all",
                                       "--cap-drop",
                                       "ALL",
                                       "--info-fd",
                                       "4",
                                       "--seccomp",
                                       "6",
                                       "--ro-bind",
                                       "/",
                                       "/",
                                       "--dev",
                                       "/dev",
                                       SHM_64M,
                                       "--proc",
                                       "/proc",
                                       KERNEL_COVERS,
                                       "--bind",
                                       "/w",
                                       "/w",
                                       "--ro-bind-fd",
                                       "7",
                                       "/w/.git",
                                       "--ro-bind-fd",
                                       "8",
                                       "/w/.agents",
                                       "--ro-bind-fd",
                                       "9",
                                       "/w/.claude",
                                       "--bind",
                                       "/w/.agents/scratch",
                                       "/w/.agents/scratch",
                                       "--ro-bind-fd",
                                       "10",
                                       "/w/vendor/.git",
                                       "--remount-ro",
                                       "/dev",
                                       "--remount-ro",
                                       "/proc",
                                       "--",
                                       "true"};
  EXPECT_EQ(bwrap_arguments(config, run, {"true"}), expected);
}

// With a gate the size and tmpfs arguments move from just behind "/dev" to just behind "--file".
// Were shared memory mounted first, the gate's file would stay visible in it; were "/dev" already
// read-only, the file could not be created.
TEST(BwrapArguments, TheGateComesAfterEveryMountAndSharedMemoryHidesIt) {
  // bwrap reads the gate once every path is mounted; /dev/shm, mounted
  // after it, hides the file it fills, and /dev becomes read-only last.
  RunnerConfig config;
  config.paths = {{"/w", true}};
  RunFacts run;
  run.shared_memory_bytes = 64 << 20;
  run.info_fd = 3;
  run.gate_fd = 5;
  // Given deepest first on purpose: /w/.git with two components must still be bound before
  // /w/deep/er/.git with four.
  run.protected_binds = {{"/w/deep/er/.git", 6}, {"/w/.git", 7}};
  std::vector<std::string> expected = {"--die-with-parent",
                                       "--new-session",
                                       "--unshare-all",
                                       "--cap-drop",
                                       "ALL",
                                       "--info-fd",
                                       "3",
                                       "--dev",
                                       "/dev",
                                       "--proc",
                                       "/proc",
                                       KERNEL_COVERS,
                                       "--bind",
                                       "/w",
                                       "/w",
                                       "--ro-bind-fd",
                                       "7",
                                       "/w/.git",
                                       "--ro-bind-fd",
                                       "6",
                                       "/w/deep/er/.git",
                                       "--file",
                                       "5",
                                       "/dev/shm/.gate",
                                       SHM_64M,
                                       "--remount-ro",
                                       "/dev",
                                       "--remount-ro",
                                       "/proc",
                                       "--",
                                       "true"};
  EXPECT_EQ(bwrap_arguments(config, run, {"true"}), expected);
}

// "/dev/null" bound over "/proc/keys" makes reading it give nothing. It takes "--dev-bind" because
// an ordinary bind forbids device access, and opening the file would then fail instead of showing
// it empty. The bind comes after "--proc" so that it lies on the new mount. It depends on a flag
// because a kernel without the file offers no place to bind onto.
TEST(BwrapArguments, TheKeyListingShowsEmptyWhereTheKernelHasOne) {
  RunnerConfig config;
  RunFacts run;
  run.info_fd = 3;
  run.hide_key_listing = true;
  run.shared_memory_bytes = 64 << 20;
  std::vector<std::string> expected = {"--die-with-parent", "--new-session", "--unshare-all", "--cap-drop", "ALL",
                                       "--info-fd", "3", "--dev", "/dev", SHM_64M, "--proc", "/proc", KERNEL_COVERS,
                                       "--dev-bind", "/dev/null", "/proc/keys", "--remount-ro", "/dev",
                                       "--remount-ro", "/proc", "--", "true"};
  EXPECT_EQ(bwrap_arguments(config, run, {"true"}), expected);
}

TEST(BwrapArguments, HeldPathsAreBoundFromTheirDescriptorsInTheSameOrder) {
  // Each configured path and the private tmp held since its check is bound
  // from that descriptor where it was bound by name; a read-only one held by
  // none did not exist and is left out, and one a protected path stands for
  // gives way to it.
  RunnerConfig config;
  config.root_readable = true;
  // By depth these give /w and /shared, then .claude and out. "/absent" drops out for its
  // descriptor of -1, and the configured "/w/.git" for the protected one.
  config.paths = {{"/w/.claude", false}, {"/w", true},       {"/w/../shared", true},
                  {"/absent", false},    {"/w/.git", false}, {"/w/out", true}};
  RunFacts run;
  run.shared_memory_bytes = 64 << 20;
  run.info_fd = 3;
  // Entries stand in the order of config.paths and carry the normalised name, so "/w/../shared" is
  // matched as "/shared". Number 15 must not turn up in the arguments: /w/.git is bound from 7,
  // the descriptor of its protection.
  run.held_paths = {{"/w/.claude", 11}, {"/w", 12}, {"/shared", 13}, {"/absent", -1}, {"/w/.git", 15}, {"/w/out", 16}};
  run.private_tmp = "/t/p";
  run.private_tmp_fd = 14;
  run.protected_binds = {{"/w/.git", 7}};
  // Within depth two the order is configured paths, private tmp, protected paths: 11 and 16, then
  // 14, then 7. Read-only binds use the form without "-try", since holding the path has already
  // settled whether it exists.
  std::vector<std::string> expected = {"--die-with-parent",
                                       "--new-session",
                                       "--unshare-all",
                                       "--cap-drop",
                                       "ALL",
                                       "--info-fd",
                                       "3",
                                       "--ro-bind",
                                       "/",
                                       "/",
                                       "--dev",
                                       "/dev",
                                       SHM_64M,
                                       "--proc",
                                       "/proc",
                                       KERNEL_COVERS,
                                       "--bind-fd",
                                       "12",
                                       "/w",
                                       "--bind-fd",
                                       "13",
                                       "/shared",
                                       "--ro-bind-fd",
                                       "11",
                                       "/w/.claude",
                                       "--bind-fd",
                                       "16",
                                       "/w/out",
                                       "--bind-fd",
                                       "14",
                                       "/t/p",
                                       "--ro-bind-fd",
                                       "7",
                                       "/w/.git",
                                       "--remount-ro",
                                       "/dev",
                                       "--remount-ro",
                                       "/proc",
                                       "--",
                                       "true"};
  EXPECT_EQ(bwrap_arguments(config, run, {"true"}), expected);
}

// 64 bits wide, because products such as 24576 * kMiB, which is 24 GiB, do not fit in 32.
constexpr std::uint64_t kMiB = 1024 * 1024;

// An eighth of physical memory, kept between 64 MiB and 1 GiB. 256 MiB would give 32 and is raised
// to 64; 1024 MiB gives 128; 8192 MiB gives exactly the upper bound; 24576 MiB would give 3072 and
// is cut to 1024. A size of 0 ends at the lower bound, and the largest 64-bit value must reach the
// upper one without wrapping round.
TEST(BwrapArguments, SharedMemoryIsAnEighthOfTheMachineWithinItsBounds) {
  struct Case {
    std::uint64_t physical;
    std::uint64_t expected;
  };
  for (const Case& c :
       {Case{0, 64 * kMiB}, Case{256 * kMiB, 64 * kMiB}, Case{1024 * kMiB, 128 * kMiB}, Case{4096 * kMiB, 512 * kMiB},
        Case{8192 * kMiB, 1024 * kMiB}, Case{24576 * kMiB, 1024 * kMiB}, Case{~std::uint64_t{0}, 1024 * kMiB}}) {
    EXPECT_EQ(shared_memory_bytes(c.physical), c.expected) << c.physical;
  }
}

// The kernel writes a space, a backslash and a newline in paths as octal escapes: \040, \134 and
// \012. Both path fields have to be decoded, or a path with a space would not match its configured
// name. The second line also has an optional field, "shared:1", before the lone dash, which the
// first lacks. A line that does not parse is left out without spoiling the others.
TEST(MountCheck, ReadsMountinfoWithItsEscapes) {
  auto entries = parse_mountinfo(
      "100 70 254:0 /w/with\\040space /newroot/w/with\\040space ro,nosuid - ext4 /dev/vda rw\n"
      "101 100 0:24 / /newroot/back\\134slash\\012line rw,relatime shared:1 - tmpfs tmpfs rw\n"
      "garbage\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 100u);
  EXPECT_EQ(entries[0].parent, 70u);
  EXPECT_EQ(entries[0].device, "254:0");
  EXPECT_EQ(entries[0].root, "/w/with space");
  EXPECT_EQ(entries[0].mount_point, "/newroot/w/with space");
  // Taken from the mount's own options, "ro,nosuid", and not from the file system's options at the
  // end of the line, which say "rw". A read-only bind of a writable file system looks just like
  // this.
  EXPECT_TRUE(entries[0].read_only);
  EXPECT_EQ(entries[1].mount_point, "/newroot/back\\slash\nline");
  EXPECT_FALSE(entries[1].read_only);
}

// A protected mount has to pass several checks at once. The mount table must show it read-only, on
// the held file's device, and coming from the place its parent mount implies: /w shows /srv/w, so
// /w/lib/.git must show /srv/w/lib/.git. The lookup must also end on that mount and that inode.
// The failing rows each break one part, so dropping a check makes a row fail.
TEST(MountCheck, AProtectedMountCountsOnlyOnTheVeryFileItShows) {
  // The writable workspace (/w on the host's /data file system, mounted
  // there from its directory /srv/w) and a protected path inside it.
  const std::string workspace = "70 60 254:1 /srv/w /newroot/w rw,nosuid - ext4 /dev/vdb rw\n";
  // What fstat would report for the held descriptor; device and inode are the fields that identify
  // the file. The device is the number the mount table writes as 254:1.
  struct stat held {};
  held.st_dev = makedev(254, 1);
  held.st_ino = 42;
  // What a lookup of the path ended on: mount id, device and inode. The id 100 is that of the
  // protecting mount in the rows, so the row with 101 stands for a lookup that ended on some other
  // mount.
  BoundPath::Seen found{100, makedev(254, 1), 42};
  struct Row {
    const char* why;
    std::string mounts;
    std::optional<BoundPath::Seen> seen;
    bool misplaced;
  };
  for (const Row& row : {
           Row{"bound on itself", workspace + "100 70 254:1 /srv/w/lib/.git /newroot/w/lib/.git ro - ext4 x rw\n",
               found, false},
           // A parent moved aside: bubblewrap made the path anew and bound
           // the real one, now elsewhere, there.
           Row{"bound on a path made in its place",
               workspace + "100 70 254:1 /srv/w/lib.x/.git /newroot/w/lib/.git ro - ext4 x rw\n", found, true},
           Row{"bound writable", workspace + "100 70 254:1 /srv/w/lib/.git /newroot/w/lib/.git rw - ext4 x rw\n", found,
               true},
           Row{"not bound", workspace, std::nullopt, true},
           Row{"the lookup finds another mount",
               workspace + "100 70 254:1 /srv/w/lib/.git /newroot/w/lib/.git ro - ext4 x rw\n",
               BoundPath::Seen{101, makedev(254, 1), 42}, true},
           Row{"the lookup finds another file",
               workspace + "100 70 254:1 /srv/w/lib/.git /newroot/w/lib/.git ro - ext4 x rw\n",
               BoundPath::Seen{100, makedev(254, 1), 43}, true},
           Row{"another file system's path of the same name",
               workspace + "100 70 254:2 /srv/w/lib/.git /newroot/w/lib/.git ro - ext4 x rw\n", found, true},
           // The last mount made there is the one that counts.
           Row{"covered by a later mount",
               workspace + "100 70 254:1 /srv/w/lib/.git /newroot/w/lib/.git ro - ext4 x rw\n"
                           "101 100 254:1 /srv/w/other /newroot/w/lib/.git ro - ext4 x rw\n",
               found, true},
       }) {
    // No needs are given for the path, so it is judged by the defaults, which are those of a
    // protected path: read-only, and in its proper place. The result names the paths found
    // misplaced, and an empty list means that the mounts are as they should be.
    auto misplaced = misplaced_mounts(parse_mountinfo(row.mounts), kNewRoot, {{"/w/lib/.git", held, row.seen}});
    EXPECT_EQ(misplaced, row.misplaced ? std::vector<std::string>{"/w/lib/.git"} : std::vector<std::string>{})
        << row.why;
  }
  // A file system mounted at its own root, and a protected path that is the
  // root of a file system of its own.
  held.st_dev = makedev(0, 40);
  // The parent shows its file system from "/", so the expected place is "/" joined with "/.git",
  // which must come out as "/.git" and not with a doubled slash.
  EXPECT_TRUE(misplaced_mounts(parse_mountinfo("70 60 0:40 / /newroot/w rw - tmpfs t rw\n"
                                               "100 70 0:40 /.git /newroot/w/.git ro - tmpfs t rw\n"),
                               kNewRoot, {{"/w/.git", held, BoundPath::Seen{100, makedev(0, 40), 42}}})
                  .empty());
  // Three mounts lie on top of one another here. The bind, 100, has to be compared with its parent
  // 80, which is on the same device and also shows "/", and not with the workspace mount 70 on
  // device 254:1. Mount 80 is writable, but the later read-only one is what counts.
  EXPECT_TRUE(misplaced_mounts(parse_mountinfo("70 60 254:1 /srv/w /newroot/w rw - ext4 x rw\n"
                                               "80 70 0:40 / /newroot/w/.git rw - tmpfs t rw\n"
                                               "100 80 0:40 / /newroot/w/.git ro - tmpfs t rw\n"),
                               kNewRoot, {{"/w/.git", held, BoundPath::Seen{100, makedev(0, 40), 42}}})
                  .empty());
}

// The first flag of the needs says whether the mount must be writable, and a mismatch counts
// either way. The second permits a parent on another file system, where no place can be derived
// from the parent. It does not switch the place check off: over the host's root, /w must still
// show /w, and /w.x is misplaced.
TEST(MountCheck, AConfiguredMountCountsWithItsModeAndMayLieOverAnotherFileSystem) {
  // A writable root on a tmpfs new root (no host root shown) and one bound
  // over the host's root, and a read-only entry inside the first.
  struct stat held {};
  held.st_dev = makedev(254, 1);
  held.st_ino = 42;
  BoundPath::Seen found{100, makedev(254, 1), 42};
  // Device 0:30 differs from the held file's 254:1, so the source /srv/w cannot be compared with
  // anything in this parent. The host root below shares the device, which makes the comparison
  // possible.
  const std::string tmpfs_root = "60 50 0:30 / /newroot rw - tmpfs t rw\n";
  const std::string host_root = "60 50 254:1 / /newroot ro - ext4 x rw\n";
  struct Row {
    const char* why;
    std::string mounts;
    MountNeeds needs;
    bool misplaced;
  };
  for (const Row& row : {
           Row{"writable over the tmpfs",
               tmpfs_root + "100 60 254:1 /srv/w /newroot/w rw - ext4 x rw\n",
               {true, true},
               false},
           Row{"read-only where it must be writable",
               tmpfs_root + "100 60 254:1 /srv/w /newroot/w ro - ext4 x rw\n",
               {true, true},
               true},
           Row{"writable where it must be read-only",
               tmpfs_root + "100 60 254:1 /srv/w /newroot/w rw - ext4 x rw\n",
               {false, true},
               true},
           Row{"read-only over the tmpfs",
               tmpfs_root + "100 60 254:1 /srv/w /newroot/w ro - ext4 x rw\n",
               {false, true},
               false},
           // A protected path never lies over another file system.
           Row{"a protected path over the tmpfs",
               tmpfs_root + "100 60 254:1 /srv/w /newroot/w ro - ext4 x rw\n",
               {false, false},
               true},
           // Over the host's root, the place counts as for a protected path.
           Row{"writable on itself", host_root + "100 60 254:1 /w /newroot/w rw - ext4 x rw\n", {true, true}, false},
           Row{"writable on a path made in its place",
               host_root + "100 60 254:1 /w.x /newroot/w rw - ext4 x rw\n",
               {true, true},
               true},
       }) {
    auto misplaced = misplaced_mounts(parse_mountinfo(row.mounts), kNewRoot, {{"/w", held, found, row.needs}});
    EXPECT_EQ(misplaced, row.misplaced ? std::vector<std::string>{"/w"} : std::vector<std::string>{}) << row.why;
  }
}

// Holding opens the path and keeps the descriptor, so a later bind reaches the file that was
// checked even if its name is moved. A writable path must be free of links, while a read-only one
// is followed through them to wherever the lookup ends.
TEST(HoldPath, AWritablePathIsHeldAsCheckedAndAReadOnlyOneAsTheLookupReachesIt) {
  testing_support::ScratchDirectory scratch;
  fs::path root = scratch.path();
  fs::create_directories(root / "real" / "out");
  fs::create_symlink(root / "real", root / "parent-link");
  fs::create_symlink(root / "real" / "out", root / "real" / "final-link");
  struct stat real {};
  ASSERT_EQ(::stat((root / "real" / "out").c_str(), &real), 0);
  // Device and inode together identify a file whatever name led to it, which is what shows that
  // the three spellings below reach one directory.
  auto same_file = [&](int fd) {
    struct stat held {};
    return ::fstat(fd, &held) == 0 && held.st_dev == real.st_dev && held.st_ino == real.st_ino;
  };
  auto writable = hold_writable_path((root / "real" / "out").string());
  ASSERT_TRUE(writable.has_value()) << writable.error().message();
  EXPECT_TRUE(same_file(writable->get()));
  // What check_writable_path refuses, holding refuses too.
  for (const char* refused : {"parent-link/out", "real/final-link", "absent"}) {
    // Three separate reasons: a link in a parent, a link as the last component, and a path that
    // does not exist. A writable path has to exist beforehand; its absence is an error here and
    // not a path to leave out.
    EXPECT_FALSE(hold_writable_path((root / refused).string()).has_value()) << refused;
  }
  for (const char* reached : {"real/out", "parent-link/out", "real/final-link"}) {
    // The result has two layers. The outer one fails when the lookup goes wrong; the inner one is
    // empty when there is simply nothing at the path. Both must be checked before the descriptor
    // is read.
    auto read_only = hold_read_only_path((root / reached).string());
    ASSERT_TRUE(read_only.has_value()) << reached;
    ASSERT_TRUE(read_only->has_value()) << reached;
    EXPECT_TRUE(same_file((*read_only)->get())) << reached;
  }
  // Even the parent is missing here, which still counts as absent: success without a descriptor.
  auto absent = hold_read_only_path((root / "absent" / "x").string());
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // One the lookup cannot pass is refused, as bubblewrap refused it by name.
  {
    // A regular file used as a parent directory makes the lookup fail with "Not a directory",
    // error 20. That is no absence, so it has to surface as an error instead of the path being
    // quietly left out.
    std::FILE* file = std::fopen((root / "file").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  auto not_a_directory = hold_read_only_path((root / "file" / "x").string());
  ASSERT_FALSE(not_a_directory.has_value());
  EXPECT_EQ(not_a_directory.error().message(),
            "cannot use read-only path '" + (root / "file" / "x").string() + "': Not a directory (os error 20)");
}

// Each configured path gets one slot in binds, in the order of the configuration, and the slot has
// three possible states: a descriptor, -1 for an absent path, or no value where the path is to be
// bound by name. The arguments depend on these states being kept apart.
TEST(HoldConfiguredPaths, EachPathIsHeldAsItsKindIsReached) {
  testing_support::ScratchDirectory scratch;
  fs::path root = scratch.path();
  fs::create_directories(root / "w" / "docs");
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", root / "w" / "link");
  auto inode = [](const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
  };
  auto inode_of = [](int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
  };
  RunnerConfig config;
  // One path for each outcome: writable and present, read-only with a "." to be normalised away,
  // read-only and absent, and read-only through a link.
  config.paths = {{(root / "w").string(), true},
                  {(root / "w" / "." / "docs").string(), false},
                  {(root / "w" / "absent").string(), false},
                  {(root / "w" / "link").string(), false}};
  auto held = hold_configured_paths(config);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_EQ(held->binds.size(), 4u);
  ASSERT_TRUE(held->binds[0] && held->binds[1] && held->binds[2]);
  EXPECT_EQ(held->binds[0]->path, (root / "w").string());
  EXPECT_EQ(inode_of(held->binds[0]->fd), inode(root / "w"));
  // Under its normalised name, as bubblewrap's arguments find it.
  EXPECT_EQ(held->binds[1]->path, (root / "w" / "docs").string());
  EXPECT_EQ(inode_of(held->binds[1]->fd), inode(root / "w" / "docs"));
  // Absent: left out, as by name.
  EXPECT_EQ(held->binds[2]->fd, -1);
  // Reached through a link: bound by name.
  EXPECT_FALSE(held->binds[3].has_value());
  // Two descriptors for four paths: those of w and docs. The absent path and the linked one have
  // none.
  EXPECT_EQ(held->fds.size(), 2u);

  // A writable path through a link is refused as its check refuses it.
  config.paths.push_back({(root / "w" / "link").string(), true});
  // One refused writable path fails the whole call, although the four before it were held without
  // trouble. The path is itself the link, so the message names it twice.
  auto refused = hold_configured_paths(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "writable path '" + (root / "w" / "link").string() +
                                           "' passes through the symbolic link '" + (root / "w" / "link").string() +
                                           "'");
}

// The path is examined component by component, and the error names the link that was met as well
// as the path asked for. For parent-link/out that is parent-link, which tells the user which part
// to replace.
TEST(CheckWritablePath, RefusesSymbolicLinksAnywhereOnThePath) {
  testing_support::ScratchDirectory scratch;
  fs::path root = scratch.path();
  fs::create_directories(root / "real" / "out");
  fs::create_symlink(root / "real", root / "parent-link");
  fs::create_symlink(root / "real" / "out", root / "real" / "final-link");
  EXPECT_TRUE(check_writable_path((root / "real" / "out").string()).has_value());
  // ".." and a trailing slash are no reason to refuse: the path normalises to real/out, which has
  // no link in it.
  EXPECT_TRUE(check_writable_path((root / "real" / ".." / "real" / "out/").string()).has_value());
  auto parent = check_writable_path((root / "parent-link" / "out").string());
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().message(), "writable path '" + (root / "parent-link" / "out").string() +
                                          "' passes through the symbolic link '" + (root / "parent-link").string() + "'");
  // The link leads to a directory that is itself accepted above, so the refusal comes from the
  // link and not from where it points.
  auto final_link = check_writable_path((root / "real" / "final-link").string());
  ASSERT_FALSE(final_link.has_value());
  EXPECT_NE(final_link.error().message().find("passes through the symbolic link"), std::string::npos);
  // A missing path gets a message of its own with the system's error, so that it is not mistaken
  // for a link.
  auto missing = check_writable_path((root / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "cannot use writable path '" + (root / "absent").string() +
                                           "': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarvick::sandbox::runner
