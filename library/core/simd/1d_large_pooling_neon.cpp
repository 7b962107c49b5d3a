#include "core/simd/pooling_internal.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal1D {

// No NEON kernel is built: the factory goes on to the next variant.
TOVRA_POOLING_1D_CREATOR(large, neon) { return nullptr; }

}  // namespace PoolingInternal1D
}  // namespace simd
}  // namespace core
}  // namespace tovra
