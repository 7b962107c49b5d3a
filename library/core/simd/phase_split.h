// A dilated 3x3 convolution of stride 1 and pads equal to its dilation, run
// as the Winograd kernel over its phases: an output at row y and column x
// reads only input rows of y's remainder mod the vertical dilation and
// columns of x's mod the horizontal one, so each of the dilation_h x
// dilation_w planes of one remainder pair, taken out whole, is an undilated
// 3x3 convolution of pad 1 (FCN-ResNet50's dilations 2 and 4 on 28 x 28).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class PhaseSplit : public Convolution2D {
public:
    // Phase planes at least this long on each axis (smaller ones leave
    // the Winograd tiles mostly empty).
    static constexpr unsigned kMinPhase = 7;
    // On a pool of more than one thread, weights whose Winograd transforms
    // take at least this many floats (16 MiB) stack their phases into
    // images of several panels.
    static constexpr uint64_t kPoolWeights = uint64_t(1) << 22;
    // On a pool of more than one thread only weights of at least this many
    // transforms (4 MiB) take the phases. In the network, 8 threads,
    // per-layer medians of 6 rounds in turn against the im2col kernel, us,
    // AVX-512: FCN-ResNet50's five of dilation 2, 256 on 28x28, 3788 ->
    // 2836; its three of dilation 4, 512, 8080 -> 5997. Capped at AVX2 the
    // five of dilation 2 went 1840-1888 -> 1093-1117 us (8 of 8 rounds).
    static constexpr uint64_t kPoolPhaseWeights = uint64_t(1) << 20;
    // 3x3, stride 1, one group, a dilation above 1 on some axis, pads equal
    // to the dilation on both ends of each axis, an in_h x in_w input whose
    // phase planes are at least kMinPhase long, a pool of one thread or
    // out x in weights of kPoolPhaseWeights transforms, and a processor
    // with AVX2 and FMA.
    static bool available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                          const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h, unsigned dilation_w,
                          unsigned group, unsigned in_h, unsigned in_w, unsigned out, unsigned in, int threads);
    static std::shared_ptr<PhaseSplit> create(std::weak_ptr<TovraInstance> instance, unsigned dilation_h,
                                              unsigned dilation_w, unsigned out, unsigned in);

    PhaseSplit(std::weak_ptr<TovraInstance> instance, unsigned dilation_h, unsigned dilation_w, unsigned out,
               unsigned in);

    void set_weight(const Tensor& weight) override;
    void set_bias(const Tensor& bias) override;
    void set_activation(std::shared_ptr<Activation> activation) override;
    void reset_activation() override;
    void compute(Tensor& out, const Tensor& in) override;
    bool get_weight(float* weight) const override;
    void plan(const TensorUtil::Shape& out_shape) override;

private:
    // A per-position activation, or tensors the phases do not fit, run on
    // the whole dilated kernel made from the phase kernel's weight.
    void compute_whole(Tensor& out, const Tensor& in);
    // Where the phase planes go: `stack` phases of an image one above the
    // other in one image of the Winograd kernel, `sep` zero rows between
    // them (each phase's tiles then start where its own image's would):
    // phases of odd rows whose tiles would fill at most half a panel, a row
    // between; on one thread, phases of even rows, two rows between, as
    // many an image as make the fewest panels (FCN-ResNet50's 14 x 14
    // phases of dilation 2, four to an image, 7 panels in place of 8: one
    // thread, in the network, the five layers, 3 rounds in turn, 14843 ->
    // 13485 and 15527 -> 14030 us, capped at AVX2 27656 -> 26684; at 8
    // threads even, -4.6%, +5% and -0.6% in three runs). On a pool so too
    // for weights of kPoolWeights transforms, which the Winograd kernel
    // runs in spans of panels: 8 threads, in the network, one binary either
    // way process by process, per-layer medians, us: 512 channels 2016.5 ->
    // 1848 (14 rounds, faster in 14), capped at AVX2 2511 -> 2441 (10
    // rounds, 9); the five of 256 channels lost so, +7 to +34 each (12
    // rounds, faster in 0-1), and keep one phase an image. Where the AVX-512
    // members run, heavy phases of more tiles than a panel whose halves fit
    // in one go in two images each instead, rows [0, cut] and [cut - 1, hs)
    // (FCN-ResNet50's 14 x 14 in halves of 8 rows, 28 tiles: 8 images of one
    // panel, so the kernel's units are even): the tiles keep their place in
    // the phase and the rows beyond a half enter no output taken from it,
    // so the same bits; 8 threads, the same layer, 12 rounds, 1886.5 ->
    // 1448 us (faster in 12). Capped at AVX2 halves lost, 2597 -> 2911 (10
    // rounds, slower in 10).
    // FCN-ResNet50's 7 x 7 phases of dilation 4 two to an image fill whole
    // panels, and each unit reads half as many weights for its panel: 8
    // threads, in the network, per-layer medians of 8 and 12 rounds in
    // turn, us: 5828 -> 5577.5, 6152.5 -> 5844.5 for its three; one thread
    // 32796 -> 32363; capped at AVX2 even (11280.5 -> 11353.5, one thread
    // 77772 -> 75819).
    static constexpr int64_t kPanelTiles = 32;
    struct Layout {
        int64_t stack = 1, per_image = 1, images = 0, h = 0, w = 0, hs = 0, ws = 0, sep = 1;
        // Where not 0, each phase q goes in two images of its own, 2q its
        // rows [0, cut] and 2q + 1 its rows [cut - 1, hs).
        int64_t cut = 0;
        // Floats before channel c (of `channels`) of phase (or half) q of
        // image n.
        int64_t at(int64_t n, int64_t q, int64_t c, int64_t channels) const {
            return ((n * per_image + q / stack) * channels + c) * h * w + q % stack * (hs + sep) * w;
        }
    };
    Layout layout(int64_t images, int64_t in_h, int64_t in_w) const;

    std::weak_ptr<TovraInstance> instance;
    int dilation_h, dilation_w, out_channels, in_channels;
    std::shared_ptr<Convolution> phases, whole;
    std::vector<float> bias, own_weight;
    // The phase planes of the input and of the output, grown to the largest.
    std::shared_ptr<float> split_in, split_out;
    uint64_t split_in_floats = 0, split_out_floats = 0;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
