// The IndirectConvolutionND kernels are not built yet: the family offers itself for no
// geometry, so the factories go on to the next family.
#include "core/simd/indirect_convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

bool IndirectConvolutionND::available(unsigned, const unsigned*, unsigned, unsigned, unsigned) { return false; }

std::shared_ptr<IndirectConvolutionND> IndirectConvolutionND::create(std::weak_ptr<TovraInstance>, unsigned,
                                                                     const unsigned*, const unsigned*, const unsigned*,
                                                                     const unsigned*, unsigned, unsigned, unsigned) {
    return nullptr;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
