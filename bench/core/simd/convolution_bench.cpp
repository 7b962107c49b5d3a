// GFLOPS (2 x MACs / time) of the convolution kernels at 1 and 8 threads on
// ResNet-50 and MobileNetV2 shapes, batch 1: through the factory and through
// each member directly, next to the same convolution done as im2col + the
// built-in SGEMM (column build included; for 1x1 kernels the SGEMM alone),
// the im2col kernel the factory would otherwise take, and the register-only
// FMA peak of 8 and 16 lanes; the Winograd kernels on the 3x3 stride-1 layers
// of VGG-16, ResNet-50 and MobileNetV2 next to the im2col (or depthwise)
// kernel and im2col + SGEMM; the 1x1 kernels also as the SGEMM with the
// weights packed once; the factory's 1x1 kernels and strided kernels
// and Winograd kernels also with the caches as a network leaves them (PointwiseCold, ConvCold,
// WinogradCold; the indirect members IndirectCold), and the grouped ones with the input as the pool's threads
// leave it (ConvShared), the narrowing 1x1 ones as a depthwise layer on the
// pool leaves it (PointwisePlanes, PointwisePlanesL2Flushed), the stems with their output kept for the
// pool after them (ConvReluKept). Every figure is labelled with the member that ran; a member the processor lacks is reported as skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/blas/sgemm_packed.h"
#include "core/blas/simd_blas_module.h"
#include "core/simd/activation.h"
#include "core/simd/convolution.h"
#include "core/simd/depthwise.h"
#include "core/simd/im2col.h"
#include "core/simd/indirect_convolution.h"
#include "core/simd/large_kernel.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/pointwise.h"
#include "core/simd/winograd.h"
#include "cache_state.h"
#include "kernel_bench_support.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

namespace tovra {
namespace bench {
double fmaPeakLoop(int64_t iterations);
double fmaPeakLoop512(int64_t iterations);
}  // namespace bench

namespace {

using namespace core::simd;
using namespace core::simd::ConvolutionCore;
using bench::instanceOf;
using bench::setFlops;

struct Shape {
    const char* name;
    unsigned in_channels, out_channels, size, kernel, stride, group;
    unsigned dilation = 1;
    int padding = -1;  // kernel / 2 * dilation where negative
    unsigned kernel_w = 0;  // kernel columns where set, else as many as rows
    unsigned kw() const { return kernel_w ? kernel_w : kernel; }
    unsigned pad() const { return padding >= 0 ? unsigned(padding) : kernel / 2 * dilation; }
    unsigned pad_w() const { return padding >= 0 ? unsigned(padding) : kw() / 2 * dilation; }
    unsigned out_size() const { return (size + 2 * pad() - (kernel - 1) * dilation - 1) / stride + 1; }
    unsigned out_w() const { return (size + 2 * pad_w() - (kw() - 1) * dilation - 1) / stride + 1; }
    double flops() const { return 2.0 * out_channels * out_size() * out_w() * (in_channels / group) * kernel * kw(); }
};

const Shape kShapes[] = {
    // ResNet-50
    {"r50_stem_7x7s2_3_64_224", 3, 64, 224, 7, 2, 1},
    {"vit_patch_16x16s16_3_768_224", 3, 768, 224, 16, 16, 1, 1, 0},
    {"vit_patch_32x32s32_3_768_224", 3, 768, 224, 32, 32, 1, 1, 0},
    {"r50_3x3s2_128_56", 128, 128, 56, 3, 2, 1},
    {"r50_3x3s2_256_28", 256, 256, 28, 3, 2, 1},
    {"r50_3x3s2_512_14", 512, 512, 14, 3, 2, 1},
    {"r50_1x1s2_256_512_56", 256, 512, 56, 1, 2, 1},
    {"r50_1x1s2_512_1024_28", 512, 1024, 28, 1, 2, 1},
    {"r50_1x1s2_1024_2048_14", 1024, 2048, 14, 1, 2, 1},
    // ResNet-18's strided layers
    {"r18_3x3s2_64_128_56", 64, 128, 56, 3, 2, 1},
    {"r18_3x3s2_128_256_28", 128, 256, 28, 3, 2, 1},
    {"r18_3x3s2_256_512_14", 256, 512, 14, 3, 2, 1},
    {"r18_1x1s2_64_128_56", 64, 128, 56, 1, 2, 1},
    {"r18_1x1s2_128_256_28", 128, 256, 28, 1, 2, 1},
    {"r18_1x1s2_256_512_14", 256, 512, 14, 1, 2, 1},
    {"r50_3x3s1_64_56", 64, 64, 56, 3, 1, 1},
    {"r50_3x3s1_128_28", 128, 128, 28, 3, 1, 1},
    {"r50_3x3s1_256_14", 256, 256, 14, 3, 1, 1},
    {"r50_3x3s1_512_7", 512, 512, 7, 3, 1, 1},
    {"r50_1x1s1_64_256_56", 64, 256, 56, 1, 1, 1},
    {"r50_1x1s1_256_64_56", 256, 64, 56, 1, 1, 1},
    {"r50_1x1s1_512_128_28", 512, 128, 28, 1, 1, 1},
    {"r50_1x1s1_1024_256_14", 1024, 256, 14, 1, 1, 1},
    {"r50_1x1s1_2048_512_7", 2048, 512, 7, 1, 1, 1},
    // MobileNetV2
    {"mv2_stem_3x3s2_3_32_224", 3, 32, 224, 3, 2, 1},
    {"mv3_stem_3x3s2_3_16_224", 3, 16, 224, 3, 2, 1},
    // SqueezeNet 1.1's stem, unpadded
    {"sq11_stem_3x3s2p0_3_64_224", 3, 64, 224, 3, 2, 1, 1, 0},
    {"mv2_1x1_16_96_112", 16, 96, 112, 1, 1, 1},
    {"mv2_1x1_144_24_56", 144, 24, 56, 1, 1, 1},
    {"mv2_1x1_32_192_28", 32, 192, 28, 1, 1, 1},
    {"mv2_1x1_384_64_14", 384, 64, 14, 1, 1, 1},
    {"mv2_1x1_96_576_14", 96, 576, 14, 1, 1, 1},
    {"mv2_1x1_960_160_7", 960, 160, 7, 1, 1, 1},
    {"mv2_1x1_320_1280_7", 320, 1280, 7, 1, 1, 1},
    // ResNeXt-50's conv3 layers (into the chain's Add + ReLU in the network).
    {"rx50_1x1_128_256_56", 128, 256, 56, 1, 1, 1}, {"rx50_1x1_256_512_28", 256, 512, 28, 1, 1, 1},
    {"rx50_1x1_512_1024_14", 512, 1024, 14, 1, 1, 1},
    // RegNetX-400MF's grouped 3x3 convolutions, 16 channels per group
    {"regx_3x3s2g16_32_112", 32, 32, 112, 3, 2, 2},
    {"regx_3x3s2g16_64_56", 64, 64, 56, 3, 2, 4},
    {"regx_3x3g16_64_28", 64, 64, 28, 3, 1, 4},
    {"regx_3x3g16_160_14", 160, 160, 14, 3, 1, 10},
    {"regx_3x3g16_400_7", 400, 400, 7, 3, 1, 25},
    {"regx_3x3s2g16_160_28", 160, 160, 28, 3, 2, 10},
    {"regx_3x3s2g16_400_14", 400, 400, 14, 3, 2, 25},
    // and its 1x1 stride-2 projections
    {"regx_1x1s2_32_32_112", 32, 32, 112, 1, 2, 1},
    {"regx_1x1s2_32_64_56", 32, 64, 56, 1, 2, 1},
    {"regx_1x1s2_64_160_28", 64, 160, 28, 1, 2, 1},
    {"regx_1x1s2_160_400_14", 160, 400, 14, 1, 2, 1},
    // ResNeXt-50 32x4d's grouped 3x3 convolutions, 32 groups of 4 to 32 channels
    {"resx_3x3g32_128_56", 128, 128, 56, 3, 1, 32},
    {"resx_3x3s2g32_256_56", 256, 256, 56, 3, 2, 32},
    {"resx_3x3g32_256_28", 256, 256, 28, 3, 1, 32},
    {"resx_3x3s2g32_512_28", 512, 512, 28, 3, 2, 32},
    {"resx_3x3g32_512_14", 512, 512, 14, 3, 1, 32},
    {"resx_3x3s2g32_1024_14", 1024, 1024, 14, 3, 2, 32},
    {"resx_3x3g32_1024_7", 1024, 1024, 7, 3, 1, 32},
    // FCN-ResNet50's dilated 3x3 convolutions (layer3 at dilation 2, layer4 at 4)
    {"fcn_3x3d2_256_28", 256, 256, 28, 3, 1, 1, 2},
    {"fcn_3x3d4_512_28", 512, 512, 28, 3, 1, 1, 4},
    // Inception-v3's Mixed_6a and Mixed_7a reductions (3x3 s2, no pads) and
    // Mixed_6e's 1x7 and 7x1 layers on 17x17.
    {"inc3_3x3s2p0_288_384_35", 288, 384, 35, 3, 2, 1, 1, 0},
    {"inc3_3x3s2p0_192_192_17", 192, 192, 17, 3, 2, 1, 1, 0},
    {"inc3_1x7_192_17", 192, 192, 17, 1, 1, 1, 1, -1, 7},
    {"inc3_7x1_192_17", 192, 192, 17, 7, 1, 1, 1, -1, 1},
};

// ResNet-50's, MobileNetV2's, RegNetX-400MF's and MNASNet-0.5's 1x1 convolutions at stride 1.
const Shape kPointwiseShapes[] = {
    {"r50_1x1_64_64_56", 64, 64, 56, 1, 1, 1},       {"r50_1x1_64_256_56", 64, 256, 56, 1, 1, 1},
    {"r50_1x1_256_64_56", 256, 64, 56, 1, 1, 1},     {"r50_1x1_128_512_28", 128, 512, 28, 1, 1, 1},
    {"r50_1x1_512_128_28", 512, 128, 28, 1, 1, 1},   {"r50_1x1_256_1024_14", 256, 1024, 14, 1, 1, 1},
    {"r50_1x1_1024_256_14", 1024, 256, 14, 1, 1, 1}, {"r50_1x1_512_2048_7", 512, 2048, 7, 1, 1, 1},
    {"r50_1x1_2048_512_7", 2048, 512, 7, 1, 1, 1},   {"mv2_1x1_16_96_112", 16, 96, 112, 1, 1, 1},
    {"mv2_1x1_24_144_56", 24, 144, 56, 1, 1, 1},     {"mv2_1x1_32_192_28", 32, 192, 28, 1, 1, 1},
    {"mv2_1x1_64_384_14", 64, 384, 14, 1, 1, 1},     {"mv2_1x1_96_576_14", 96, 576, 14, 1, 1, 1},
    {"mv2_1x1_160_960_7", 160, 960, 7, 1, 1, 1},     {"mv2_1x1_960_160_7", 960, 160, 7, 1, 1, 1},
    {"mv2_1x1_320_1280_7", 320, 1280, 7, 1, 1, 1},
    // The direct form on 112x112: MobileNetV3-Large's 16 -> 16 and 16 -> 64,
    // MNASNet-1.0's 16 -> 48 and 32 -> 16, RegNetX-400MF's 32 -> 32.
    {"mv3l_1x1_16_16_112", 16, 16, 112, 1, 1, 1},  {"mv3l_1x1_16_64_112", 16, 64, 112, 1, 1, 1},
    {"mnas_1x1_16_48_112", 16, 48, 112, 1, 1, 1},  {"mnas_1x1_32_16_112", 32, 16, 112, 1, 1, 1},
    {"regx_1x1_32_32_112", 32, 32, 112, 1, 1, 1},
    // MobileNetV2's narrowing projections.
    {"mv2_1x1_96_24_56", 96, 24, 56, 1, 1, 1},     {"mv2_1x1_144_24_56", 144, 24, 56, 1, 1, 1},
    // MNASNet-1.0's and MobileNetV3-Large's 72 -> 24 on 56x56, MobileNetV3-Large's 40 -> 120 on 28x28.
    {"mnas_1x1_72_24_56", 72, 24, 56, 1, 1, 1},    {"mv3l_1x1_40_120_28", 40, 120, 28, 1, 1, 1},
    // MobileNetV3-Large's widening 1x1 convolutions on 28x28 and 14x14.
    {"mv3l_1x1_40_240_28", 40, 240, 28, 1, 1, 1},  {"mv3l_1x1_80_480_14", 80, 480, 14, 1, 1, 1},
    {"mv3l_1x1_112_672_14", 112, 672, 14, 1, 1, 1},
    {"mv2_1x1_144_32_28", 144, 32, 28, 1, 1, 1},   {"mv2_1x1_192_32_28", 192, 32, 28, 1, 1, 1},
    {"mv2_1x1_384_64_14", 384, 64, 14, 1, 1, 1},   {"mv2_1x1_576_96_14", 576, 96, 14, 1, 1, 1},
    // RegNetX-400MF's most frequent 1x1 convolutions (3, 13 and 23 of them).
    {"regx_1x1_64_64_28", 64, 64, 28, 1, 1, 1},     {"regx_1x1_160_160_14", 160, 160, 14, 1, 1, 1},
    {"regx_1x1_400_400_7", 400, 400, 7, 1, 1, 1},
    // MNASNet-0.5's 1x1 convolutions on 14x14 planes.
    {"mnas_1x1_40_240_14", 40, 240, 14, 1, 1, 1},   {"mnas_1x1_240_40_14", 240, 40, 14, 1, 1, 1},
    {"mnas_1x1_48_288_14", 48, 288, 14, 1, 1, 1},   {"mnas_1x1_288_48_14", 288, 48, 14, 1, 1, 1},
    // MNASNet-1.0's narrowing 1x1 convolutions on 14x14 and 7x7 planes.
    {"mnas_1x1_480_80_14", 480, 80, 14, 1, 1, 1},   {"mnas_1x1_576_96_14", 576, 96, 14, 1, 1, 1},
    {"mnas_1x1_1152_192_7", 1152, 192, 7, 1, 1, 1}, {"mnas_1x1_1152_320_7", 1152, 320, 7, 1, 1, 1},
    // Narrowing 1x1 convolutions on 7x7 with 256-512 KiB of weights:
    // MNASNet-1.0's 672 -> 192, MobileNetV2's 576 -> 160, DenseNet-121's
    // last dense layer 992 -> 128.
    {"mnas_1x1_672_192_7", 672, 192, 7, 1, 1, 1},   {"mv2_1x1_576_160_7", 576, 160, 7, 1, 1, 1},
    {"dn121_1x1_992_128_7", 992, 128, 7, 1, 1, 1},
    // MNASNet-1.0's widening 1x1 convolutions on 7x7 (four of them).
    {"mnas_1x1_192_1152_7", 192, 1152, 7, 1, 1, 1},
    // MobileNetV3-Small's 1x1 convolutions of 1-3 million multiply-adds.
    {"mv3s_1x1_24_96_28", 24, 96, 28, 1, 1, 1},     {"mv3s_1x1_88_24_28", 88, 24, 28, 1, 1, 1},
    {"mv3s_1x1_40_120_14", 40, 120, 14, 1, 1, 1},   {"mv3s_1x1_48_144_14", 48, 144, 14, 1, 1, 1},
    {"mv3s_1x1_96_40_14", 96, 40, 14, 1, 1, 1},
    // DenseNet-121's 1x1 convolutions: dense layers of 224, 480 and 992
    // concatenated channels, and the transitions.
    {"dn121_1x1_224_128_56", 224, 128, 56, 1, 1, 1}, {"dn121_1x1_256_128_56", 256, 128, 56, 1, 1, 1},
    {"dn121_1x1_480_128_28", 480, 128, 28, 1, 1, 1}, {"dn121_1x1_512_256_28", 512, 256, 28, 1, 1, 1},
    {"dn121_1x1_992_128_14", 992, 128, 14, 1, 1, 1}, {"dn121_1x1_1024_512_14", 1024, 512, 14, 1, 1, 1},
    // Inception-v3's 1x1 convolutions on 17x17 (19 blocks of 16, the last
    // of one position) and on 8x8.
    {"inc3_1x1_768_192_17", 768, 192, 17, 1, 1, 1},  {"inc3_1x1_2048_320_8", 2048, 320, 8, 1, 1, 1},
    // SqueezeNet 1.1's classifier and a fire module's squeeze and expand,
    // and the last fire modules' on 13x13 (planes that end in 9 positions).
    {"sq11_1x1_512_1000_13", 512, 1000, 13, 1, 1, 1}, {"sq11_1x1_256_32_27", 256, 32, 27, 1, 1, 1},
    {"sq11_1x1_128_16_55", 128, 16, 55, 1, 1, 1},
    {"sq11_1x1_32_128_27", 32, 128, 27, 1, 1, 1},     {"sq11_1x1_384_64_13", 384, 64, 13, 1, 1, 1},
    {"sq11_1x1_512_64_13", 512, 64, 13, 1, 1, 1},     {"sq11_1x1_64_256_13", 64, 256, 13, 1, 1, 1},
    // ResNeXt-50 32x4d's widening 1x1 convolutions.
    {"rx50_1x1_256_512_28", 256, 512, 28, 1, 1, 1},  {"rx50_1x1_512_1024_14", 512, 1024, 14, 1, 1, 1},
    {"rx50_1x1_128_256_56", 128, 256, 56, 1, 1, 1},
    // and the first conv1 of its layer2 and layer3.
    {"rx50_1x1_256_256_56", 256, 256, 56, 1, 1, 1},  {"rx50_1x1_512_512_28", 512, 512, 28, 1, 1, 1},
    // FCN-ResNet50's dilated layer3 and layer4 keep 28x28 planes.
    {"fcn_1x1_512_1024_28", 512, 1024, 28, 1, 1, 1},  {"fcn_1x1_1024_256_28", 1024, 256, 28, 1, 1, 1},
    {"fcn_1x1_256_1024_28", 256, 1024, 28, 1, 1, 1},  {"fcn_1x1_1024_2048_28", 1024, 2048, 28, 1, 1, 1},
    {"fcn_1x1_1024_512_28", 1024, 512, 28, 1, 1, 1},  {"fcn_1x1_2048_512_28", 2048, 512, 28, 1, 1, 1},
    {"fcn_1x1_512_2048_28", 512, 2048, 28, 1, 1, 1},
    // MobileNetV3-Large's squeeze-excitation 1x1 convolutions on one position.
    {"mv3_se_1x1_960_240_1", 960, 240, 1, 1, 1, 1}, {"mv3_se_1x1_240_960_1", 240, 960, 1, 1, 1, 1},
};

// Stride-1 kernels of 5x5 and 7x7: VGG-16's stages with the 3x3 kernel
// widened, and AlexNet's conv2.
const Shape kLargeShapes[] = {
    {"vgg_5x5_128_56", 128, 128, 56, 5, 1, 1},   {"vgg_5x5_256_28", 256, 256, 28, 5, 1, 1},
    {"vgg_5x5_512_14", 512, 512, 14, 5, 1, 1},   {"vgg_7x7_128_56", 128, 128, 56, 7, 1, 1},
    {"vgg_7x7_256_28", 256, 256, 28, 7, 1, 1},   {"vgg_7x7_512_14", 512, 512, 14, 7, 1, 1},
    {"alexnet_conv2_5x5_64_192_27", 64, 192, 27, 5, 1, 1},
    {"inception3_5x5_48_64_35", 48, 64, 35, 5, 1, 1},
};

// The 3-D convolutions of torchvision's r3d_18 at clip length 8: its
// 3x3x3 stages and its 3x7x7 stem at stride (1, 2, 2); the first stage also
// at 8x32x32, as it runs on clips of 64x64 frames.
struct Shape3D {
    const char* name;
    unsigned in_channels, out_channels;
    unsigned size[3], kernel[3], stride[3], pad[3];
    unsigned out(int a) const { return (size[a] + 2 * pad[a] - kernel[a]) / stride[a] + 1; }
    double flops() const {
        return 2.0 * out_channels * out(0) * out(1) * out(2) * in_channels * kernel[0] * kernel[1] * kernel[2];
    }
};

const Shape3D kShapes3D[] = {
    {"r3d18_3x3x3_64_8x56", 64, 64, {8, 56, 56}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
    {"r3d18_3x3x3_64_8x32", 64, 64, {8, 32, 32}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
    {"r3d18_3x3x3_128_4x28", 128, 128, {4, 28, 28}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
    {"r3d18_3x3x3_256_2x14", 256, 256, {2, 14, 14}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
    {"r3d18_3x3x3_512_1x7", 512, 512, {1, 7, 7}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
    {"r3d18_stem_3x7x7_s122_3_64_8x112", 3, 64, {8, 112, 112}, {3, 7, 7}, {1, 2, 2}, {1, 3, 3}},
    {"r3d18_down_1x1x1_s2_64_128_8x32", 64, 128, {8, 32, 32}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}},
    // Stage 3 of the clip of 8 frames of 64x64 the side-by-side model takes.
    {"r3d18_3x3x3_256_2x8", 256, 256, {2, 8, 8}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
    {"r3d18_3x3x3_s2_128_256_4x16", 128, 256, {4, 16, 16}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}},
};

// The 3x3 stride-1 layers the factory gives the Winograd kernels: VGG-16,
// ResNet-50 (ResNet-18's are the same), Inception-v3, FCN-ResNet50's head, SqueezeNet 1.1's
// expand layers, DenseNet-121's 3x3 layers and MobileNetV2's depthwise ones.
const Shape kWinogradShapes[] = {
    {"vgg16_3_64_224", 3, 64, 224, 3, 1, 1},         {"vgg16_64_64_224", 64, 64, 224, 3, 1, 1},
    {"vgg16_128_128_112", 128, 128, 112, 3, 1, 1},   {"vgg16_256_256_56", 256, 256, 56, 3, 1, 1},
    {"vgg16_512_512_28", 512, 512, 28, 3, 1, 1},     {"vgg16_512_512_14", 512, 512, 14, 3, 1, 1},
    {"r50_64_64_56", 64, 64, 56, 3, 1, 1},           {"r50_128_128_28", 128, 128, 28, 3, 1, 1},
    {"r50_256_256_14", 256, 256, 14, 3, 1, 1},       {"r50_512_512_7", 512, 512, 7, 3, 1, 1},
    {"inc3_32_32_149_nopad", 32, 32, 149, 3, 1, 1, 1, 0}, {"inc3_32_64_147", 32, 64, 147, 3, 1, 1},
    {"inc3_80_192_73_nopad", 80, 192, 73, 3, 1, 1, 1, 0}, {"inc3_64_96_35", 64, 96, 35, 3, 1, 1},
    {"fcn_head_2048_512_28", 2048, 512, 28, 3, 1, 1},
    {"sq11_16_64_55", 16, 64, 55, 3, 1, 1},          {"sq11_32_128_27", 32, 128, 27, 3, 1, 1},
    {"sq11_48_192_13", 48, 192, 13, 3, 1, 1},        {"sq11_64_256_13", 64, 256, 13, 3, 1, 1},
    {"dn121_128_32_56", 128, 32, 56, 3, 1, 1},       {"dn121_128_32_28", 128, 32, 28, 3, 1, 1},
    {"dn121_128_32_14", 128, 32, 14, 3, 1, 1},       {"dn121_128_32_7", 128, 32, 7, 3, 1, 1},
    {"mv2_dw_32_112", 32, 32, 112, 3, 1, 32},        {"mv2_dw_144_56", 144, 144, 56, 3, 1, 144},
    {"mv2_dw_192_28", 192, 192, 28, 3, 1, 192},      {"mv2_dw_384_14", 384, 384, 14, 3, 1, 384},
    {"mv2_dw_576_14", 576, 576, 14, 3, 1, 576},      {"mv2_dw_960_7", 960, 960, 7, 3, 1, 960},
};

// MobileNetV2's, MobileNetV3-small's and MNASNet-0.5's depthwise
// convolutions, 5x5 at strides 1 and 2, 3x3 with dilation 2, ConvNeXt's
// 7x7, and the slowest of MobileNetV3-large, MNASNet-1.0 and EfficientNet-B0.
const Shape kDepthwiseShapes[] = {
    {"mv3_dw3x3s2_16_112", 16, 16, 112, 3, 2, 16},    {"mv3_dw3x3s2_72_56", 72, 72, 56, 3, 2, 72},
    {"mv3_dw5x5s2_96_28", 96, 96, 28, 5, 2, 96},
    {"mv2_dw3x3s2_96_112", 96, 96, 112, 3, 2, 96},    {"mv2_dw3x3s2_144_56", 144, 144, 56, 3, 2, 144},
    {"mv2_dw3x3s2_192_28", 192, 192, 28, 3, 2, 192},  {"mv2_dw3x3s2_576_14", 576, 576, 14, 3, 2, 576},
    {"mv2_dw3x3s1_32_112", 32, 32, 112, 3, 1, 32},    {"mv2_dw3x3s1_144_56", 144, 144, 56, 3, 1, 144},
    {"mv2_dw3x3s1_192_28", 192, 192, 28, 3, 1, 192},  {"mv2_dw3x3s1_384_14", 384, 384, 14, 3, 1, 384},
    {"mv2_dw3x3s1_576_14", 576, 576, 14, 3, 1, 576},  {"mv2_dw3x3s1_960_7", 960, 960, 7, 3, 1, 960},
    {"dw5x5s1_144_56", 144, 144, 56, 5, 1, 144},      {"dw5x5s2_144_56", 144, 144, 56, 5, 2, 144},
    {"dw3x3s1d2_144_56", 144, 144, 56, 3, 1, 144, 2}, {"dw5x5s1_240_14", 240, 240, 14, 5, 1, 240},
    {"mnas_dw5x5s1_576_7", 576, 576, 7, 5, 1, 576},  {"mnas_dw5x5s2_288_14", 288, 288, 14, 5, 2, 288},
    {"mnas_dw5x5s2_144_28", 144, 144, 28, 5, 2, 144}, {"mnas_dw5x5s2_48_56", 48, 48, 56, 5, 2, 48},
    {"mnas_dw3x3s1_288_14", 288, 288, 14, 3, 1, 288},  {"mnas_dw5x5s1_72_28", 72, 72, 28, 5, 1, 72},
    {"cnxt_dw7x7s1_96_56", 96, 96, 56, 7, 1, 96},     {"cnxt_dw7x7s1_192_28", 192, 192, 28, 7, 1, 192},
    {"cnxt_dw7x7s1_384_14", 384, 384, 14, 7, 1, 384}, {"cnxt_dw7x7s1_768_7", 768, 768, 7, 7, 1, 768},
    {"mv3l_dw3x3s2_64_112", 64, 64, 112, 3, 2, 64},   {"mv3l_dw5x5s2_72_56", 72, 72, 56, 5, 2, 72},
    {"mv3l_dw3x3s1_672_14", 672, 672, 14, 3, 1, 672}, {"mnas_dw5x5s2_240_28", 240, 240, 28, 5, 2, 240},
    {"mnas_dw5x5s2_576_14", 576, 576, 14, 5, 2, 576}, {"effb0_dw5x5s2_672_14", 672, 672, 14, 5, 2, 672},
};

struct Data {
    Tensor weight, bias, in, out;
    Data(const Shape& s, const std::shared_ptr<TovraInstance>& instance)
        : weight(TensorUtil::Shape({s.out_channels, s.in_channels / s.group, s.kernel, s.kw()}), instance),
          bias(TensorUtil::Shape({1, s.out_channels, 1, 1}), instance),
          in(TensorUtil::Shape({1, s.in_channels, s.size, s.size}), instance),
          out(TensorUtil::Shape({1, s.out_channels, s.out_size(), s.out_w()}), instance) {
        bench::fillUniform({&weight, &bias, &in});
    }
};

enum Member { kFactory, kAvx512, kAvx2, kSse2, kNosimd };
const char* kMemberNames[] = {"factory", "avx512", "avx2", "sse2", "nosimd"};

bool usable(Member m) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    switch (m) {
        case kAvx512:
            return cpu.avx512;
        case kAvx2:
            return cpu.fma;
        case kSse2:
            return cpu.sse2;
        default:
            return true;
    }
}

// The member the factory's im2col dispatch takes on this processor.
const char* factoryMember() {
    for (Member m : {kAvx512, kAvx2, kSse2})
        if (usable(m)) return kMemberNames[m];
    return kMemberNames[kNosimd];
}

enum KernelFamily { kIm2colFamily, kDepthwiseFamily, kPointwiseFamily, kLargeKernelFamily, kWinogradFamily };

// As in a network: before each compute (untimed) the caches are flushed by
// writes to a buffer larger than L3, then the input is written again, as the
// layer before would leave it; the output starts cold.
template <class D>
void timeKernelCold(benchmark::State& state, Convolution& kernel, D& d) {
    kernel.set_weight(d.weight);
    kernel.set_bias(d.bias);
    const size_t in_floats = d.in.shape.len();
    std::vector<float> source(d.in.data.get(), d.in.data.get() + in_floats);
    std::vector<float> flush(size_t(32) << 20, 0.0f);
    float seen = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < flush.size(); i += 16) flush[i] += 1.0f;
        seen += flush[size_t(state.iterations()) % flush.size()];
        std::memcpy(d.in.data.get(), source.data(), in_floats * sizeof(float));
        state.ResumeTiming();
        kernel.compute(d.out, d.in);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(seen);
}

// As a pointwise layer on the pool leaves the input: before each compute
// (untimed) the pool's threads write it again, each the same positions of
// every channel, so that the compute reads most of it from the other cores'
// caches.
void timeKernelShared(benchmark::State& state, Convolution& kernel, Data& d,
                      const std::shared_ptr<TovraInstance>& instance) {
    kernel.set_weight(d.weight);
    kernel.set_bias(d.bias);
    const size_t in_floats = d.in.shape.len();
    std::vector<float> source(d.in.data.get(), d.in.data.get() + in_floats);
    const std::shared_ptr<Util::ThreadPool> pool = instance->getThreadPool().lock();
    const int plane = int(d.in.shape.getStride(-3)), channels = int(in_floats / size_t(plane));
    float* in = d.in.data.get();
    const float* from = source.data();
    for (auto _ : state) {
        state.PauseTiming();
        pool->exec(0, plane, 16, [&](int first, int last) {
            for (int c = 0; c < channels; ++c)
                std::memcpy(in + size_t(c) * plane + first, from + size_t(c) * plane + first,
                            size_t(last - first) * sizeof(float));
        });
        state.ResumeTiming();
        kernel.compute(d.out, d.in);
        benchmark::ClobberMemory();
    }
}

// As a depthwise layer on the pool leaves the input of the projection after
// it: before each compute (untimed) the pool's threads write it again, a run
// of channel planes each, so that the compute reads most of it from the other
// cores' caches; with `flushed` every thread first writes twice its L2 of
// a buffer of its own, so the weights come from the last-level cache, as in
// a network whose weights fit there. Manual time: only the compute counts.
void timeKernelPlanes(benchmark::State& state, Convolution& kernel, Data& d,
                      const std::shared_ptr<TovraInstance>& instance, bool flushed) {
    kernel.set_weight(d.weight);
    kernel.set_bias(d.bias);
    const size_t in_floats = d.in.shape.len();
    std::vector<float> source(d.in.data.get(), d.in.data.get() + in_floats);
    const std::shared_ptr<Util::ThreadPool> pool = instance->getThreadPool().lock();
    const size_t l2_floats = size_t(std::max(Util::CPUInfo::getInstance().l2CacheSize, 1L << 19)) / sizeof(float);
    std::vector<float> flush(flushed ? 2 * l2_floats * size_t(pool->getThreadNum()) : 0, 0.0f);
    const size_t plane = d.in.shape.getStride(-3);
    const int channels = int(in_floats / plane);
    float* in = d.in.data.get();
    const float* from = source.data();
    float seen = 0.0f;
    bench::timeInState(
        state,
        [&] {
            if (!flush.empty()) {
                pool->exec(0, pool->getThreadNum(), 1, [&](int first, int last) {
                    for (size_t i = size_t(first) * 2 * l2_floats; i < size_t(last) * 2 * l2_floats; i += 16)
                        flush[i] += 1.0f;
                });
                seen += flush[size_t(state.iterations()) % flush.size()];
            }
            pool->exec(0, channels, 1, [&](int first, int last) {
                std::memcpy(in + size_t(first) * plane, from + size_t(first) * plane,
                            size_t(last - first) * plane * sizeof(float));
            });
        },
        [&] { kernel.compute(d.out, d.in); });
    benchmark::DoNotOptimize(seen);
}

// The activation a kernel takes: ReLU is the members' path for a clamp,
// HardSwish and Swish (MobileNetV3's and EfficientNet's) for the others.
enum class Fused { kNone, kRelu, kHardSwish, kSwish };

// cold: the caches as a network leaves them (timeKernelCold).
// shared: the input as the pool's threads leave it (timeKernelShared).
// planes: as a depthwise layer on the pool leaves it (timeKernelPlanes),
// flushed or not.
// kept: the next layer reads the output at once (a pool after a stem), so
// the kernel keeps it in the caches.
enum class Planes { kNone, kWritten, kFlushed };
void kernelBench(benchmark::State& state, Member member, const Shape& s, int threads, KernelFamily family, Fused act,
                 bool cold = false, bool shared = false, Planes planes = Planes::kNone, bool kept = false) {
    if (!bench::runsHere(state, usable(member), kMemberNames[member])) return;
    auto instance = instanceOf(threads);
    Data d(s, instance);
    const unsigned pads[2] = {s.pad(), s.pad()}, pads_w[2] = {s.pad_w(), s.pad_w()};
    std::shared_ptr<Convolution> k;
    switch (member) {
        case kFactory:
            k = Convolution2D::create(instance, s.kernel, s.kw(), s.stride, s.stride, pads, pads_w, s.dilation,
                                      s.dilation, s.group, s.out_channels, s.in_channels / s.group);
            break;
        case kAvx512:
        case kAvx2:
        case kSse2:
        case kNosimd: {
            if (family == kPointwiseFamily) {
                decltype(&create_pointwise_nd_nosimd) creators[] = {nullptr, create_pointwise_nd_avx512,
                                                                    create_pointwise_nd_avx2, create_pointwise_nd_sse2,
                                                                    create_pointwise_nd_nosimd};
                k = creators[member](instance, 2, s.out_channels, s.in_channels);
                break;
            }
            if (family == kLargeKernelFamily) {
                decltype(&create_large_kernel_nosimd) creators[] = {nullptr, create_large_kernel_avx512,
                                                                    create_large_kernel_avx2, create_large_kernel_sse2,
                                                                    create_large_kernel_nosimd};
                k = creators[member](instance, s.kernel, s.kw(), s.pad(), s.pad_w(), s.out_channels, s.in_channels);
                break;
            }
            if (family == kWinogradFamily) {
                decltype(&create_winograd_nosimd) creators[] = {nullptr, create_winograd_avx512, create_winograd_avx2,
                                                                create_winograd_sse2, create_winograd_nosimd};
                k = creators[member](instance, s.pad(), s.pad(), s.group, s.out_channels, s.in_channels / s.group);
                break;
            }
            if (family == kDepthwiseFamily) {
                decltype(&create_depthwise_nosimd) creators[] = {nullptr, create_depthwise_avx512,
                                                                 create_depthwise_avx2, create_depthwise_sse2,
                                                                 create_depthwise_nosimd};
                k = creators[member](instance, s.kernel, s.kernel, s.stride, s.stride, s.pad(), s.pad(), s.dilation,
                                     s.dilation, s.group, s.out_channels, s.in_channels / s.group);
                break;
            }
            decltype(&create_im2col_2d_nosimd) creators[] = {nullptr, create_im2col_2d_avx512, create_im2col_2d_avx2,
                                                             create_im2col_2d_sse2, create_im2col_2d_nosimd};
            k = creators[member](instance, s.kernel, s.kw(), s.stride, s.stride, s.pad(), s.pad_w(), s.dilation,
                                 s.dilation, s.group, s.out_channels, s.in_channels / s.group);
            break;
        }
    }
    if (act == Fused::kRelu) k->set_activation(create_relu(instance));
    if (act == Fused::kHardSwish) k->set_activation(create_hard_swish(instance));
    if (act == Fused::kSwish) k->set_activation(create_swish(instance));
    if (kept) k->set_output_read_next(true);
    if (planes != Planes::kNone)
        timeKernelPlanes(state, *k, d, instance, planes == Planes::kFlushed);
    else if (shared)
        timeKernelShared(state, *k, d, instance);
    else if (cold)
        timeKernelCold(state, *k, d);
    else
        bench::timeKernel(state, *k, d);
    setFlops(state, s);
    const char* kind = dynamic_cast<Winograd*>(k.get())      ? "winograd_"
                       : dynamic_cast<Im2Col2D*>(k.get())    ? "im2col_"
                       : dynamic_cast<Depthwise*>(k.get())   ? "depthwise_"
                       : dynamic_cast<PointwiseND*>(k.get()) ? "pointwise_"
                       : dynamic_cast<LargeKernel*>(k.get()) ? "large_kernel_"
                                                             : "other_";
    state.SetLabel(std::string(kind) + (member == kFactory ? factoryMember() : kMemberNames[member]));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.in.shape.len() + d.out.shape.len()) * 4);
}

void BM_Kernel(benchmark::State& state, Member member, const Shape& s, int threads, KernelFamily family) {
    kernelBench(state, member, s, threads, family, Fused::kNone);
}

void BM_KernelRelu(benchmark::State& state, Member member, const Shape& s, int threads, KernelFamily family) {
    kernelBench(state, member, s, threads, family, Fused::kRelu);
}

void BM_KernelHardSwish(benchmark::State& state, Member member, const Shape& s, int threads, KernelFamily family) {
    kernelBench(state, member, s, threads, family, Fused::kHardSwish);
}

void BM_KernelSwish(benchmark::State& state, Member member, const Shape& s, int threads, KernelFamily family) {
    kernelBench(state, member, s, threads, family, Fused::kSwish);
}

void BM_KernelReluKept(benchmark::State& state, Member member, const Shape& s, int threads, KernelFamily family) {
    kernelBench(state, member, s, threads, family, Fused::kRelu, false, false, Planes::kNone, true);
}

void BM_KernelCold(benchmark::State& state, Member member, const Shape& s, int threads, KernelFamily family) {
    kernelBench(state, member, s, threads, family, Fused::kNone, true);
}

void BM_KernelColdHardSwish(benchmark::State& state, Member member, const Shape& s, int threads,
                            KernelFamily family) {
    kernelBench(state, member, s, threads, family, Fused::kHardSwish, true);
}

void BM_KernelShared(benchmark::State& state, Member member, const Shape& s, int threads, KernelFamily family) {
    kernelBench(state, member, s, threads, family, Fused::kRelu, false, true);
}

// One thread, with one part of a network's cache state at a time, so that
// what a layer pays for each can be told apart. The kernels' weights lie on
// huge pages, as a network's do. States: bit 1, the weights from memory (a
// ring of kernels whose weights together pass L3); bit 2, the input written
// again by plain stores after a 2 MiB sweep, as the layer before leaves it;
// bit 4, the output's lines flushed; bit 8, the input written into its cold
// buffer by a 1x1 of as many channels with a ReLU (with bit 1, its weights
// from memory too), as the networks' layer before does.
void BM_ConvStates(benchmark::State& state, const Shape& s, int states) {
    auto instance = instanceOf(1);
    Data d(s, instance);
    const unsigned pads[2] = {s.pad(), s.pad()}, pads_w[2] = {s.pad_w(), s.pad_w()};
    const size_t weight_bytes = d.weight.shape.len() * sizeof(float);
    const size_t ring = states & 1 ? std::min<size_t>(512, (size_t(96) << 20) / weight_bytes + 1) : 1;
    std::vector<std::shared_ptr<Convolution>> kernels;
    for (size_t i = 0; i < ring; ++i) {
        kernels.push_back(Convolution2D::create(instance, s.kernel, s.kw(), s.stride, s.stride, pads, pads_w,
                                                s.dilation, s.dilation, s.group, s.out_channels,
                                                s.in_channels / s.group));
        kernels.back()->set_activation(create_relu(instance));
        {
            // Its packed weights on the huge pages the network gives them.
            LastingBlocks lasting;
            kernels.back()->set_weight(d.weight);
            kernels.back()->set_bias(d.bias);
            kernels.back()->plan(d.out.shape);
        }
        // Its first compute sets it up: untimed.
        kernels.back()->compute(d.out, d.in);
    }
    const size_t in_floats = d.in.shape.len();
    const Shape pre_shape{"", s.in_channels, s.in_channels, s.size, 1, 1, 1};
    Data pre(pre_shape, instance);
    std::vector<std::shared_ptr<Convolution>> pres;
    if (states & 8) {
        const size_t pre_bytes = pre.weight.shape.len() * sizeof(float);
        const size_t pre_ring = states & 1 ? std::min<size_t>(512, (size_t(96) << 20) / pre_bytes + 1) : 1;
        const unsigned none[2] = {0, 0};
        for (size_t i = 0; i < pre_ring; ++i) {
            pres.push_back(Convolution2D::create(instance, 1, 1, 1, 1, none, none, 1, 1, 1, s.in_channels,
                                                 s.in_channels));
            pres.back()->set_activation(create_relu(instance));
            pres.back()->set_weight(pre.weight);
            pres.back()->set_bias(pre.bias);
            pres.back()->compute(d.in, pre.in);
        }
    }
    std::vector<float> source(d.in.data.get(), d.in.data.get() + in_floats);
    std::vector<float> sweep(size_t(1) << 19, 0.0f);
    float seen = 0.0f;
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (states & 8) {
            bench::flushLines(d.in.data.get(), in_floats * sizeof(float));
            pres[next % pres.size()]->compute(d.in, pre.in);
        }
        if (states & 2) {
            for (size_t i = 0; i < sweep.size(); i += 16) sweep[i] += 1.0f;
            seen += sweep[next % sweep.size()];
            std::memcpy(d.in.data.get(), source.data(), in_floats * sizeof(float));
        }
        if (states & 4) bench::flushLines(d.out.data.get(), d.out.shape.len() * sizeof(float));
        state.ResumeTiming();
        kernels[next++ % ring]->compute(d.out, d.in);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(seen);
    setFlops(state, s);
}

void BM_KernelPlanes(benchmark::State& state, const Shape& s, int threads, Planes planes) {
    kernelBench(state, kFactory, s, threads, kPointwiseFamily, Fused::kNone, false, false, planes);
}

// The column matrix of each group (rows: output positions) by the tensor
// library's im2col, one built-in SGEMM per group, then the bias.
void BM_Im2colSgemm(benchmark::State& state, const Shape& s, int threads) {
    auto instance = instanceOf(threads);
    Data d(s, instance);
    const unsigned kernel[2] = {s.kernel, s.kw()}, stride[2] = {s.stride, s.stride};
    const unsigned dilation[2] = {s.dilation, s.dilation};
    const unsigned pads[2] = {s.pad(), s.pad_w()};
    const unsigned cg = s.in_channels / s.group, og = s.out_channels / s.group;
    const unsigned positions = s.out_size() * s.out_w(), K = cg * s.kernel * s.kw();
    Tensor matrix(TensorUtil::Shape({positions, K}), instance);
    blas::SimdBlasModule module(instance->getThreadPool());
    module.setSingleThread(threads == 1);
    for (auto _ : state) {
        for (unsigned g = 0; g < s.group; ++g) {
            TensorMath::im2col2D(matrix, d.in, kernel, stride, dilation, pads, pads, int(g * cg), int(cg), 0, -1, 0,
                                 -1);
            float* out = d.out.data.get() + size_t(g) * og * positions;
            module.sgemm(false, true, og, positions, K, 1.0f, d.weight.data.get() + size_t(g) * og * K, K,
                         matrix.data.get(), K, 0.0f, out, positions);
            bench::addBias(out, d.bias.data.get() + size_t(g) * og, og, positions);
        }
        benchmark::ClobberMemory();
    }
    setFlops(state, s);
    state.SetLabel("im2col+sgemm");
}

// A 1x1 convolution as the built-in SGEMM with the weights packed once,
// [out x in] . [in x positions], then the bias.
void BM_SgemmPacked1x1(benchmark::State& state, const Shape& s, int threads) {
    auto instance = instanceOf(threads);
    Data d(s, instance);
    const unsigned positions = s.size * s.size;
    blas::SimdBlasModule module(instance->getThreadPool());
    module.setSingleThread(threads == 1);
    const auto packed = blas::packGemmA(false, s.out_channels, s.in_channels, d.weight.data.get());
    for (auto _ : state) {
        module.sgemmPackedA(*packed, false, positions, d.in.data.get(), d.out.data.get());
        bench::addBias(d.out.data.get(), d.bias.data.get(), s.out_channels, positions);
        benchmark::ClobberMemory();
    }
    setFlops(state, s);
    state.SetLabel("sgemm_packed_a");
}

// A 1x1 convolution as one built-in SGEMM, [out x in] . [in x positions],
// then the bias.
void BM_Sgemm1x1(benchmark::State& state, const Shape& s, int threads) {
    auto instance = instanceOf(threads);
    Data d(s, instance);
    const unsigned positions = s.size * s.size;
    blas::SimdBlasModule module(instance->getThreadPool());
    module.setSingleThread(threads == 1);
    for (auto _ : state) {
        module.sgemm(false, false, s.out_channels, positions, s.in_channels, 1.0f, d.weight.data.get(), s.in_channels,
                     d.in.data.get(), positions, 0.0f, d.out.data.get(), positions);
        bench::addBias(d.out.data.get(), d.bias.data.get(), s.out_channels, positions);
        benchmark::ClobberMemory();
    }
    setFlops(state, s);
    state.SetLabel("sgemm");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.in.shape.len() + d.out.shape.len()) * 4);
}

struct Data3D {
    Tensor weight, bias, in, out;
    Data3D(const Shape3D& s, const std::shared_ptr<TovraInstance>& instance)
        : weight(TensorUtil::Shape({s.out_channels, s.in_channels, s.kernel[0], s.kernel[1], s.kernel[2]}), instance),
          bias(TensorUtil::Shape({1, s.out_channels, 1, 1, 1}), instance),
          in(TensorUtil::Shape({1, s.in_channels, s.size[0], s.size[1], s.size[2]}), instance),
          out(TensorUtil::Shape({1, s.out_channels, s.out(0), s.out(1), s.out(2)}), instance) {
        bench::fillUniform({&weight, &bias, &in});
    }
};

// The indirect members (or, with im2col, the im2col N-D kernel the factory
// would otherwise take) on a 3-D shape; the label carries each job's scratch.
void BM_Kernel3D(benchmark::State& state, Member member, const Shape3D& s, int threads, bool im2col,
                 bool cold) {
    if (!bench::runsHere(state, usable(member), kMemberNames[member])) return;
    auto instance = instanceOf(threads);
    Data3D d(s, instance);
    const unsigned ones[3] = {1, 1, 1};
    std::shared_ptr<Convolution> k;
    if (im2col) {
        decltype(&create_im2col_nd_nosimd) creators[] = {nullptr, create_im2col_nd_avx512, create_im2col_nd_avx2,
                                                         create_im2col_nd_sse2, create_im2col_nd_nosimd};
        k = creators[member](instance, 3, s.kernel, s.stride, s.pad, ones, 1, s.out_channels, s.in_channels);
    } else if (member == kFactory) {
        k = ConvolutionND::create(instance, 3, s.kernel, s.stride, s.pad, s.pad, ones, 1, s.out_channels,
                                  s.in_channels);
    } else {
        decltype(&create_indirect_convolution_nd_nosimd) creators[] = {
            nullptr, create_indirect_convolution_nd_avx512, create_indirect_convolution_nd_avx2,
            create_indirect_convolution_nd_sse2, create_indirect_convolution_nd_nosimd};
        k = creators[member](instance, 3, s.kernel, s.stride, s.pad, ones, 1, s.out_channels, s.in_channels);
    }
    if (cold)
        timeKernelCold(state, *k, d);
    else
        bench::timeKernel(state, *k, d);
    setFlops(state, s);
    const char* kind = dynamic_cast<IndirectConvolutionND*>(k.get()) ? "indirect_"
                       : dynamic_cast<Im2ColND*>(k.get())            ? "im2col_nd_"
                                                                     : "other_";
    std::string label = std::string(kind) + (member == kFactory ? factoryMember() : kMemberNames[member]);
    if (!im2col) {
        const double scratch = double(IndirectConvolutionND::scratch_floats(3, s.kernel, s.stride, ones, s.in_channels));
        label += " scratch_per_job=" + std::to_string(int(scratch * 4 / 1024)) + "KiB";
    }
    state.SetLabel(label);
}

// The column matrix of the tensor library's N-D im2col, one built-in SGEMM,
// then the bias.
void BM_Im2colSgemm3D(benchmark::State& state, const Shape3D& s, int threads) {
    auto instance = instanceOf(threads);
    Data3D d(s, instance);
    const unsigned ones[3] = {1, 1, 1};
    const unsigned positions = s.out(0) * s.out(1) * s.out(2);
    const unsigned K = s.in_channels * s.kernel[0] * s.kernel[1] * s.kernel[2];
    Tensor matrix(TensorUtil::Shape({positions, K}), instance);
    blas::SimdBlasModule module(instance->getThreadPool());
    module.setSingleThread(threads == 1);
    for (auto _ : state) {
        TensorMath::im2colND(matrix, d.in, 3, s.kernel, s.stride, ones, s.pad, s.pad, 0, -1);
        module.sgemm(false, true, s.out_channels, positions, K, 1.0f, d.weight.data.get(), K, matrix.data.get(), K,
                     0.0f, d.out.data.get(), positions);
        bench::addBias(d.out.data.get(), d.bias.data.get(), s.out_channels, positions);
        benchmark::ClobberMemory();
    }
    setFlops(state, s);
    state.SetLabel("im2col+sgemm");
}

// The 1-D convolutions of the audio net (bench/side_by_side's audio1d) on
// 16000 samples: the stem of 80 taps at stride 4 and the 3-tap stages.
struct Shape1D {
    const char* name;
    unsigned in_channels, out_channels, size, kernel, stride, pad;
    unsigned dilation = 1;
    unsigned out() const { return (size + 2 * pad - (kernel - 1) * dilation - 1) / stride + 1; }
    double flops() const { return 2.0 * out_channels * out() * in_channels * kernel; }
};

const Shape1D kShapes1D[] = {
    {"audio_stem_80s4_1_128_16000", 1, 128, 16000, 80, 4, 40},
    {"audio_3_128_128_1000", 128, 128, 1000, 3, 1, 1},
    {"audio_3_128_256_250", 128, 256, 250, 3, 1, 1},
    {"audio_3_256_512_62", 256, 512, 62, 3, 1, 1},
};

// Through the N-D factory, or (im2col) the N-D im2col member the factory
// would otherwise take.
void BM_Kernel1D(benchmark::State& state, Member member, const Shape1D& s, int threads, bool im2col) {
    if (!bench::runsHere(state, usable(member), kMemberNames[member])) return;
    auto instance = instanceOf(threads);
    struct {
        Tensor weight, bias, in, out;
    } d{Tensor(TensorUtil::Shape({s.out_channels, s.in_channels, s.kernel}), instance),
        Tensor(TensorUtil::Shape({1, s.out_channels, 1}), instance),
        Tensor(TensorUtil::Shape({1, s.in_channels, s.size}), instance),
        Tensor(TensorUtil::Shape({1, s.out_channels, s.out()}), instance)};
    bench::fillUniform({&d.weight, &d.bias, &d.in});
    const unsigned kernel[1] = {s.kernel}, stride[1] = {s.stride}, pad[1] = {s.pad}, dilation[1] = {s.dilation};
    const unsigned extent[1] = {s.size};
    std::shared_ptr<Convolution> k;
    if (im2col) {
        decltype(&create_im2col_nd_nosimd) creators[] = {nullptr, create_im2col_nd_avx512, create_im2col_nd_avx2,
                                                         create_im2col_nd_sse2, create_im2col_nd_nosimd};
        k = creators[member](instance, 1, kernel, stride, pad, dilation, 1, s.out_channels, s.in_channels);
    } else {
        k = ConvolutionND::create(instance, 1, kernel, stride, pad, pad, dilation, 1, s.out_channels, s.in_channels,
                                  extent);
    }
    bench::timeKernel(state, *k, d);
    setFlops(state, s);
    const char* kind = dynamic_cast<Im2ColND*>(k.get()) ? "im2col_nd_" : "other_";
    state.SetLabel(std::string(kind) + (member == kFactory ? factoryMember() : kMemberNames[member]));
}

// memcpy over the bytes a convolution reads and writes (input plus output).
void BM_Memcpy(benchmark::State& state, const Shape& s) {
    const size_t floats =
        size_t(s.in_channels) * s.size * s.size + size_t(s.out_channels) * s.out_size() * s.out_size();
    std::vector<float> a(floats, 1.0f), b(floats);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), floats * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(floats) * 4);
    state.SetLabel("memcpy");
}

// The depthwise layers of MobileNetV2, MobileNetV3-small and -large and MNASNet as the network
// runs them: input in memory or in the last-level cache, output cold, the
// ReLU fused; next to memcpy of the input's bytes from the same state into a
// cold buffer.
const Shape kDepthwiseNetworkShapes[] = {
    {"mv2_dw3x3s2_96_112", 96, 96, 112, 3, 2, 96},   {"mv2_dw3x3s2_144_56", 144, 144, 56, 3, 2, 144},
    {"mv2_dw3x3s1_144_56", 144, 144, 56, 3, 1, 144}, {"mv3_dw3x3s2_72_56", 72, 72, 56, 3, 2, 72},
    {"mv3_dw3x3s2_16_112", 16, 16, 112, 3, 2, 16},   {"mv2_dw3x3s1_32_112", 32, 32, 112, 3, 1, 32},
    {"mnas_dw3x3s1_72_56", 72, 72, 56, 3, 1, 72},    {"mv3l_dw3x3s2_64_112", 64, 64, 112, 3, 2, 64},
    {"mv3l_dw3x3s1_672_14", 672, 672, 14, 3, 1, 672}, {"mv3l_dw5x5s2_72_56", 72, 72, 56, 5, 2, 72},
    {"effb0_dw5x5s2_144_56", 144, 144, 56, 5, 2, 144}, {"mnas_dw3x3s2_48_112", 48, 48, 112, 3, 2, 48},
};

void BM_DepthwiseInState(benchmark::State& state, const Shape& s, int threads, bench::InputState where) {
    auto instance = instanceOf(threads);
    Data d(s, instance);
    const unsigned pads[2] = {s.pad(), s.pad()};
    auto k = Convolution2D::create(instance, s.kernel, s.kernel, s.stride, s.stride, pads, pads, s.dilation,
                                   s.dilation, s.group, s.out_channels, s.in_channels / s.group);
    k->set_activation(create_relu(instance));
    k->set_weight(d.weight);
    k->set_bias(d.bias);
    const size_t floats = d.in.shape.len();
    std::vector<float> source(d.in.data.get(), d.in.data.get() + floats);
    bench::timeInState(
        state,
        [&] {
            bench::prepareState(where, d.in.data.get(), source.data(), floats, d.out.data.get(),
                                d.out.shape.len() * sizeof(float));
        },
        [&] { k->compute(d.out, d.in); });
    state.SetLabel(std::string("depthwise_") + factoryMember() + "/" + bench::stateName(where));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.in.shape.len() + d.out.shape.len()) * 4);
}

void BM_MemcpyInState(benchmark::State& state, const Shape& s, bench::InputState where) {
    const size_t floats = size_t(s.in_channels) * s.size * s.size;
    std::vector<float> source(floats, 1.0f), in(floats, 1.0f), out(floats, 0.0f);
    bench::timeInState(
        state, [&] { bench::prepareState(where, in.data(), source.data(), floats, out.data(), floats * 4); },
        [&] { std::memcpy(out.data(), in.data(), floats * sizeof(float)); });
    state.SetLabel(std::string("memcpy/") + bench::stateName(where));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(floats) * 4);
}

void BM_FmaPeak(benchmark::State& state, int lanes) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    if ((lanes == 16 && !cpu.avx512) || (lanes == 8 && !cpu.fma)) {
        state.SkipWithError("skipped: instruction set not usable on this processor");
        return;
    }
    double flops = 0;
    for (auto _ : state) flops += lanes == 16 ? bench::fmaPeakLoop512(1 << 20) : bench::fmaPeakLoop(1 << 20);
    state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
    state.SetLabel(lanes == 16 ? "fma_peak_16_lanes" : "fma_peak_8_lanes");
}

// The im2col member the processor runs best.
Member factoryOf() {
    for (Member m : {kAvx512, kAvx2, kSse2})
        if (usable(m)) return m;
    return kNosimd;
}

void registerAll() {
    benchmark::RegisterBenchmark("FmaPeak/8_lanes", BM_FmaPeak, 8)->UseRealTime();
    benchmark::RegisterBenchmark("FmaPeak/16_lanes", BM_FmaPeak, 16)->UseRealTime();
    for (const Shape& s : kDepthwiseNetworkShapes)
        for (bench::InputState where : {bench::InputState::Memory, bench::InputState::LastLevel}) {
            const std::string suffix = std::string(s.name) + "/" + bench::stateName(where);
            for (int threads : {1, 8})
                benchmark::RegisterBenchmark(
                    ("DepthwiseState/factory_relu/" + suffix + "/threads:" + std::to_string(threads)).c_str(),
                    BM_DepthwiseInState, s, threads, where)
                    ->UseManualTime()
                    ->MinTime(0.1);
            benchmark::RegisterBenchmark(("DepthwiseState/memcpy/" + suffix).c_str(), BM_MemcpyInState, s, where)
                ->UseManualTime()
                ->MinTime(0.1);
        }
    for (const Shape& s : kDepthwiseShapes) {
        for (int threads : {1, 8}) {
            const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
            for (Member m : {kFactory, kAvx512, kAvx2, kSse2, kNosimd})
                benchmark::RegisterBenchmark((std::string("Depthwise/") + kMemberNames[m] + "/" + suffix).c_str(),
                                             BM_Kernel, m, s, threads, kDepthwiseFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
            benchmark::RegisterBenchmark(("Depthwise/im2col_kernel/" + suffix).c_str(), BM_Kernel, factoryOf(), s,
                                         threads, kIm2colFamily)
                ->UseRealTime()
                ->MinTime(0.1);
            benchmark::RegisterBenchmark(("Depthwise/im2col_sgemm/" + suffix).c_str(), BM_Im2colSgemm, s, threads)
                ->UseRealTime()
                ->MinTime(0.1);
        }
        for (int threads : {1, 8})
            benchmark::RegisterBenchmark(
                ("Depthwise/factory_relu/" + std::string(s.name) + "/threads:" + std::to_string(threads)).c_str(),
                BM_KernelRelu, kFactory, s, threads, kDepthwiseFamily)
                ->UseRealTime()
                ->MinTime(0.1);
        benchmark::RegisterBenchmark(("Depthwise/memcpy/" + std::string(s.name)).c_str(), BM_Memcpy, s)
            ->UseRealTime()
            ->MinTime(0.1);
        // The same planes with the channels cut to what keeps input and
        // output in the second-level cache: the kernel on a hot input.
        Shape hot = s;
        const unsigned plane_bytes = (s.size * s.size + s.out_size() * s.out_size()) * 4;
        hot.in_channels = hot.out_channels = hot.group =
            std::max(1u, std::min(s.in_channels, (512u << 10) / plane_bytes));
        benchmark::RegisterBenchmark(("Depthwise/factory_l2/" + std::string(s.name) + "/channels:" +
                                      std::to_string(hot.in_channels)).c_str(),
                                     BM_Kernel, kFactory, hot, 1, kDepthwiseFamily)
            ->UseRealTime()
            ->MinTime(0.1);
    }
    for (const Shape& s : kWinogradShapes) {
        for (int threads : {1, 8}) {
            const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
            for (Member m : {kFactory, kAvx512, kAvx2, kSse2, kNosimd})
                benchmark::RegisterBenchmark((std::string("Winograd/") + kMemberNames[m] + "/" + suffix).c_str(),
                                             BM_Kernel, m, s, threads, kWinogradFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
            benchmark::RegisterBenchmark(
                ((s.group == 1 ? "Winograd/im2col_kernel/" : "Winograd/depthwise_kernel/") + suffix).c_str(),
                BM_Kernel, factoryOf(), s,
                                         threads, s.group == 1 ? kIm2colFamily : kDepthwiseFamily)
                ->UseRealTime()
                ->MinTime(0.1);
            if (s.group == 1)
                benchmark::RegisterBenchmark(("Winograd/im2col_sgemm/" + suffix).c_str(), BM_Im2colSgemm, s, threads)
                    ->UseRealTime()
                    ->MinTime(0.1);
            // In a network the transformed weights come from beyond the caches.
            if (s.group == 1)
                benchmark::RegisterBenchmark(("WinogradCold/factory/" + suffix).c_str(), BM_KernelCold, kFactory, s,
                                             threads, kWinogradFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
        }
    }
    for (const Shape& s : kPointwiseShapes) {
        for (int threads : {1, 8}) {
            const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
            for (Member m : {kFactory, kAvx512, kAvx2, kSse2, kNosimd})
                benchmark::RegisterBenchmark((std::string("Pointwise/") + kMemberNames[m] + "/" + suffix).c_str(),
                                             BM_Kernel, m, s, threads, kPointwiseFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
            benchmark::RegisterBenchmark(("PointwiseCold/factory/" + suffix).c_str(), BM_KernelCold, kFactory, s,
                                         threads, kPointwiseFamily)
                ->UseRealTime()
                ->MinTime(0.1);
            // MobileNetV3's expansions end in HardSwish, EfficientNet's in Swish.
            benchmark::RegisterBenchmark(("PointwiseHardSwish/factory/" + suffix).c_str(), BM_KernelHardSwish,
                                         kFactory, s, threads, kPointwiseFamily)
                ->UseRealTime()
                ->MinTime(0.1);
            benchmark::RegisterBenchmark(("PointwiseSwish/factory/" + suffix).c_str(), BM_KernelSwish, kFactory, s,
                                         threads, kPointwiseFamily)
                ->UseRealTime()
                ->MinTime(0.1);
            benchmark::RegisterBenchmark(("PointwiseColdHardSwish/factory/" + suffix).c_str(), BM_KernelColdHardSwish,
                                         kFactory, s, threads, kPointwiseFamily)
                ->UseRealTime()
                ->MinTime(0.1);
            benchmark::RegisterBenchmark(("Pointwise/im2col_kernel/" + suffix).c_str(), BM_Kernel, factoryOf(), s,
                                         threads, kIm2colFamily)
                ->UseRealTime()
                ->MinTime(0.1);
            benchmark::RegisterBenchmark(("Pointwise/sgemm/" + suffix).c_str(), BM_Sgemm1x1, s, threads)
                ->UseRealTime()
                ->MinTime(0.1);
            benchmark::RegisterBenchmark(("Pointwise/sgemm_packed/" + suffix).c_str(), BM_SgemmPacked1x1, s,
                                         threads)
                ->UseRealTime()
                ->MinTime(0.1);
        }
        // One thread, one cache state at a time, as for the grouped layers.
        for (int states : {0, 1, 2, 4, 7, 8, 13})
            benchmark::RegisterBenchmark(
                ("PointwiseStates/" + std::to_string(states) + "/" + std::string(s.name) + "/threads:1").c_str(),
                BM_ConvStates, s, states)
                ->UseRealTime()
                ->MinTime(0.1);
        benchmark::RegisterBenchmark(("Pointwise/memcpy/" + std::string(s.name)).c_str(), BM_Memcpy, s)
            ->UseRealTime()
            ->MinTime(0.1);
        // Narrowing projections on 14x14 and 7x7 read what a depthwise
        // layer on the pool wrote.
        if (s.in_channels > s.out_channels && s.size > 1 && s.size <= 14)
            for (Planes planes : {Planes::kWritten, Planes::kFlushed})
                benchmark::RegisterBenchmark(((planes == Planes::kWritten ? "PointwisePlanes/factory/"
                                                                          : "PointwisePlanesL2Flushed/factory/") +
                                              std::string(s.name) + "/threads:8")
                                                 .c_str(),
                                             BM_KernelPlanes, s, 8, planes)
                    ->UseManualTime()
                    ->Iterations(planes == Planes::kFlushed ? 300 : 2000);
    }
    for (const Shape& s : kLargeShapes) {
        for (int threads : {1, 8}) {
            const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
            for (Member m : {kFactory, kAvx512, kAvx2, kSse2, kNosimd})
                benchmark::RegisterBenchmark((std::string("LargeKernel/") + kMemberNames[m] + "/" + suffix).c_str(),
                                             BM_Kernel, m, s, threads, kLargeKernelFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
            benchmark::RegisterBenchmark(("LargeKernel/im2col_kernel/" + suffix).c_str(), BM_Kernel, factoryOf(), s,
                                         threads, kIm2colFamily)
                ->UseRealTime()
                ->MinTime(0.1);
            benchmark::RegisterBenchmark(("LargeKernel/im2col_sgemm/" + suffix).c_str(), BM_Im2colSgemm, s, threads)
                ->UseRealTime()
                ->MinTime(0.1);
        }
    }
    for (const Shape3D& s : kShapes3D) {
        for (int threads : {1, 8}) {
            const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
            for (Member m : {kFactory, kAvx512, kAvx2, kSse2, kNosimd})
                benchmark::RegisterBenchmark((std::string("Indirect/") + kMemberNames[m] + "/" + suffix).c_str(),
                                             BM_Kernel3D, m, s, threads, false, false)
                    ->UseRealTime()
                    ->MinTime(0.1);
            // The caches as a network leaves them: the weights from memory.
            for (Member m : {kAvx512, kAvx2})
                benchmark::RegisterBenchmark((std::string("IndirectCold/") + kMemberNames[m] + "/" + suffix).c_str(),
                                             BM_Kernel3D, m, s, threads, false, true)
                    ->UseRealTime()
                    ->MinTime(0.1);
            benchmark::RegisterBenchmark(("Indirect/im2col_kernel/" + suffix).c_str(), BM_Kernel3D, factoryOf(), s,
                                         threads, true, false)
                ->UseRealTime()
                ->MinTime(0.1);
            benchmark::RegisterBenchmark(("Indirect/im2col_sgemm/" + suffix).c_str(), BM_Im2colSgemm3D, s, threads)
                ->UseRealTime()
                ->MinTime(0.1);
        }
    }
    for (const Shape1D& s : kShapes1D) {
        for (int threads : {1, 8}) {
            const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(("Conv1D/factory/" + suffix).c_str(), BM_Kernel1D, kFactory, s, threads,
                                         false)
                ->UseRealTime()
                ->MinTime(0.1);
            for (Member m : {kAvx512, kAvx2, kSse2, kNosimd})
                benchmark::RegisterBenchmark((std::string("Conv1D/im2col_nd_") + kMemberNames[m] + "/" + suffix).c_str(),
                                             BM_Kernel1D, m, s, threads, true)
                    ->UseRealTime()
                    ->MinTime(0.1);
        }
    }
    for (const Shape& s : kShapes) {
        for (int threads : {1, 8}) {
            const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
            for (Member m : {kFactory, kAvx512, kAvx2, kSse2, kNosimd})
                benchmark::RegisterBenchmark((std::string("Conv/") + kMemberNames[m] + "/" + suffix).c_str(), BM_Kernel,
                                             m, s, threads, kIm2colFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
            benchmark::RegisterBenchmark(("Conv/im2col_sgemm/" + suffix).c_str(), BM_Im2colSgemm, s, threads)
                ->UseRealTime()
                ->MinTime(0.1);
            if (s.group > 1 && threads == 1)
                for (int states : {0, 1, 2, 4, 7, 8, 13})
                    benchmark::RegisterBenchmark(("ConvStates/" + std::to_string(states) + "/" + suffix).c_str(),
                                                 BM_ConvStates, s, states)
                        ->UseRealTime()
                        ->MinTime(0.1);
            // Grouped layers meet their weights and inputs beyond the core's
            // caches in a network.
            if (s.group > 1)
                benchmark::RegisterBenchmark(("ConvCold/factory/" + suffix).c_str(), BM_KernelCold, kFactory, s,
                                             threads, kIm2colFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
            // With the ReLU they take, and the input in the other cores'
            // caches, as the pointwise layer before them leaves it.
            if (s.group > 1 && threads > 1)
                benchmark::RegisterBenchmark(("ConvShared/factory/" + suffix).c_str(), BM_KernelShared, kFactory, s,
                                             threads, kIm2colFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
            // With the ReLU the networks fuse into their strided layers.
            if (s.stride > 1)
                benchmark::RegisterBenchmark(("ConvRelu/factory/" + suffix).c_str(), BM_KernelRelu, kFactory, s,
                                             threads, kIm2colFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
            // Stems with the output kept for the pool that reads it next.
            if (s.stride > 1 && s.in_channels <= 4)
                benchmark::RegisterBenchmark(("ConvReluKept/factory/" + suffix).c_str(), BM_KernelReluKept, kFactory,
                                             s, threads, kIm2colFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
            // And with the caches as the layer before leaves them.
            if (s.stride > 1 || s.dilation > 1)
                benchmark::RegisterBenchmark(("ConvCold/factory/" + suffix).c_str(), BM_KernelCold, kFactory, s,
                                             threads, kIm2colFamily)
                    ->UseRealTime()
                    ->MinTime(0.1);
        }
    }
}

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) { return tovra::bench::runBenches(argc, argv, tovra::registerAll, true); }
