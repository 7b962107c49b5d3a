// The interface of every CPU convolution kernel, the two factories that pick
// a kernel family from a layer's geometry, and the run frame the families
// share.
//
// Layer contract: create, set_weight once with the weight as stored in the
// model [out, in_per_group, k_0 ... k_(m-1)], set_bias once with the out
// values shaped [1, out, 1, ..., 1] when the layer has a bias, set_activation
// once when an activation is fused, then compute(out, in) at every inference
// with out already shaped [N, out, o_0 ...]. Kernels receive the begin pads
// only; the end pads follow from the output extents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/simd/activation.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/output_tiles.h"

namespace tovra {
class TovraInstance;
class Tensor;
namespace TensorUtil {
class Shape;
}

namespace core {
namespace simd {

// The input of a kernel as a product layer before it gives it: each input
// value times its channel's scale, scale[n * image_stride + c] for image n
// and channel c (the scale the left factor where first), the products also
// written to copy at the input's offsets.
struct InputScale {
    const float* scale = nullptr;
    size_t image_stride = 0;
    bool first = false;
    float* copy = nullptr;
};

// Chained execution hands a kernel its output-tile callback (OutputTileSource).
class Convolution : public OutputTileSource {
public:
    virtual ~Convolution();

    // Whether the next compute over an input of this shape reads it scaled
    // by channel as it goes (set_input_scale), with the same products as
    // the separate product and then the same sums.
    virtual bool takes_input_scale(const TensorUtil::Shape& in_shape) const;
    // For the next computes, until reset with null; only where
    // takes_input_scale said so.
    void set_input_scale(const InputScale* scale) { input_scale = scale; }
    // Whether the next layer reads the whole output at once, as a depthwise
    // convolution does: a kernel then keeps it in the caches rather than
    // streaming it past them, on one thread, and on the pool too where
    // pooled (a grouped reader). A grouped reader of stride 1 (unit_window)
    // has it kept on one thread only where the kernel's member gains by it.
    void set_output_read_next(bool next, bool pooled = false, bool unit_window = false) {
        output_read_next = next;
        output_read_pooled = next && pooled;
        output_read_unit_window = unit_window;
    }

    virtual void set_weight(const Tensor& weight) = 0;
    virtual void set_bias(const Tensor& bias) = 0;
    // Keeps the activation as whichever of the two kinds it is (an empty
    // argument empties both).
    virtual void set_activation(std::shared_ptr<Activation> activation);
    virtual void reset_activation();
    virtual void compute(Tensor& out, const Tensor& in) = 0;
    // Writes the weight back as set_weight received it, from the kernel's
    // own copy; false, with nothing written, where that copy cannot give
    // it back bit for bit. A null weight only asks whether it can.
    virtual bool get_weight(float* weight) const;
    // Readies what an output of this shape needs, as compute would at its
    // first call (nothing where compute needs nothing of the kind).
    virtual void plan(const TensorUtil::Shape& out_shape);
    // The packed weights the next compute reads, where they are one run of
    // floats (empty otherwise).
    virtual WeightSpan weight_span() const { return {}; }
    // Whether the pool's waiting threads fetch those weights while the layer
    // before runs.
    virtual bool takes_idle_fetch() const { return true; }
    // Whether the tiles of the next compute, of an output of this shape,
    // beat the chain's walk.
    virtual bool output_tiles_pay_for(const TensorUtil::Shape& out_shape) const {
        (void)out_shape;
        return output_tiles_pay();
    }

protected:
    // Run frame, step 1 of the N-D kernels: a per-position activation is
    // refused before anything changes.
    void refuse_pos_activation() const;
    // Run frame, step 2: start() of the per-position activation, then of the
    // element-wise one, on the calling thread.
    void start_activations() const;

    std::shared_ptr<ActivationNormal> activation_normal;
    std::shared_ptr<ActivationWithPos> activation_pos;
    const InputScale* input_scale = nullptr;
    bool output_read_next = false;
    bool output_read_pooled = false;
    bool output_read_unit_window = false;
};

class Convolution2D : public Convolution {
public:
    // pads_h and pads_w hold {begin, end} of their axis.
    static std::shared_ptr<Convolution> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                               unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                               const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h,
                                               unsigned dilation_w, unsigned group, unsigned out,
                                               unsigned in_per_group);
};

class ConvolutionND : public Convolution {
public:
    // Kernels of at least this many taps whose runs of 8 output positions
    // can each reach the input with at most a quarter of them (a kernel far
    // larger than the input, the rest in the padding) sum the reaching taps
    // only; the N-D im2col kernel does this, and 2-D layers of such
    // geometries take it.
    static constexpr uint64_t kTrimMinTaps = 32;
    // The most taps of one axis that reach an input of the extent from one
    // output position (lanes 1) or from any of lanes consecutive ones.
    static uint64_t reaching_taps(uint64_t kernel, uint64_t stride, uint64_t dilation, uint64_t extent,
                                  uint64_t lanes);
    static bool taps_mostly_in_padding(unsigned nd, const unsigned* kernel, const unsigned* strides,
                                       const unsigned* dilations, const unsigned* in_extents);

    // The arrays hold at least nd entries; pads_end is needed to keep a
    // convolution with end pads away from the kernels that assume none.
    // Given the input's spatial extents, a kernel whose taps mostly fall into
    // the padding goes to the im2col walk rather than the indirect kernel.
    static std::shared_ptr<Convolution> create(std::weak_ptr<TovraInstance> instance, unsigned nd,
                                               const unsigned* kernel, const unsigned* strides,
                                               const unsigned* pads_begin, const unsigned* pads_end,
                                               const unsigned* dilations, unsigned group, unsigned out,
                                               unsigned in_per_group, const unsigned* in_extents = nullptr);
};

}  // namespace simd
}  // namespace core
}  // namespace tovra
