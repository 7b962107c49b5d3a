// No NEON depthwise member is built: the dispatcher goes on to the portable one.
#include "core/simd/depthwise.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_DEPTHWISE_CREATOR(neon) { return nullptr; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
