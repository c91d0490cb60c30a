#include "sandbox/runner/seccomp_filter.hpp"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>

namespace tarvick::sandbox::runner {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
// x32 system calls carry this bit in their number under the same
// architecture tag.
constexpr bool kHasX32 = true;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
constexpr bool kHasX32 = false;
#else
#error "the socket filter knows no system call numbers for this architecture"
#endif

constexpr std::uint32_t kX32Bit = 0x40000000;
constexpr std::uint32_t kSocketTypeMask = 0xf;

constexpr std::uint32_t kFieldNr = offsetof(seccomp_data, nr);
constexpr std::uint32_t kFieldArch = offsetof(seccomp_data, arch);
// The low half of an argument: the socket calls take ints, and the
// namespace flags of `clone` and `unshare` lie in the low half.
constexpr std::uint32_t argument(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args)) + 8u * static_cast<std::uint32_t>(index);
}

/// A straight-line program whose conditional jumps name their targets by
/// label; offsets are resolved once every label is placed.
class Assembler {
 public:
  enum Label {
    Next,
    Allow,
    RefuseAccess,
    RefusePermission,
    Unsupported,
    Unavailable,
    Kill,
    CheckSocket,
    CheckPair,
    CheckNamespaces
  };

  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void mask(std::uint32_t bits) { code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits)); }
  void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void jump_if_equal(std::uint32_t value, Label yes, Label no = Next) { jump(BPF_JEQ, value, yes, no); }
  void jump_if_at_least(std::uint32_t value, Label yes, Label no = Next) { jump(BPF_JGE, value, yes, no); }
  void jump_if_any_set(std::uint32_t bits, Label yes, Label no = Next) { jump(BPF_JSET, bits, yes, no); }
  void place(Label label) { labels_[label] = code_.size(); }

  std::vector<sock_filter> finish() {
    for (const Fixup& fixup : fixups_) {
      sock_filter& jump = code_[fixup.at];
      jump.jt = offset(fixup.at, fixup.yes);
      jump.jf = offset(fixup.at, fixup.no);
    }
    return std::move(code_);
  }

 private:
  struct Fixup {
    std::size_t at;
    Label yes;
    Label no;
  };

  void jump(std::uint16_t test, std::uint32_t value, Label yes, Label no) {
    fixups_.push_back({code_.size(), yes, no});
    code_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0));
  }

  std::uint8_t offset(std::size_t from, Label to) const {
    if (to == Next) return 0;
    // Every target lies ahead and within reach: the program is a few dozen
    // instructions long.
    return static_cast<std::uint8_t>(labels_.at(to) - from - 1);
  }

  std::vector<sock_filter> code_;
  std::vector<Fixup> fixups_;
  std::map<Label, std::size_t> labels_;
};

}  // namespace

std::vector<sock_filter> sandbox_filter(bool restrict_sockets) {
  using A = Assembler;
  Assembler a;
  a.load(kFieldArch);
  a.jump_if_equal(kArchitecture, A::Next, A::Kill);
  a.load(kFieldNr);
  if (kHasX32) a.jump_if_at_least(kX32Bit, A::Kill);
  a.jump_if_equal(__NR_add_key, A::RefusePermission);
  a.jump_if_equal(__NR_keyctl, A::RefusePermission);
  a.jump_if_equal(__NR_request_key, A::RefusePermission);
  a.jump_if_equal(__NR_unshare, A::CheckNamespaces);
  a.jump_if_equal(__NR_clone, A::CheckNamespaces);
  // clone3 takes its flags in memory, out of the filter's sight; the C
  // library falls back to clone when clone3 is missing.
  a.jump_if_equal(__NR_clone3, A::Unavailable);
  if (restrict_sockets) {
    a.jump_if_equal(__NR_socket, A::CheckSocket);
    a.jump_if_equal(__NR_socketpair, A::CheckPair);
    a.jump_if_equal(__NR_io_uring_setup, A::Unavailable);
    a.jump_if_equal(__NR_io_uring_enter, A::Unavailable);
    a.jump_if_equal(__NR_io_uring_register, A::Unavailable);
  }
  a.ret(SECCOMP_RET_ALLOW);

  a.place(A::CheckNamespaces);
  a.load(argument(0));
  a.jump_if_any_set(CLONE_NEWUSER, A::RefusePermission, A::Allow);

  if (restrict_sockets) {
    a.place(A::CheckSocket);
    a.load(argument(0));
    a.jump_if_equal(AF_UNIX, A::RefuseAccess);
    a.jump_if_equal(AF_INET, A::Allow);
    a.jump_if_equal(AF_INET6, A::Allow);
    a.jump_if_equal(AF_NETLINK, A::Allow, A::Unsupported);

    a.place(A::CheckPair);
    a.load(argument(0));
    a.jump_if_equal(AF_UNIX, A::Next, A::Unsupported);
    a.load(argument(1));
    a.mask(kSocketTypeMask);
    a.jump_if_equal(SOCK_STREAM, A::Allow);
    a.jump_if_equal(SOCK_SEQPACKET, A::Allow, A::RefuseAccess);
  }

  a.place(A::Allow);
  a.ret(SECCOMP_RET_ALLOW);
  a.place(A::RefuseAccess);
  a.ret(SECCOMP_RET_ERRNO | EACCES);
  a.place(A::RefusePermission);
  a.ret(SECCOMP_RET_ERRNO | EPERM);
  a.place(A::Unsupported);
  a.ret(SECCOMP_RET_ERRNO | EAFNOSUPPORT);
  a.place(A::Unavailable);
  a.ret(SECCOMP_RET_ERRNO | ENOSYS);
  a.place(A::Kill);
  a.ret(SECCOMP_RET_KILL_PROCESS);
  return a.finish();
}

}  // namespace tarvick::sandbox::runner
