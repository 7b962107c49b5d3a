// No NEON indirect member is built: the dispatcher goes on to the portable one.
#include "core/simd/indirect_convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_INDIRECT_ND_CREATOR(neon) { return nullptr; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
