// No NEON member on this architecture: the creator makes nothing and the
// factory goes on to the next member.
#include "core/simd/fft_conv1d.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_FFT_CONV1D_CREATOR(neon) { return nullptr; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
