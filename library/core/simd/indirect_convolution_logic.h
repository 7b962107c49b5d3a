// The indirect kernel objects. The fields, the parameters and tables, the
// weight and bias packing, the job split and the run frame are compiled once
// without vector flags in indirect_convolution.cpp; each member's file
// instantiates the unit walk (indirect_convolution_walk.h) over its own Core.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/indirect_convolution.h"
#include "core/simd/layer_simd_util.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
class Transpose;
namespace ConvolutionCore {

struct IndirectConvolution_AVX512;
struct IndirectConvolution_AVX2;
struct IndirectConvolution_SSE2;
struct IndirectConvolution_NOSIMD;

class IndirectConvolutionNDCommon : public IndirectConvolutionND {
public:
    // One record per spatial axis.
    struct DIM_PARAM {
        int32_t kernel = 0;
        int32_t stride = 0;
        int32_t pad = 0;
        int32_t dilation = 0;
    };

    IndirectConvolutionNDCommon(std::weak_ptr<TovraInstance> instance, unsigned ndim, const unsigned* kernel,
                                const unsigned* stride, const unsigned* pads, const unsigned* dilation,
                                unsigned group, unsigned out_channels, unsigned in_channels_per_group);

    void set_weight(const Tensor& weight) override;
    void set_bias(const Tensor& bias) override;
    void compute(Tensor& out, const Tensor& in) override;
    // From the packed blocks, bit for bit.
    bool get_weight(float* weight) const override;
    WeightSpan weight_span() const override {
        if (!weights) return {};
        return {weights.get(), uint64_t(group) * out_per_group_padded() * reduction()};
    }

    void setup_param(unsigned ndim, const unsigned* kernel, const unsigned* stride, const unsigned* pads,
                     const unsigned* dilation);
    void setup_job_param();
    virtual void proc_work_unit(int job_index) = 0;

    // The indirection buffer: per tap its offset from a window origin, per
    // block position (i, j, l) the offset of its window origin, both in the
    // patch of these strides.
    static void calc_indirection_buffer(unsigned* tap_offsets, unsigned* tile_offsets, const int* patch_strides,
                                        int ndim, int kernel_volume, int last_kernel, const int* tap_positions,
                                        const int* strides);

    int range_count() const { return int(job.params.size()); }

protected:
    int32_t out_per_group_padded() const { return (out_channels_per_group + 15) / 16 * 16; }
    int64_t reduction() const { return int64_t(kernel_volume) * in_channels_per_group; }

    std::weak_ptr<TovraInstance> instance;
    Tensor* out_tensor = nullptr;
    const Tensor* in_tensor = nullptr;
    std::shared_ptr<float> weights;
    std::shared_ptr<float> bias;
    std::vector<DIM_PARAM> dim_params;
    int32_t kernel_volume = 1;
    int32_t units_per_image = 0;
    // The parts each unit's blocks of 16 output channels are cut into, the
    // job's items being unit-major.
    int32_t channel_parts = 1;
    int32_t group, out_channels_per_group, in_channels_per_group;
    // in_shape, in_strides, out_shape, out_strides: rank ints each.
    std::shared_ptr<int> shape_info;
    const int32_t oc_block = 16, tile_w = 4, tile_h = 4, tile_d = 4;
    std::vector<int> tile_extents;
    std::vector<int> tap_positions, kernel_sizes, strides, dilations;
    std::vector<unsigned> tap_offsets, tile_offsets;
    int32_t out_tile_size = 0;
    int32_t index_scratch_lengths[5] = {0, 0, 0, 0, 0};
    int32_t patch_size = 0;
    std::vector<int> tile_strides, store_extents;
    std::vector<int> to_channels_last, to_channels_first;
    std::vector<int> patch_extents, patch_strides;
    Job job;
    // Scratch of the default instance's kernels; others take the instance's.
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    float* ranges_scratch = nullptr;  // during a compute: range r at r * range_floats
    int64_t range_floats = 0;         // a multiple of 16, so every range's block stays 64-byte aligned
    int32_t ndim = 0, rank = 0;
    // One group of at least kChannelsLastMin channels: each compute first
    // copies the input channels-last into the scratch past the ranges', and
    // the patches take its rows whole (a row of channel-first input gives a
    // patch 4 floats at a time, each line read again by every unit it
    // reaches).
    static constexpr int32_t kChannelsLastMin = 16;
    // Floats of a group's packed weights above which the members that can
    // fetch the next block's weights while a block runs do so (2 MiB): R3D-18's
    // 256-channel stage at 1 thread, 7 MiB read again each unit, gained 165-206
    // us a layer; its 64-channel stage (432 KiB) lost 40-130 us to the fetches.
    static constexpr int64_t kFetchWeights = int64_t(1) << 19;
    std::shared_ptr<Transpose> input_copy;
    TensorUtil::Shape copy_shape;
    uint64_t copy_floats = 0;
    const float* channels_last = nullptr;  // during a compute, where copied
    // One group of at least 16 output channels: the tiles go channels-last
    // into the scratch past the input's copy, a line a position, and one
    // transpose gives the output (a tile row of 16 channel planes 4 floats
    // each, every line written by 4 units in turn).
    std::shared_ptr<Transpose> output_copy;
    TensorUtil::Shape output_copy_shape;
    uint64_t output_copy_floats = 0;
    float* output_channels_last = nullptr;  // during a compute, where taken
};

template <class Core>
class IndirectConvolutionNDLogic final : public IndirectConvolutionNDCommon {
public:
    using IndirectConvolutionNDCommon::IndirectConvolutionNDCommon;

    static std::shared_ptr<IndirectConvolutionND> create(std::weak_ptr<TovraInstance> instance, unsigned ndim,
                                                         const unsigned* kernel, const unsigned* stride,
                                                         const unsigned* pads, const unsigned* dilation,
                                                         unsigned group, unsigned out_channels,
                                                         unsigned in_channels_per_group) {
        return std::make_shared<IndirectConvolutionNDLogic>(std::move(instance), ndim, kernel, stride, pads, dilation,
                                                            group, out_channels, in_channels_per_group);
    }

    // N-D block copies with an axis permutation, strip by strip through the
    // member's transpose_4x4_core.
    class TransposeLogic {
    public:
        explicit TransposeLogic(int rank) : work(size_t(4) * rank), sized(rank) {}
        void transpose_4x4_block(float* dst, const float* src, int rank, const int* axis_order, const int* extents,
                                 const int* dst_strides, const int* src_strides);

    private:
        std::vector<int> work;  // loop extents, destination and source strides, coordinates
        int sized;
    };

    void proc_work_unit(int job_index) override;
    // One row of 4 positions of a block of 16 output channels.
    void calc_conv(float* tile, const float* patch, const float* weights, unsigned kernel_volume,
                   unsigned in_channels_per_group, unsigned valid_channels, const unsigned* tap_offsets,
                   const unsigned* row_offsets) const;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
