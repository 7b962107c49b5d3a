// No NEON transposed-convolution member is built: the dispatcher goes on to
// the portable one.
#include "core/simd/tdc_im2col.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

TOVRA_TDC_IM2COL_CREATOR(neon) { return nullptr; }

}  // namespace Deconvolution
}  // namespace simd
}  // namespace core
}  // namespace tovra
