// The LargeKernel convolution family: 2-D kernels of at least 5x5 at stride 1
// with one group. Each work unit gathers the zero-extended input window of 4
// output rows x 8 output columns (the source block) and multiplies it with the
// packed weights into a 4x8 tile of every output channel; no columns are built.
// The AVX-512 member reads inputs as long as its outputs in place instead,
// runs of positions in row-major order (large_kernel_logic.h).
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class LargeKernel : public Convolution2D {
public:
    static bool available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w, unsigned group);
    static std::shared_ptr<LargeKernel> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                               unsigned kernel_w, unsigned pad_top, unsigned pad_left, unsigned out,
                                               unsigned in_per_group);
};

#define TOVRA_LARGE_KERNEL_CREATOR(isa)                                                                     \
    std::shared_ptr<LargeKernel> create_large_kernel_##isa(std::weak_ptr<TovraInstance> instance,          \
                                                           unsigned kernel_h, unsigned kernel_w,           \
                                                           unsigned pad_top, unsigned pad_left,            \
                                                           unsigned out_channels, unsigned in_channels)

// One member per instruction set; the neon creator makes nothing on x86-64.
TOVRA_LARGE_KERNEL_CREATOR(avx512);
TOVRA_LARGE_KERNEL_CREATOR(avx2);
TOVRA_LARGE_KERNEL_CREATOR(sse2);
TOVRA_LARGE_KERNEL_CREATOR(neon);
TOVRA_LARGE_KERNEL_CREATOR(nosimd);

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
