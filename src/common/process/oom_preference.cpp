#include "common/process/oom_preference.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvick::process {

namespace {

constexpr char kMost[] = "1000";
constexpr char kPath[] = "/proc/self/oom_score_adj";

/// Whether the value is 1000 already.
bool preferred_already() {
  int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8] = {};
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n >= 4 && std::memcmp(text, kMost, 4) == 0 && (n == 4 || text[4] == '\n');
}

}  // namespace

int prefer_for_oom_kill() {
  int fd = ::open(kPath, O_WRONLY | O_CLOEXEC);
  int error = 0;
  if (fd < 0) {
    error = errno;
  } else {
    if (::write(fd, kMost, sizeof kMost - 1) != static_cast<ssize_t>(sizeof kMost - 1)) error = errno;
    ::close(fd);
  }
  // In the sandbox /proc is read-only: the value the process outside gave
  // the sandbox stands.
  if (error != 0 && preferred_already()) return 0;
  return error;
}

int give_up_resource_override() {
  // The bounding set first, so that no later exec gets it back. Removing
  // from it needs CAP_SETPCAP, which a process without the capability to
  // give up (in a sandbox, as a user) usually lacks too: that refusal is no
  // failure.
  if (::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0 && errno != EPERM && errno != EINVAL) return errno;
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_RESOURCE, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return errno;
  const unsigned index = CAP_TO_INDEX(CAP_SYS_RESOURCE);
  const unsigned mask = CAP_TO_MASK(CAP_SYS_RESOURCE);
  __user_cap_data_struct& word = data[index];
  if (((word.effective | word.permitted | word.inheritable) & mask) == 0) return 0;
  word.effective &= ~mask;
  word.permitted &= ~mask;
  word.inheritable &= ~mask;
  return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

PreExecHook oom_preference_step() { return PreExecHook("setting oom_score_adj", prefer_for_oom_kill); }

PreExecHook resource_override_step() { return PreExecHook("giving up CAP_SYS_RESOURCE", give_up_resource_override); }

}  // namespace tarvick::process
