// The LargeKernel kernels are not built yet: the family offers itself for no
// geometry, so the factories go on to the next family.
#include "core/simd/large_kernel.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

bool LargeKernel::available(unsigned, unsigned, unsigned, unsigned, unsigned) { return false; }

std::shared_ptr<LargeKernel> LargeKernel::create(std::weak_ptr<TovraInstance>, unsigned, unsigned, unsigned, unsigned,
                                                 unsigned, unsigned) {
    return nullptr;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
