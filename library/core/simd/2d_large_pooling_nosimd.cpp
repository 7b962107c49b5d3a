// Portable core of the two-dimensional large-window pooling kernel.
#include "core/simd/pooling_window_nosimd.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal2D {

TOVRA_POOLING_LARGE_RANGES(LargeNOSIMD, WindowNOSIMD)

}  // namespace PoolingInternal2D
}  // namespace simd
}  // namespace core
}  // namespace tovra
