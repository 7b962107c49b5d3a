// Portable core of the two-dimensional pack-8 pooling kernel.
#include "core/simd/pooling_window_nosimd.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal2D {

TOVRA_POOLING_PACK8_RANGES(Pack8NOSIMD, WindowNOSIMD)

}  // namespace PoolingInternal2D
}  // namespace simd
}  // namespace core
}  // namespace tovra
