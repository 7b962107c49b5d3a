// No NEON Winograd member is built: the factory goes on to the portable one.
#include "core/simd/winograd.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_WINOGRAD_CREATOR(neon) { return nullptr; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
