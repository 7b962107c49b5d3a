// The tap-split convolution: one pointwise product per tap over the output
// positions it reaches, its input gathered from the shifted window.
#include "core/simd/tap_split.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/simd/convolution_frame.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/pointwise.h"
#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// The activation over data[0, count) in pieces that start on 64-byte
// boundaries, as the vector members need; the floats before the first one
// through an aligned copy.
void activate(const ActivationNormal& activation, float* data, int64_t count) {
    // The lead is at most 15 floats, so 16 are enough. Data 16 bytes past a boundary has 48 bytes
    // to go, a lead of 12 floats; a shorter buffer is handled wholly here.
    alignas(64) float head[16];
    const int64_t lead = std::min<int64_t>(count, int64_t((64 - (reinterpret_cast<uintptr_t>(data) & 63)) & 63) / 4);
    if (lead > 0) {
        std::memcpy(head, data, size_t(lead) * sizeof(float));
        activation.run(head, int(lead));
        std::memcpy(data, head, size_t(lead) * sizeof(float));
    }
    // run takes an int count, so long buffers are cut up. 2^24 floats is a multiple of 64 bytes,
    // which keeps every piece aligned.
    const int64_t piece = int64_t(1) << 24;
    for (int64_t i = lead; i < count; i += piece) activation.run(data + i, int(std::min(piece, count - i)));
}

}  // namespace

// begin rounds up and end rounds down to the positions whose input index is inside the extent.
// With stride 1 and 16 inputs and positions, at = -12 gives [12, 16) and at = 12 gives [0, 4).
// With stride 2 and at = -3, begin is (3 + 1) / 2 = 2, since position 1 would read index -1.
void TapSplit::reach(int64_t at, int64_t stride, int64_t extent, int64_t positions, int64_t& begin, int64_t& end) {
    // 0 <= y * stride + at < extent
    begin = at >= 0 ? 0 : (-at + stride - 1) / stride;
    // The sign is tested first because integer division truncates toward zero: -1 / 2 + 1 would
    // claim one position where there is none.
    end = extent - 1 - at < 0 ? 0 : std::min(positions, (extent - 1 - at) / stride + 1);
    // An unreachable tap becomes an empty range, so the differences that callers multiply are not
    // negative.
    if (end < begin) end = begin;
}

// Adds up the output positions each tap reaches and compares them with all taps over all
// positions. A 3 x 3 kernel with dilation 12 and pads of 12 on 16 x 16 reaches 4, 16 and 4
// positions per axis, so 24 * 24 = 576 of 9 * 256 = 2304, and qualifies.
bool TapSplit::available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                         const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h, unsigned dilation_w,
                         unsigned group, unsigned in_h, unsigned in_w) {
    if (group != 1 || uint64_t(kernel_h) * kernel_w < 2 || stride_h == 0 || stride_w == 0 || in_h == 0 ||
        in_w == 0)
        return false;
    const int64_t span_h = int64_t(in_h) + pads_h[0] + pads_h[1] - int64_t(kernel_h - 1) * dilation_h - 1;
    const int64_t span_w = int64_t(in_w) + pads_w[0] + pads_w[1] - int64_t(kernel_w - 1) * dilation_w - 1;
    // A negative span means the dilated kernel is larger than the padded input, which leaves no
    // output position.
    if (span_h < 0 || span_w < 0) return false;
    const int64_t out_h = span_h / stride_h + 1, out_w = span_w / stride_w + 1;
    int64_t reached = 0;
    for (unsigned ky = 0; ky < kernel_h; ++ky) {
        int64_t y0, y1;
        reach(int64_t(ky) * dilation_h - pads_h[0], stride_h, in_h, out_h, y0, y1);
        for (unsigned kx = 0; kx < kernel_w; ++kx) {
            int64_t x0, x1;
            reach(int64_t(kx) * dilation_w - pads_w[0], stride_w, in_w, out_w, x0, x1);
            reached += (y1 - y0) * (x1 - x0);
        }
    }
    return reached * 2 <= int64_t(kernel_h) * kernel_w * out_h * out_w;
}

std::shared_ptr<TapSplit> TapSplit::create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                           unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                           const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h,
                                           unsigned dilation_w, unsigned out, unsigned in) {
    return std::make_shared<TapSplit>(std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pads_h, pads_w,
                                      dilation_h, dilation_w, out, in);
}

TapSplit::TapSplit(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w, unsigned stride_h,
                   unsigned stride_w, const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h,
                   unsigned dilation_w, unsigned out, unsigned in)
    : instance(std::move(instance)),
      kernel_h(int(kernel_h)),
      kernel_w(int(kernel_w)),
      stride_h(int(stride_h)),
      stride_w(int(stride_w)),
      pad_top(int(pads_h[0])),
      pad_bottom(int(pads_h[1])),
      pad_left(int(pads_w[0])),
      pad_right(int(pads_w[1])),
      dilation_h(int(dilation_h)),
      dilation_w(int(dilation_w)),
      out_channels(int(out)),
      in_channels(int(in)) {
    taps.resize(size_t(kernel_h) * kernel_w);
    for (auto& tap : taps) {
        // Reads the member because the parameter of the same name has already been moved from.
        tap = PointwiseND::create(this->instance, 2, out, in);
        if (!tap) throw Util::Exceptions::TovraInternalLogicError("No pointwise kernel for a tap.");
    }
}

// The weight is ordered output, input, ky, kx, so one tap's values lie tap_count apart. For a 3 x
// 3 kernel, tap 4 of channel pair 2 is at 2 * 9 + 4 = 22. Each tap gets its M x C values as a 1 x
// 1 kernel.
void TapSplit::set_weight(const Tensor& weight) {
    const size_t tap_count = taps.size(), M = size_t(out_channels), C = size_t(in_channels);
    const float* w = weight.data.get();
    std::vector<float> values(M * C);
    for (size_t t = 0; t < tap_count; ++t) {
        for (size_t mc = 0; mc < M * C; ++mc) values[mc] = w[mc * tap_count + t];
        taps[t]->set_weight(Tensor(TensorUtil::Shape({unsigned(M), unsigned(C), 1u, 1u}), values.data(),
                                   unsigned(values.size()), instance));
    }
    // The fallback holds a copy of the old weight; dropping it makes compute_whole build a new
    // one.
    whole.reset();
}

// Interleaves the taps' weights back into the layout set_weight reads. A null weight only asks
// whether they can be returned, and the taps are asked before anything is written.
bool TapSplit::get_weight(float* weight) const {
    for (const auto& tap : taps)
        if (!tap->get_weight(nullptr)) return false;
    if (!weight) return true;
    const size_t tap_count = taps.size(), MC = size_t(out_channels) * in_channels;
    std::vector<float> values(MC);
    for (size_t t = 0; t < tap_count; ++t) {
        if (!taps[t]->get_weight(values.data())) return false;
        for (size_t mc = 0; mc < MC; ++mc) weight[mc * tap_count + t] = values[mc];
    }
    return true;
}

void TapSplit::set_bias(const Tensor& bias_tensor) {
    // Reads out_channels floats, so the tensor must hold at least that many.
    bias.assign(bias_tensor.data.get(), bias_tensor.data.get() + out_channels);
    whole.reset();
}

// Builds the fallback on first use and keeps it until set_weight or set_bias drops it. The
// activation is handed over on each call, since a change of it does not reset the fallback.
void TapSplit::compute_whole(Tensor& out, const Tensor& in) {
    if (!whole) {
        const unsigned pads_h[2] = {unsigned(pad_top), unsigned(pad_bottom)};
        const unsigned pads_w[2] = {unsigned(pad_left), unsigned(pad_right)};
        std::shared_ptr<Convolution> made =
            Convolution2D::create(instance, unsigned(kernel_h), unsigned(kernel_w), unsigned(stride_h),
                                  unsigned(stride_w), pads_h, pads_w, unsigned(dilation_h), unsigned(dilation_w), 1,
                                  unsigned(out_channels), unsigned(in_channels));
        Tensor weight(TensorUtil::Shape({unsigned(out_channels), unsigned(in_channels), unsigned(kernel_h),
                                         unsigned(kernel_w)}),
                      instance);
        if (!get_weight(weight.data.get()))
            throw Util::Exceptions::TovraInternalLogicError("The tap products no longer hold their weight.");
        made->set_weight(weight);
        if (!bias.empty())
            made->set_bias(Tensor(TensorUtil::Shape({1u, unsigned(out_channels), 1u, 1u}), bias.data(),
                                  unsigned(bias.size()), instance));
        whole = std::move(made);
    }
    whole->set_activation(activation_pos);
    whole->compute(out, in);
}

// Starts the output from the direct tap or from zeros, then for each other tap gathers its input
// window, runs its pointwise product and adds the result where the tap reaches. Bias and
// activation follow once the sums are complete.
void TapSplit::compute(Tensor& out, const Tensor& in) {
    if (activation_pos) return compute_whole(out, in);
    start_activations();
    const int64_t N = out.shape.get(0), M = out_channels, C = in_channels;
    const int64_t H = in.shape.get(2), W = in.shape.get(3), OH = out.shape.get(2), OW = out.shape.get(3);
    const int64_t in_channel = H * W, in_image = C * in_channel, out_channel = OH * OW;
    const float* src = in.data.get();
    float* dst = out.data.get();

    // A tap that reads each output's own input position runs on the tensors
    // as they are and writes every output; the others add to it.
    int direct = -1;
    // With dilation 12 and pads of 12 in a 3 x 3 kernel, this is the centre tap, number 4. Its
    // offset is 0 on both axes, so it covers the whole plane.
    if (stride_h == 1 && stride_w == 1 && OH == H && OW == W)
        for (int ky = 0; ky < kernel_h && direct < 0; ++ky)
            for (int kx = 0; kx < kernel_w; ++kx)
                if (ky * dilation_h == pad_top && kx * dilation_w == pad_left) {
                    direct = ky * kernel_w + kx;
                    break;
                }
    // Must come before the loop: this tap overwrites the output, while the others add to what is
    // there. Without such a tap the output has to be cleared first.
    if (direct >= 0)
        taps[size_t(direct)]->compute(out, in);
    else
        over_items(instance, N * M, out_channel, [&](int64_t i0, int64_t i1) {
            std::fill(dst + i0 * out_channel, dst + i1 * out_channel, 0.0f);
        });

    for (int ky = 0; ky < kernel_h; ++ky) {
        const int64_t at_y = int64_t(ky) * dilation_h - pad_top;
        int64_t y0, y1;
        reach(at_y, stride_h, H, OH, y0, y1);
        for (int kx = 0; kx < kernel_w; ++kx) {
            const int t = ky * kernel_w + kx;
            const int64_t at_x = int64_t(kx) * dilation_w - pad_left;
            int64_t x0, x1;
            reach(at_x, stride_w, W, OW, x0, x1);
            // Skips the tap already done and those that meet nothing but padding.
            if (t == direct || y1 <= y0 || x1 <= x0) continue;
            const int64_t h = y1 - y0, w = x1 - x0;
            const uint64_t in_floats = uint64_t(N * C * h * w), out_floats = uint64_t(N * M * h * w);
            // The buffers stay between calls and are replaced only when a tap needs more room;
            // smaller taps use the front part.
            if (!gathered || gathered_floats < in_floats) {
                alloc_mem_block(gathered, in_floats);
                gathered_floats = in_floats;
            }
            if (!products || product_floats < out_floats) {
                alloc_mem_block(products, out_floats);
                product_floats = out_floats;
            }
            // Planes (n, c) of the gathered input, on the pool where large.
            float* const gathered_at = gathered.get();
            over_items(instance, N * C, h * w, [&](int64_t i0, int64_t i1) {
                float* g = gathered_at + i0 * h * w;
                for (int64_t nc = i0; nc < i1; ++nc) {
                    const int64_t n = nc / C, c = nc % C;
                    for (int64_t i = 0; i < h; ++i, g += w) {
                        // at_y and at_x may be negative, but reach chose y0 and x0 so that the
                        // sums are not: at_y = -12 with y0 = 12 and stride 1 starts at input row
                        // 0.
                        const float* row = src + n * in_image + c * in_channel + ((y0 + i) * stride_h + at_y) * W +
                                           x0 * stride_w + at_x;
                        if (stride_w == 1) {
                            std::memcpy(g, row, size_t(w) * sizeof(float));
                        } else {
                            for (int64_t j = 0; j < w; ++j) g[j] = row[j * stride_w];
                        }
                    }
                }
            });
            Tensor tap_in(TensorUtil::Shape({unsigned(N), unsigned(C), unsigned(h), unsigned(w)}),
                          std::shared_ptr<float>(gathered), unsigned(in_floats), instance);
            Tensor tap_out(TensorUtil::Shape({unsigned(N), unsigned(M), unsigned(h), unsigned(w)}),
                           std::shared_ptr<float>(products), unsigned(out_floats), instance);
            taps[size_t(t)]->compute(tap_out, tap_in);
            const float* const products_at = products.get();
            // Ranges are whole output planes, so no two write the same floats, and taps run one
            // after another, so their additions do not meet.
            over_items(instance, N * M, h * w, [&](int64_t i0, int64_t i1) {
                const float* p = products_at + i0 * h * w;
                for (int64_t nm = i0; nm < i1; ++nm)
                    for (int64_t i = 0; i < h; ++i, p += w) {
                        float* row = dst + nm * out_channel + (y0 + i) * OW + x0;
                        for (int64_t j = 0; j < w; ++j) row[j] += p[j];
                    }
            });
        }
    }

    // The taps are given weights but no bias, so it is added here once per output channel; i0 may
    // start in any image, hence nm % M.
    if (!bias.empty())
        over_items(instance, N * M, out_channel, [&](int64_t i0, int64_t i1) {
            for (int64_t nm = i0; nm < i1; ++nm) {
                float* plane = dst + nm * out_channel;
                const float b = bias[size_t(nm % M)];
                for (int64_t j = 0; j < out_channel; ++j) plane[j] += b;
            }
        });
    if (activation_normal) activate(*activation_normal, dst, N * out_channel * M);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
