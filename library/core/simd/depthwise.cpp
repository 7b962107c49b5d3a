// The Depthwise kernels are not built yet: the family offers itself for no
// geometry, so the factories go on to the next family.
#include "core/simd/depthwise.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

bool Depthwise::available(unsigned, unsigned, unsigned) { return false; }

std::shared_ptr<Depthwise> Depthwise::create(std::weak_ptr<TovraInstance>, unsigned, unsigned, unsigned, unsigned,
                                             unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned) {
    return nullptr;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
