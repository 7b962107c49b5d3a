// The AVX2 members' product for grouped convolutions of 4 to 32 output
// channels a group (im2col_group_rows_avx2.cpp). Included only by files built
// with AVX2 flags.
#pragma once

#include <memory>

#include "core/simd/im2col_panel.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Empty where the geometry does not suit it.
std::unique_ptr<PanelKernel> make_group_rows_avx2(const PanelKernel::Geometry& g);

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
