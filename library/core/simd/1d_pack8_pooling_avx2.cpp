// AVX2 core of the one-dimensional pack-8 pooling kernel.
#include "core/simd/pooling_window_avx2.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal1D {

TOVRA_POOLING_PACK8_RANGES(Pack8AVX2, WindowAVX2)

}  // namespace PoolingInternal1D
}  // namespace simd
}  // namespace core
}  // namespace tovra
