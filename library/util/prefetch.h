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

#include <cstdint>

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

enum class PrefetchHint { t0, t1, t2, nta, w };

template <PrefetchHint H>
inline __attribute__((always_inline)) void prefetch(const void* p) {
    if constexpr (H == PrefetchHint::t0)
        prefetch_t0(p);
    else if constexpr (H == PrefetchHint::t1)
        prefetch_t1(p);
    else if constexpr (H == PrefetchHint::t2)
        prefetch_t2(p);
    else if constexpr (H == PrefetchHint::nta)
        prefetch_nta(p);
    else
        prefetch_w(p);
}

// The 64-byte lines of a span of bytes a fetch takes: each line it touches,
// or only the lines whose first byte lies in it (so that consecutive spans
// take each line once).
enum class SpanLines { touched, starting };

// f(line) on the address of each line of bytes [begin, end) that L picks,
// first to last. With L touched an empty span off a line's first byte still
// takes begin's line.
template <SpanLines L, class F>
inline __attribute__((always_inline)) void for_each_span_line(uintptr_t begin, uintptr_t end, const F& f) {
    const uintptr_t first = (L == SpanLines::touched ? begin : begin + 63) & ~uintptr_t(63);
    for (uintptr_t a = first; a < end; a += 64) f(reinterpret_cast<const void*>(a));
}

// Fetches with hint H the lines of bytes [begin, end) that L picks.
template <PrefetchHint H, SpanLines L = SpanLines::touched>
inline __attribute__((always_inline)) void prefetch_lines(const void* begin, const void* end) {
    for_each_span_line<L>(reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(end),
                          [](const void* a) __attribute__((always_inline)) { prefetch<H>(a); });
}

}  // namespace
}  // namespace Util
}  // namespace tovra
