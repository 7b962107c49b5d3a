// AVX2 core of the one-dimensional large-window pooling kernel.
#include "core/simd/pooling_window_avx2.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal1D {

TOVRA_POOLING_LARGE_RANGES(LargeAVX2, WindowAVX2)

}  // namespace PoolingInternal1D
}  // namespace simd
}  // namespace core
}  // namespace tovra
