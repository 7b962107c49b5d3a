/*
 * Copies floats with stores that bypass the caches on x86, and provides the fence that orders
 * them. Other targets use memcpy and a release fence. The copy does not fence, so a caller
 * finishes its copies and then fences once.
 */
#include "core/simd/stream_fence.h"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <xmmintrin.h>
#else
#include <atomic>
#endif

#include <cstdint>
#include <cstring>

namespace tovra {
namespace core {
namespace simd {

void stream_fence() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    _mm_sfence();
#else
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

void stream_copy(const float* from, float* to, size_t count) {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    size_t i = 0;
    // _mm_stream_ps needs a 16-byte aligned target, so plain stores lead up to one: an address
    // ending in 8 takes two floats. The source may stay unaligned.
    for (; i < count && (reinterpret_cast<uintptr_t>(to + i) & 15) != 0; ++i) to[i] = from[i];
    for (; i + 16 <= count; i += 16) {
        _mm_stream_ps(to + i, _mm_loadu_ps(from + i));
        _mm_stream_ps(to + i + 4, _mm_loadu_ps(from + i + 4));
        _mm_stream_ps(to + i + 8, _mm_loadu_ps(from + i + 8));
        _mm_stream_ps(to + i + 12, _mm_loadu_ps(from + i + 12));
    }
    for (; i + 4 <= count; i += 4) _mm_stream_ps(to + i, _mm_loadu_ps(from + i));
    for (; i < count; ++i) to[i] = from[i];
#else
    std::memcpy(to, from, count * sizeof(float));
#endif
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
