// Preloaded into a peer runtime's process (LD_PRELOAD) to hide AVX-512 from
// it, so that its AVX2 kernels can be timed next to tovra's AVX2 members on a
// processor that has both. With CPUID faulting on (arch_prctl), every cpuid
// instruction traps; the handler runs the real one and clears the AVX-512
// feature bits of leaf 7. The setting is inherited by threads and reset by
// execve, where this library's constructor sets it again.
//
// The program's own SIGSEGV handler is kept aside (sigaction is wrapped) and
// gets every fault that is not a cpuid.
#define _GNU_SOURCE
#include <asm/prctl.h>
#include <cpuid.h>
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

typedef int (*sigaction_fn)(int, const struct sigaction*, struct sigaction*);
static sigaction_fn real_sigaction;
static struct sigaction program_action;

// Leaf 7, sub-leaf 0: EBX avx512 f, dq, ifma, pf, er, cd, bw, vl; ECX vbmi,
// vbmi2, vnni, bitalg, vpopcntdq; EDX 4vnniw, 4fmaps, vp2intersect, fp16.
// Sub-leaf 1: EAX avx512 bf16.
enum {
  kLeaf7Ebx = 0xdc230000u,
  kLeaf7Ecx = 0x00005842u,
  kLeaf7Edx = 0x0080010cu,
  kLeaf7Sub1Eax = 0x00000020u,
};

static void on_fault(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = (ucontext_t*)context;
  greg_t* r = uc->uc_mcontext.gregs;
  const unsigned char* ip = (const unsigned char*)r[REG_RIP];
  if (info->si_code == SI_KERNEL && ip[0] == 0x0f && ip[1] == 0xa2) {
    unsigned leaf = (unsigned)r[REG_RAX], sub = (unsigned)r[REG_RCX], a, b, c, d;
    syscall(SYS_arch_prctl, ARCH_SET_CPUID, 1);
    __cpuid_count(leaf, sub, a, b, c, d);
    syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0);
    if (leaf == 7 && sub == 0) {
      b &= ~kLeaf7Ebx;
      c &= ~kLeaf7Ecx;
      d &= ~kLeaf7Edx;
    } else if (leaf == 7 && sub == 1) {
      a &= ~kLeaf7Sub1Eax;
    }
    r[REG_RAX] = a;
    r[REG_RBX] = b;
    r[REG_RCX] = c;
    r[REG_RDX] = d;
    r[REG_RIP] += 2;
    return;
  }
  if (program_action.sa_flags & SA_SIGINFO) {
    program_action.sa_sigaction(sig, info, context);
    return;
  }
  if (program_action.sa_handler == SIG_DFL || program_action.sa_handler == SIG_IGN) {
    // The faulting instruction runs again and ends the process as it would have.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    real_sigaction(SIGSEGV, &dfl, NULL);
    return;
  }
  program_action.sa_handler(sig);
}

__attribute__((visibility("default"))) int sigaction(int sig, const struct sigaction* act,
                                                     struct sigaction* old) {
  if (sig != SIGSEGV) return real_sigaction(sig, act, old);
  if (old) *old = program_action;
  if (act) program_action = *act;
  return 0;
}

__attribute__((constructor)) static void cap_start(void) {
  real_sigaction = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  real_sigaction(SIGSEGV, &sa, NULL);
  if (syscall(SYS_arch_prctl, ARCH_SET_CPUID, 0) != 0) {
    static const char kMessage[] = "peer_isa_cap: this processor or kernel has no CPUID faulting\n";
    ssize_t written = write(2, kMessage, sizeof kMessage - 1);
    (void)written;
    _exit(3);
  }
}
