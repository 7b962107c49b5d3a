// A 2-D convolution of one group as one pointwise product per kernel tap,
// each over the output positions whose tap reaches the input, added into
// the output: for dilated kernels on small planes (a segmentation head's
// dilation 12 on 16 x 16), where most taps of most positions meet padding.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class TapSplit : public Convolution2D {
public:
    // One group, more than one tap, an in_h x in_w input, and at most half
    // of the products of all taps over all output positions reach the input.
    static bool available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                          const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h, unsigned dilation_w,
                          unsigned group, unsigned in_h, unsigned in_w);
    static std::shared_ptr<TapSplit> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                            unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                            const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h,
                                            unsigned dilation_w, unsigned out, unsigned in);

    TapSplit(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w, unsigned stride_h,
             unsigned stride_w, const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h,
             unsigned dilation_w, unsigned out, unsigned in);

    void set_weight(const Tensor& weight) override;
    void set_bias(const Tensor& bias) override;
    void compute(Tensor& out, const Tensor& in) override;
    bool get_weight(float* weight) const override;

    // The output positions [begin, end) of one axis whose tap at offset
    // `at` (tap index x dilation - begin pad) reaches an input of `extent`.
    static void reach(int64_t at, int64_t stride, int64_t extent, int64_t positions, int64_t& begin, int64_t& end);

private:
    // A per-position activation runs on a whole-kernel fallback made from
    // the taps' weights.
    void compute_whole(Tensor& out, const Tensor& in);

    std::weak_ptr<TovraInstance> instance;
    int kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_bottom, pad_left, pad_right, dilation_h, dilation_w;
    int out_channels, in_channels;
    // Tap ky * kernel_w + kx: its pointwise product.
    std::vector<std::shared_ptr<Convolution>> taps;
    std::vector<float> bias;
    // A tap's gathered input and its products, grown to the largest tap.
    std::shared_ptr<float> gathered, products;
    uint64_t gathered_floats = 0, product_floats = 0;
    std::shared_ptr<Convolution> whole;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
