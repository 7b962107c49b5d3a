// The large-kernel objects. The fields, the weight and bias packing, the job
// split and the run frame are compiled once without vector flags in
// large_kernel.cpp; each member's file instantiates the unit walk
// (large_kernel_walk.h) over its own Core class.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/im2col_panel.h"
#include "core/simd/large_kernel.h"
#include "core/simd/layer_simd_util.h"
#include "util/tensor/shape.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

struct LargeKernelAVX512;
struct LargeKernelAVX2;
struct LargeKernelSSE2;
struct LargeKernelNOSIMD;

class LargeKernelCommon : public LargeKernel {
public:
    LargeKernelCommon(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w, unsigned pad_top,
                      unsigned pad_left, unsigned out_channels, unsigned in_channels);

    void set_weight(const Tensor& weight) override;
    void set_bias(const Tensor& bias) override;
    void compute(Tensor& out, const Tensor& in) override;
    bool get_weight(float* weight) const override;
    WeightSpan weight_span() const override;

    // Hands every later set_weight, set_bias and compute to the im2col
    // members' panel product (nothing when product is empty).
    void attach_panel(std::unique_ptr<PanelKernel> product) { panel = std::move(product); }
    PanelKernel::Geometry panel_geometry() const;

    void setup_job_params();
    // Every work unit of the range, in unit order.
    virtual void proc_work_unit(int job_index) = 0;
    // Whether the member has the flat form: where the input rows are as
    // long as the output rows and both planes are dense, a plane's positions
    // in row-major order, a run of kFlatVectors vectors of kFlatLanes a
    // register tile, so that each window element of a run reads one run of
    // the input plane, the lanes whose element lies in the pads masked to
    // zero. A unit is one register tile of one block of up to kFlatChannels
    // output channels; the blocks of a tile vary fastest, so that a range
    // reads the inputs of few tiles (in the network, 8 threads, Inception-v3's
    // 5x5 48 -> 64 on 35x35, three layers, per-layer medians: 798 -> 667.5
    // us against the tiles of a block fastest).
    virtual bool flat_member() const { return false; }
    static constexpr int kFlatLanes = 16, kFlatVectors = 3, kFlatChannels = 8;
    static constexpr int kFlatTile = kFlatLanes * kFlatVectors;

    int range_count() const { return int(job.params.size()); }

protected:
    // Sizes and strides of the cached shapes, read by the walk.
    struct Geometry {
        int in_h = 0, in_w = 0, out_h = 0, out_w = 0;
        int in_row = 0, in_channel = 0, in_image = 0;
        int out_row = 0, out_channel = 0, out_image = 0;
    };

    std::weak_ptr<TovraInstance> instance;
    Tensor* out_tensor = nullptr;
    const Tensor* in_tensor = nullptr;
    std::shared_ptr<float> weights;
    std::shared_ptr<float> bias;
    TensorUtil::Shape cached_out_shape = TensorUtil::Shape::empty();
    TensorUtil::Shape cached_in_shape = TensorUtil::Shape::empty();
    int32_t kernel_h, kernel_w, pad_top, pad_left, out_channels, in_channels;
    int32_t src_block_rows, src_block_pitch, src_block_channel_size;
    int64_t src_block_size = 0;
    // Floats from the scratch start to the result tile: the source block
    // rounded up to 64 bytes, so that the tile's vector accesses are aligned.
    int64_t tile_offset = 0;
    bool split_valid = false;
    Geometry geometry;
    Job job;
    // Scratch of the default instance's kernels; others take the instance's.
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    float* ranges_scratch = nullptr;  // during a compute: range r at r * range_floats
    int64_t range_floats = 0;         // a multiple of 16, so every range's block stays 64-byte aligned
    std::unique_ptr<PanelKernel> panel;
    // The flat form (below).
    bool flat_form = false;
    int32_t flat_tiles = 0;   // register tiles of a plane
    int32_t flat_blocks = 0;  // output-channel blocks
};

template <class Core>
class LargeKernelLogic final : public LargeKernelCommon {
public:
    using LargeKernelCommon::LargeKernelCommon;

    static std::shared_ptr<LargeKernel> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                               unsigned kernel_w, unsigned pad_top, unsigned pad_left,
                                               unsigned out_channels, unsigned in_channels) {
        return std::make_shared<LargeKernelLogic>(std::move(instance), kernel_h, kernel_w, pad_top, pad_left,
                                                  out_channels, in_channels);
    }

    void proc_work_unit(int job_index) override;
    bool flat_member() const override;

private:
    // The 4x8 tiles' walk, and the flat form's (members that have one).
    void tile_walk(int job_index);
    void flat_walk(int job_index);
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
