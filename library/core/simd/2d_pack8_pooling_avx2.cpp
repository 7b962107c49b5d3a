// AVX2 core of the two-dimensional pack-8 pooling kernel.
#include "core/simd/pooling_window_avx2.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal2D {

TOVRA_POOLING_PACK8_RANGES(Pack8AVX2, WindowAVX2)

}  // namespace PoolingInternal2D
}  // namespace simd
}  // namespace core
}  // namespace tovra
