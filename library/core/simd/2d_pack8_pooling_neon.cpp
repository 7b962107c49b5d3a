#include "core/simd/pooling_internal.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal2D {

// No NEON kernel is built: the factory goes on to the next variant.
TOVRA_POOLING_2D_CREATOR(pack8, neon) { return nullptr; }

}  // namespace PoolingInternal2D
}  // namespace simd
}  // namespace core
}  // namespace tovra
