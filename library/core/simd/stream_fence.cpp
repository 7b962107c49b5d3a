#include "core/simd/stream_fence.h"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <xmmintrin.h>
#else
#include <atomic>
#endif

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

}  // namespace simd
}  // namespace core
}  // namespace tovra
