// The depthwise kernel objects. The fields, the weight and bias copies, the
// plane split and the run frame are compiled once without vector flags in
// depthwise.cpp; each member's file instantiates the plane walk
// (depthwise_walk.h) over its own Core class.
#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "core/simd/depthwise.h"
#include "core/simd/depthwise_rows.h"
#include "core/simd/layer_simd_util.h"
#include "util/tensor/shape.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class DepthwiseCommon : public Depthwise {
public:
    DepthwiseCommon(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w, unsigned stride_h,
                    unsigned stride_w, unsigned pad_top, unsigned pad_left, unsigned dilation_h, unsigned dilation_w,
                    unsigned group, unsigned output_channels, unsigned input_channels);

    void set_weight(const Tensor& weight) override;
    // Each channel's taps from its padded row.
    bool get_weight(float* weight) const override;
    void set_bias(const Tensor& bias) override;
    void compute(Tensor& out, const Tensor& in) override;

    void setup_job_params();
    // Every plane of range index of the split.
    virtual void proc_work_unit(int index) = 0;

    int range_count() const { return int(job.params.size()); }
    // Lanes of the member's row form; 0 when it has none.
    virtual int row_lanes() const { return 0; }
    // Floats of one channel's weights: kh * kw rounded up to 4.
    int weight_pitch() const { return (int(kernel_h * kernel_w) + 3) & ~3; }
    // Whether handing finished planes to a chain beats its walk here: on a
    // pool of more than one thread, where the walk is one more pool job.
    bool tiles_pay_here() const;

protected:
    std::weak_ptr<TovraInstance> instance;
    Tensor* output = nullptr;
    const Tensor* input = nullptr;
    std::shared_ptr<float> weight_buf;
    std::shared_ptr<float> bias_buf;
    TensorUtil::Shape output_shape = TensorUtil::Shape::empty();
    TensorUtil::Shape input_shape = TensorUtil::Shape::empty();
    unsigned kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w;
    unsigned group, output_channels, input_channels;
    bool stride_one;
    bool k3s2d1;
    bool split_valid = false;
    Job job;
    // Zero-bordered input plane of the row form, one per range; empty when
    // the walk computes the tiles.
    std::vector<std::shared_ptr<float>> plane_scratch;
    // Tap masks of the flat form of small stride-1 planes; unused when empty.
    DepthwiseFlat flat;
    // Whether the forms fetch input rows ahead: an input larger than the
    // second-level cache may come from memory; a smaller one is in cache.
    bool fetch_ahead = true;
    // Whether the strips that fetch ahead keep their loads in registers: on
    // one thread.
    bool fetch_keeps = false;
};

namespace depthwise_detail {
// Whether the Core has a row form (a lane set named Rows).
template <class Core, class = void>
struct has_rows : std::false_type {};
template <class Core>
struct has_rows<Core, std::void_t<typename Core::Rows>> : std::true_type {};
// Whether the Core's row forms hand their planes to a chain (kTilesPay).
template <class Core, class = void>
struct tiles_pay : std::false_type {};
template <class Core>
struct tiles_pay<Core, std::void_t<decltype(Core::kTilesPay)>> : std::bool_constant<Core::kTilesPay> {};
}  // namespace depthwise_detail

template <class Core, class WORK_DATA>
class DepthwiseLogic final : public DepthwiseCommon {
public:
    using DepthwiseCommon::DepthwiseCommon;

    static std::shared_ptr<Depthwise> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                             unsigned kernel_w, unsigned stride_h, unsigned stride_w, unsigned pad_top,
                                             unsigned pad_left, unsigned dilation_h, unsigned dilation_w,
                                             unsigned group, unsigned output_channels, unsigned input_channels) {
        return std::make_shared<DepthwiseLogic>(std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pad_top,
                                                pad_left, dilation_h, dilation_w, group, output_channels,
                                                input_channels);
    }

    void proc_work_unit(int index) override;
    bool output_tiles_pay() const override {
        return depthwise_detail::tiles_pay<Core>::value && !activation_pos && tiles_pay_here();
    }
    int row_lanes() const override {
        if constexpr (depthwise_detail::has_rows<Core>::value) {
            return Core::Rows::N;
        } else {
            return 0;
        }
    }
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
