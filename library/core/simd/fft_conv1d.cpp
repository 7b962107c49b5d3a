// The FftConv1D kernels are not built yet: the family offers itself for no
// geometry, so the factories go on to the next family.
#include "core/simd/fft_conv1d.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

bool FftConv1D::available(unsigned, const unsigned*, const unsigned*, const unsigned*, unsigned) { return false; }

std::shared_ptr<FftConv1D> FftConv1D::create(std::weak_ptr<TovraInstance>, unsigned, unsigned, unsigned, unsigned) {
    return nullptr;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
