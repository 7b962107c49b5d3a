// The PointwiseND kernels are not built yet: the family offers itself for no
// geometry, so the factories go on to the next family.
#include "core/simd/pointwise.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

bool PointwiseND::available(unsigned, const unsigned*, const unsigned*, const unsigned*, const unsigned*, unsigned,
                            unsigned, unsigned) {
    return false;
}

std::shared_ptr<PointwiseND> PointwiseND::create(std::weak_ptr<TovraInstance>, unsigned, unsigned, unsigned) {
    return nullptr;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
