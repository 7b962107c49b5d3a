// No NEON pointwise member is built: the dispatcher goes on to the portable one.
#include "core/simd/pointwise.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_POINTWISE_ND_CREATOR(neon) { return nullptr; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
