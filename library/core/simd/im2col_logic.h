// The im2col kernel objects. What the members of one family share (fields,
// weight and bias packing, the job split, the run frame) is compiled once
// without vector flags in im2col.cpp; each member's file instantiates the
// work-unit walk (im2col_walk.h) over its own Core class, which supplies the
// vector steps.
#pragma once

#include <memory>
#include <vector>

#include "core/simd/im2col.h"
#include "core/simd/im2col_panel.h"
#include "core/simd/layer_simd_util.h"
#include "util/tensor/shape.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

struct Im2Col_AVX512;
struct Im2Col_AVX2;
struct Im2Col_SSE2;
struct Im2Col_NOSIMD;

// The four weights of one reduction index of a block of 4 output channels
// lie side by side; lanes of channels past the group's end hold 0.
void pack_weight_blocks(float* packed, const float* weight, int group, int out_per_group, int reduction);
// The weight back from those blocks, as stored.
void unpack_weight_blocks(float* weight, const float* packed, int group, int out_per_group, int reduction);
// Each group's biases at a multiple of 4 floats; the padding is never read.
void pack_bias(float* packed, const float* bias, int group, int out_per_group);

class Im2Col2DCommon : public Im2Col2D {
public:
    Im2Col2DCommon(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w, unsigned stride_h,
                   unsigned stride_w, unsigned pad_top, unsigned pad_left, unsigned dilation_h, unsigned dilation_w,
                   unsigned group, unsigned output_channels, unsigned in_channels_per_group);

    void set_weight(const Tensor& weight) override;
    void set_bias(const Tensor& bias) override;
    void compute(Tensor& out, const Tensor& in) override;
    bool get_weight(float* weight) const override;
    WeightSpan weight_span() const override;
    void plan(const TensorUtil::Shape& out_shape) override;
    bool output_tiles_pay() const override;
    // The panel product's, where no activation comes before the Add.
    bool takes_output_residual(const TensorUtil::Shape& out_shape) const override;
    bool takes_skip_first() const override;

    void setup_job_params();
    // Every work unit of range [begin, end) of the split, in order.
    virtual void proc_work_unit(int range) = 0;
    // A member's own order of the packed weights, applied after packing.
    virtual void arrange_weights(float* packed) const = 0;
    // Whether that order is the blocks' own; else restore_weights undoes it.
    virtual bool blocks_as_packed() const = 0;
    virtual void restore_weights(float* packed) const = 0;

    int range_count() const { return int(job.params.size()); }

    // Hands every later set_weight, set_bias and compute to the panel
    // product (nothing when panel is empty).
    void attach_panel(std::unique_ptr<PanelKernel> product) { panel = std::move(product); }
    PanelKernel::Geometry panel_geometry() const;

protected:
    // Sizes and strides of the cached shapes, read by the walk.
    struct Geometry {
        int in_h = 0, in_w = 0, out_h = 0, out_w = 0;
        int in_row = 0, in_channel = 0, in_image = 0;
        int out_row = 0, out_channel = 0, out_image = 0;
    };

    int reduction() const { return kernel_h * kernel_w * in_channels_per_group; }
    int out_per_group4() const { return (out_channels_per_group + 3) & ~3; }

    std::weak_ptr<TovraInstance> instance;
    Tensor* out_tensor = nullptr;
    const Tensor* in_tensor = nullptr;
    std::shared_ptr<float> weights;
    std::shared_ptr<float> bias;
    TensorUtil::Shape cached_out_shape = TensorUtil::Shape::empty();
    TensorUtil::Shape cached_in_shape = TensorUtil::Shape::empty();
    int kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w;
    int group, out_channels_per_group, in_channels_per_group;
    int blocks_per_row = 0;
    int full_block_width = 0;
    bool stride_one;
    bool split_valid = false;
    Geometry geometry;
    Job job;
    // Scratch of the default instance's kernels; others take the instance's.
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    float* ranges_scratch = nullptr;  // during a compute: range r at r * range_floats
    int64_t range_floats = 0;         // a multiple of 16, so every range's block stays 64-byte aligned
    std::unique_ptr<PanelKernel> panel;
};

template <class Core>
class Im2Col2DLogic final : public Im2Col2DCommon {
public:
    using Im2Col2DCommon::Im2Col2DCommon;

    static std::shared_ptr<Im2Col2D> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w,
                                            unsigned stride_h, unsigned stride_w, unsigned pad_top, unsigned pad_left,
                                            unsigned dilation_h, unsigned dilation_w, unsigned group,
                                            unsigned output_channels, unsigned in_channels_per_group) {
        return std::make_shared<Im2Col2DLogic>(std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pad_top,
                                               pad_left, dilation_h, dilation_w, group, output_channels,
                                               in_channels_per_group);
    }

    void proc_work_unit(int range) override;
    void arrange_weights(float* packed) const override;
    bool blocks_as_packed() const override { return Core::kBlocksAsPacked; }
    void restore_weights(float* packed) const override {
        if constexpr (!Core::kBlocksAsPacked) Core::restore_weights(packed, group, out_channels_per_group, reduction());
    }

    // Column blocks of 8 output columns; src is input element (y0, x0) of the
    // group's first channel, which may lie outside the image.
    void im2col_s1_w8(float* col, const float* src, int H, int W, int y0, int x0, int row_stride,
                      int channel_stride) const;
    void im2col_s1_w8_vrt_edge(float* col, const float* src, int H, int y0, int row_stride, int channel_stride) const;
    void im2col_s1_w8_both_edge(float* col, const float* src, int H, int W, int y0, int x0, int row_stride,
                                int channel_stride) const;
    void im2col_universal_w8(float* col, const float* src, int H, int W, int y0, int x0, int row_stride,
                             int channel_stride) const;
};

// One record per spatial axis.
struct DIM_PARAM {
    int kernel = 0;
    int stride = 0;
    int pad = 0;
    int dilation = 0;
};

class Im2ColNDCommon : public Im2ColND {
public:
    Im2ColNDCommon(std::weak_ptr<TovraInstance> instance, unsigned ndim, const unsigned* kernel, const unsigned* stride,
                   const unsigned* pads, const unsigned* dilation, unsigned group, unsigned out_channels,
                   unsigned in_channels_per_group);

    void set_weight(const Tensor& weight) override;
    void set_bias(const Tensor& bias) override;
    void compute(Tensor& out, const Tensor& in) override;
    bool get_weight(float* weight) const override;
    WeightSpan weight_span() const override;
    void plan(const TensorUtil::Shape& out_shape) override;

    void setup_job_param();
    virtual void proc_work_unit(int range) = 0;
    virtual void arrange_weights(float* packed) const = 0;

    int range_count() const { return int(job.params.size()); }

    // One axis: the 2-D members' panel product over planes of one row takes
    // every later set_weight, set_bias and compute (nothing when product is
    // empty), except inputs whose taps mostly meet padding, which go back to
    // the walk below.
    void attach_panel(std::unique_ptr<PanelKernel> product) { panel = std::move(product); }
    // The one-axis convolution as a 1 x k one; kernel_w 0 with more axes.
    PanelKernel::Geometry line_geometry() const;
    // Three axes of a 1x1x1 kernel without pads: the panel product over the
    // planes of the last two, one image an output frame; kernel_w 0 otherwise.
    PanelKernel::Geometry strided_point_geometry() const;

protected:
    int ndim() const { return int(dim_params.size()); }
    // The weight and bias back from the panel product into the walk's own
    // packing, the product dropped.
    void leave_panel();
    // The taps of axis a that reach the input from a unit whose window starts
    // at input position start, for its one position on an outer axis or any
    // of its 8 on the last: [first, first + count).
    void reaching_taps(int a, int start, int extent, int& first, int& count) const;
    int reduction() const { return kernel_volume * in_channels_per_group; }
    int out_per_group4() const { return (out_channels_per_group + 3) & ~3; }

    std::weak_ptr<TovraInstance> instance;
    Tensor* out_tensor = nullptr;
    const Tensor* in_tensor = nullptr;
    std::shared_ptr<float> weights;
    std::shared_ptr<float> bias;
    std::vector<DIM_PARAM> dim_params;
    int kernel_volume = 1;
    int units_per_image = 0;
    int group, out_channels_per_group, in_channels_per_group;
    // in_shape, in_strides, out_shape, out_strides: ndim + 2 ints each.
    std::shared_ptr<int> shape_info;
    int out_block_size = 0;
    int col_block_size = 0;
    int index_scratch_size = 0;
    // Where a unit's taps mostly fall into the padding (a kernel far larger
    // than the input), each unit sums only the taps that reach the input: a
    // box of them, its columns and a copy of its weights laid out as a
    // reduction of their own. Kernels of kTrimMinTaps or more keep their
    // packed weights unarranged for it.
    std::shared_ptr<float> plain_weights;
    bool trim_taps = false;
    int trim_col_floats = 0;
    Job job;
    // Scratch of the default instance's kernels; others take the instance's.
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    float* ranges_scratch = nullptr;  // during a compute: range r at r * range_floats
    int64_t range_floats = 0;         // a multiple of 16, so every range's block stays 64-byte aligned
    std::unique_ptr<PanelKernel> panel;
    // The bias as set, kept while the panel product holds the only packed copy.
    std::vector<float> panel_bias;
};

template <class Core>
class Im2ColNDLogic final : public Im2ColNDCommon {
public:
    using Im2ColNDCommon::Im2ColNDCommon;

    static std::shared_ptr<Im2ColND> create(std::weak_ptr<TovraInstance> instance, unsigned ndim,
                                            const unsigned* kernel, const unsigned* stride, const unsigned* pads,
                                            const unsigned* dilation, unsigned group, unsigned out_channels,
                                            unsigned in_channels_per_group) {
        return std::make_shared<Im2ColNDLogic>(std::move(instance), ndim, kernel, stride, pads, dilation, group,
                                               out_channels, in_channels_per_group);
    }

    void proc_work_unit(int range) override;
    void arrange_weights(float* packed) const override;

    // Column rows of every input channel for one unit; src is channel 0 of
    // the image moved to the unit's first tap, possibly outside the input.
    void im2col_pack8(float* col, const float* src, int d, const int* in_start, int* tap_counter, const int* in_shape,
                      const int* in_strides) const;
    void im2col_pack8_all_body(float* col, const float* src, int d, int* tap_counter, const int* in_strides) const;
    void im2col_pack8_edge(float* col, const float* src, int d, const int* in_start, int* tap_counter,
                           const int* in_shape, const int* in_strides) const;
    // The columns of the box of taps [first[a], first[a] + count[a]) only;
    // src is channel 0 of the image at the unit's outer start and last-axis
    // position 0.
    void im2col_pack8_taps(float* col, const float* src, int d, const int* in_start, int* tap_counter,
                           const int* in_shape, const int* in_strides, const int* first, const int* count) const;
    // The unarranged weights of that box into packed, then the member's arrangement.
    void gather_tap_weights(float* packed, int d, int* tap_counter, const int* first, const int* count) const;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
