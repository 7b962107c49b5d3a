// No NEON large-kernel member is built: the dispatcher goes on to the portable one.
#include "core/simd/large_kernel.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_LARGE_KERNEL_CREATOR(neon) { return nullptr; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
