// SSE2 core of the two-dimensional large-window pooling kernel.
#include "core/simd/pooling_window_sse2.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal2D {

TOVRA_POOLING_LARGE_RANGES(LargeSSE2, WindowSSE2)

}  // namespace PoolingInternal2D
}  // namespace simd
}  // namespace core
}  // namespace tovra
