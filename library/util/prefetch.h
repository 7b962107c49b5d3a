// Software prefetch the optimiser keeps.
//
// A function whose only statements are __builtin_prefetch or _mm_prefetch is
// taken by GCC's side-effect analysis for one without effects, and its calls
// are deleted where it is not inlined: the fetch compiles to nothing. These
// are volatile asm, never deleted whatever the inlining; the memory operand
// lets the compiler fold the address into the instruction. Every prefetch of
// the library goes through them; scripts/prefetch_scan.py finds a fetch the
// compiler dropped.
//
// A prefetch never faults: p may lie outside any buffer. Internal linkage:
// each instruction-set file keeps its own copy.
#pragma once

namespace tovra {
namespace Util {
namespace {

#if defined(__x86_64__) || defined(__i386__)
#define TOVRA_PREFETCH(insn, p, write, locality) __asm__ volatile(insn " %0" : : "m"(*static_cast<const char*>(p)))
#else
#define TOVRA_PREFETCH(insn, p, write, locality) __builtin_prefetch(p, write, locality)
#endif

// Into every cache level (prefetcht0).
inline __attribute__((always_inline)) void prefetch_t0(const void* p) { TOVRA_PREFETCH("prefetcht0", p, 0, 3); }
// Into L2 and the levels past it, not L1 (prefetcht1).
inline __attribute__((always_inline)) void prefetch_t1(const void* p) { TOVRA_PREFETCH("prefetcht1", p, 0, 2); }
// Into the last levels (prefetcht2; L2 on the Intel cores).
inline __attribute__((always_inline)) void prefetch_t2(const void* p) { TOVRA_PREFETCH("prefetcht2", p, 0, 1); }
// Into the first level with the hint that it is not read again (prefetchnta).
inline __attribute__((always_inline)) void prefetch_nta(const void* p) { TOVRA_PREFETCH("prefetchnta", p, 0, 0); }
// The line owned, to be stored to (prefetchw; a no-op where the processor lacks it).
inline __attribute__((always_inline)) void prefetch_w(const void* p) { TOVRA_PREFETCH("prefetchw", p, 1, 3); }

#undef TOVRA_PREFETCH

}  // namespace
}  // namespace Util
}  // namespace tovra
