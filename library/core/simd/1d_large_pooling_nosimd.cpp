// Portable core of the one-dimensional large-window pooling kernel.
#include "core/simd/pooling_window_nosimd.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal1D {

TOVRA_POOLING_LARGE_RANGES(LargeNOSIMD, WindowNOSIMD)

}  // namespace PoolingInternal1D
}  // namespace simd
}  // namespace core
}  // namespace tovra
