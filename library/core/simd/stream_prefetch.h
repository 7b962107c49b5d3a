// Software prefetch for kernels that read a buffer front to back in spans.
// Internal linkage: each instruction-set file keeps its own copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace {

// Fetches into the first-level cache the lines whose first byte lies ahead
// bytes past floats [at, at + floats) of base: consecutive spans fetch each
// line once. The addresses may lie outside the buffer; a prefetch never
// faults. With last_read the lines are fetched as not read again
// (prefetchnta).
inline __attribute__((always_inline)) void prefetch_span_ahead(const float* base, ptrdiff_t at, ptrdiff_t floats,
                                                               ptrdiff_t ahead, bool last_read = false) {
    using Util::PrefetchHint;
    using Util::SpanLines;
    const uintptr_t first = uintptr_t(base) + uintptr_t(at * ptrdiff_t(sizeof(float)) + ahead);
    const void* begin = reinterpret_cast<const void*>(first);
    const void* end = reinterpret_cast<const void*>(first + uintptr_t(floats) * sizeof(float));
    if (last_read) {
        Util::prefetch_lines<PrefetchHint::nta, SpanLines::starting>(begin, end);
        return;
    }
    Util::prefetch_lines<PrefetchHint::t0, SpanLines::starting>(begin, end);
}

}  // namespace
}  // namespace simd
}  // namespace core
}  // namespace tovra
