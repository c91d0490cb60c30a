#include "common/process/pids_cgroup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvick::process {
namespace {

// Mount lines as /proc/self/mountinfo shows them.
constexpr const char* kUnified = "35 25 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kHybrid =
    "30 25 0:26 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
    "31 30 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
    "32 30 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "33 30 0:29 / /sys/fs/cgroup/pids rw shared:12 - cgroup cgroup rw,pids\n";
constexpr const char* kContainerV1 = "40 30 0:29 /docker/abc /sys/fs/cgroup/pids ro master:1 - cgroup cgroup rw,pids\n";
constexpr const char* kNoCgroup = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";

TEST(PidsParentDirectory, FindsTheGroupBesideThisProcessInTheHierarchyThatCarriesPids) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string cgroup;
    std::optional<std::string> expected;
  };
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

}  // namespace
}  // namespace tarvick::process
