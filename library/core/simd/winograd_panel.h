// The Winograd panel product of the AVX2 member: F(2x2,3x3) on panels of 16
// tiles of 2x2 outputs. Each panel's input transforms V = B^T d B of every
// input channel are made once, each of the 16 transformed elements is then
// one product of the weights' transforms (register tiles of 6 output
// channels) with the panel's (16 tiles, two vectors) over the input channels,
// and Y = A^T M A of the 16 sums plus the bias gives the outputs. Each sum
// starts from 0 and adds its input channels in ascending order, so the split
// into tasks never changes a bit.
#pragma once

#include <memory>

#include "core/simd/im2col_panel.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// 3x3, stride 1, dilation 1, one group of at least 8 output channels; empty
// otherwise. Compiled with AVX2 and FMA flags.
std::unique_ptr<PanelKernel> make_winograd_panel_avx2(const PanelKernel::Geometry& g);

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
