/*
 * Checks where a pids control group is placed, how its limit is worked out, and what a real group
 * does to the processes that join it. The path and limit cases feed fixed texts and numbers to the
 * functions, and one test recomputes the limit from /proc and /sys. The last tests work on the
 * live cgroup file system: they skip when create gives no group, move children in through a join
 * step run before exec, and then look at which directories remain.
 */
#include "common/process/pids_cgroup.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/process/reap.hpp"

namespace tarvick::process {
namespace {

// Mount lines as /proc/self/mountinfo shows them.
constexpr const char* kUnified = "35 25 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
// Here pids appears only in the options of the v1 mount at /sys/fs/cgroup/pids, so the answer has
// to come from that line although a cgroup2 mount is listed before it.
constexpr const char* kHybrid =
    "30 25 0:26 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
    "31 30 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
    "32 30 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "33 30 0:29 / /sys/fs/cgroup/pids rw shared:12 - cgroup cgroup rw,pids\n";
// The fourth field is the group the mount shows as its root, so /docker/abc/w is found at
// /sys/fs/cgroup/pids/w: the root is cut off the front and the rest follows the mount point.
constexpr const char* kContainerV1 = "40 30 0:29 /docker/abc /sys/fs/cgroup/pids ro master:1 - cgroup cgroup rw,pids\n";
constexpr const char* kNoCgroup = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";

TEST(PidsParentDirectory, FindsThisProcesssGroupInTheHierarchyThatCarriesPids) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string cgroup;
    std::optional<std::string> expected;
  };
  // /docker/abcd begins with the same letters as the mount root /docker/abc but is no group below
  // it, so a plain prefix comparison would wrongly accept it.
  const Case cases[] = {
      {"unified, own group", kUnified, "0::/user.slice/s.scope\n", "/sys/fs/cgroup/user.slice/s.scope"},
      {"unified, root group", kUnified, "0::/\n", "/sys/fs/cgroup"},
      {"hybrid takes the v1 pids hierarchy", kHybrid, "4:memory:/job/7\n3:pids:/\n0::/\n", "/sys/fs/cgroup/pids"},
      {"hybrid, nested group", kHybrid, "3:pids:/a/b\n0::/\n", "/sys/fs/cgroup/pids/a/b"},
      {"v1 controllers listed together", kHybrid, "3:cpu,pids:/x\n", "/sys/fs/cgroup/pids/x"},
      {"container mount rooted at its own group", kContainerV1, "3:pids:/docker/abc\n", "/sys/fs/cgroup/pids"},
      {"container mount, group below its root", kContainerV1, "3:pids:/docker/abc/w\n", "/sys/fs/cgroup/pids/w"},
      {"group outside what the mount shows", kContainerV1, "3:pids:/docker/abcd\n", std::nullopt},
      {"no cgroup file system", kNoCgroup, "0::/\n", std::nullopt},
      {"pids listed but not mounted", kNoCgroup, "3:pids:/\n", std::nullopt},
      {"v1 pids mounted but this process not in it", kHybrid, "4:memory:/\n", std::nullopt},
      {"empty texts", "", "", std::nullopt},
      {"a cut mount line", "33 30 0:29 / /sys/fs/cgroup/pids rw - cgroup\n", "3:pids:/\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pids_parent_directory(c.mountinfo, c.cgroup), c.expected) << c.name;
  }
}

TEST(WorkerPidsLimit, ScalesWithTheProcessorsWithinTheKernelsTables) {
  struct Case {
    const char* name;
    std::uint64_t cpus;
    std::uint64_t pid_max;
    std::uint64_t threads_max;
    std::uint64_t expected;
  };
  // Stands for a table that could not be read: as the largest value it never lowers the minimum,
  // and its half is still far above 32768.
  constexpr std::uint64_t unread = std::numeric_limits<std::uint64_t>::max();
  // With 45 processors 2 * 45 * 45 is 4050, under the least bound; with 46 it is 4232. The absurd
  // count expects 2 << 40, which is 2 * cpus * cpus at 2^20 processors, so the count has to be
  // held there before it is squared.
  const Case cases[] = {
      {"a laptop keeps the least bound", 8, 32768, 126000, 4096},
      {"45 processors still fit in it", 45, 46080, 500000, 4096},
      {"46 processors need more", 46, 47104, 500000, 4232},
      // mclapply(mc.cores = 64) with 64 BLAS threads each is 4096 alone.
      {"64 processors", 64, 65536, 1000000, 8192},
      {"256 processors", 256, 262144, 4000000, 131072},
      {"capped at half of pid_max", 256, 131072, 4000000, 65536},
      {"capped at half of threads-max", 128, 4194304, 20000, 10000},
      {"never below the least bound, even above half a small table", 64, 6000, 6000, 4096},
      {"tables that could not be read", 128, unread, unread, 32768},
      {"no processor counted", 0, 32768, 32768, 4096},
      {"absurd processor counts do not overflow", unread, unread, unread, 2ULL << 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(worker_pids_limit({c.cpus, c.pid_max, c.threads_max}), c.expected) << c.name;
  }
  EXPECT_GE(machine_worker_pids_limit(), kMinimumWorkerPidsLimit);
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The processors the kernel lists as online, counted from its own list
/// ("0-3,8,10-11").
std::uint64_t online_processors() {
  std::istringstream list(read_text("/sys/devices/system/cpu/online"));
  std::uint64_t count = 0;
  std::string range;
  // For the list "0-3,8,10-11" the ranges add 4 + 1 + 2 = 7.
  while (std::getline(list, range, ',')) {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    char dash = 0;
    std::istringstream bounds(range);
    if (!(bounds >> first)) break;
    // A lone number such as 8 has no dash to read, so the range ends where it starts and counts as
    // one.
    last = bounds >> dash >> last && dash == '-' ? last : first;
    count += last - first + 1;
  }
  return count;
}

TEST(WorkerPidsLimit, IsMadeOfThisMachinesProcessorsAndKernelTables) {
  const std::uint64_t cpus = online_processors();
  ASSERT_GT(cpus, 0u) << "no online processor listed";
  std::uint64_t pid_max = 0;
  std::uint64_t threads_max = 0;
  std::istringstream pid_table(read_text("/proc/sys/kernel/pid_max"));
  std::istringstream thread_table(read_text("/proc/sys/kernel/threads-max"));
  // Stops here if a table cannot be read, before a leftover 0 is compared with anything.
  ASSERT_TRUE(pid_table >> pid_max);
  ASSERT_TRUE(thread_table >> threads_max);

  const PidsLimitInputs read = machine_pids_limit_inputs();
  EXPECT_EQ(read.cpus, cpus);
  EXPECT_EQ(read.pid_max, pid_max);
  EXPECT_EQ(read.threads_max, threads_max);
  // Twice a thread per processor in a process per processor, within half
  // the smaller table, never below the least bound.
  const std::uint64_t bound =
      std::max<std::uint64_t>(kMinimumWorkerPidsLimit, std::min(2 * cpus * cpus, std::min(pid_max, threads_max) / 2));
  EXPECT_EQ(machine_worker_pids_limit(), bound);
}

// Where no group can be made here (not root, no pids controller this
// process may extend) these skip: the end-to-end tests require one where
// the machine allows it.

TEST(PidsCgroup, BoundsWhatAJoinedChildStartsAndIsRemovedWhenDropped) {
  std::optional<PidsCgroup> group = PidsCgroup::create(6);
  if (!group) GTEST_SKIP() << "no pids control group can be made here";
  const std::string directory = group->directory();
  EXPECT_EQ(read_text(directory + "/pids.max"), "6\n");

  // The shell and five sleepers fill the bound; the next start is refused.
  Command storm("/bin/sh");
  storm.arg("-c").arg("i=0; while [ $i -lt 10 ]; do sleep 30 & i=$((i+1)); done");
  // The sleepers outlive the shell; their shared process group lets the kill below reach them by
  // the negative pid even after the shell is reaped.
  storm.new_process_group = true;
  storm.stdout_mode = storm.stderr_mode = Stdio::Null;
  // The join happens before the shell is executed, so the shell itself counts towards the six and
  // its children are born in the group.
  storm.pre_exec.push_back(group->join_step());
  auto child = spawn(storm);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto status = reap(child->pid);
  ASSERT_TRUE(status.has_value());
  // dash ends at a refused fork ("Cannot fork").
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(read_text(directory + "/pids.events").find("max "), std::string::npos);
  ::kill(-child->pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The kernel refuses to remove a group that still holds processes, and killed ones take a moment
  // to leave, so the drop below waits for an empty list.
  while (!read_text(directory + "/cgroup.procs").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sleepers did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Groups made below it (a root cell may) go with it.
  ASSERT_TRUE(std::filesystem::create_directories(directory + "/below/deeper"));
  // A group with child groups cannot be removed either, so the drop has to take deeper first, then
  // below, then the group itself.
  group.reset();
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(PidsCgroup, AChildThatCannotJoinStartsWithoutTheBound) {
  std::optional<PidsCgroup> group = PidsCgroup::create(64);
  if (!group) GTEST_SKIP() << "no pids control group can be made here";
  // Gone before the start: the move into it fails in the child.
  ASSERT_EQ(::rmdir(group->directory().c_str()), 0);
  Command command("/bin/sh");
  command.arg("-c").arg("exit 7");
  command.pre_exec.push_back(group->join_step());
  auto child = spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto status = reap(child->pid);
  ASSERT_TRUE(status.has_value());
  // Status 7 can only come from the script, which shows that a failed join step did not stop the
  // command.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
}

TEST(PidsCgroup, RemovesEmptyGroupsLeftByGoneOrEarlierMakersButNotThoseOfLiveOnes) {
  std::optional<PidsCgroup> first = PidsCgroup::create(64);
  if (!first) GTEST_SKIP() << "no pids control group can be made here";
  const std::filesystem::path parent = std::filesystem::path(first->directory()).parent_path();
  // A process that has ended and been reaped: its number names no one.
  pid_t gone = ::fork();
  // Leaves without running the test program's exit handlers or flushing its copied buffers a
  // second time.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Until it is reaped, a zombie still holds its number and a check by pid would find it.
  ASSERT_TRUE(reap(gone).has_value());
  struct Leftover {
    std::string name;
    bool removed;
  };
  // The number after the prefix is the maker's pid. A group under this process's own pid that it
  // does not hold counts as left by an earlier process with the same number. The last name has no
  // dash after "worker", so it does not fit the pattern.
  const Leftover leftovers[] = {
      {"tarvick-worker-" + std::to_string(gone) + "-3", true},
      {"tarvick-worker-" + std::to_string(::getpid()) + "-999999", true},
      // The parent of this test lives; its groups are its own business.
      {"tarvick-worker-" + std::to_string(::getppid()) + "-7", false},
      {"tarvick-workers-of-someone", false},
  };
  for (const Leftover& leftover : leftovers) {
    ASSERT_EQ(::mkdir((parent / leftover.name).c_str(), 0755), 0) << leftover.name;
  }
  // Making a group is what clears leftovers, so they have to exist before this call.
  std::optional<PidsCgroup> second = PidsCgroup::create(64);
  ASSERT_TRUE(second.has_value());
  for (const Leftover& leftover : leftovers) {
    EXPECT_EQ(std::filesystem::exists(parent / leftover.name), !leftover.removed) << leftover.name;
    ::rmdir((parent / leftover.name).c_str());
  }
  // A group held by this process is no leftover.
  EXPECT_TRUE(std::filesystem::exists(first->directory()));
}

}  // namespace
}  // namespace tarvick::process
