// No NEON im2col member is built: the dispatchers go on to the portable one.
#include "core/simd/im2col.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_IM2COL_2D_CREATOR(neon) { return nullptr; }

TOVRA_IM2COL_ND_CREATOR(neon) { return nullptr; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
