// AVX-512 core of the two-dimensional pack-8 pooling kernel.
// GCC 12 warns about its own AVX-512 intrinsics (an undefined merge operand
// inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "core/simd/pooling_window_avx512.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal2D {

TOVRA_POOLING_PACK8_RANGES(Pack8AVX512, WindowAVX512)

}  // namespace PoolingInternal2D
}  // namespace simd
}  // namespace core
}  // namespace tovra
