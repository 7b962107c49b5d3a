// The phase-split convolution: the input's phase planes taken out, the
// Winograd kernel over them as images of their own, the outputs put back.
#include "core/simd/phase_split.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/simd/convolution_frame.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/winograd.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Rounds up for a non-negative a and a positive b: 27 over 4 gives 7.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

// Chooses how many phases share an image and how they are spaced. plan and compute both call it,
// so the shape planned for is the shape run as long as the thread count stays the same.
PhaseSplit::Layout PhaseSplit::layout(int64_t images, int64_t in_h, int64_t in_w) const {
    Layout l;
    l.hs = ceil_div(in_h, dilation_h);
    l.ws = ceil_div(in_w, dilation_w);
    const int64_t count = int64_t(dilation_h) * dilation_w;
    // Winograd tiles of 2 x 2 outputs a phase.
    const int64_t tiles = ceil_div(l.hs, 2) * ceil_div(l.ws, 2);
    // With odd hs the default single zero row makes the pitch hs + 1 even, so each stacked phase
    // starts on a tile boundary. A 7 x 7 phase has 16 tiles: two fit a panel of 32, four do not,
    // so stack ends at 2.
    if (l.hs % 2 == 1) {
        while (l.stack * 2 * tiles <= kPanelTiles && count % (l.stack * 2) == 0) l.stack *= 2;
    } else if (pool_thread_count(instance) == 1 || uint64_t(16) * out_channels * in_channels >= kPoolWeights) {
        // Even rows take two zero rows between phases, and as many phases
        // an image as make the fewest panels.
        l.sep = 2;
        // With the AVX-512 members on a pool, phases past a panel whose
        // halves fit in one each go in halves.
        const int64_t cut = ceil_div(l.hs, 2);
        // For 12 x 14 phases there are 42 tiles and cut is 6: the halves hold rows 0 to 6 and 5 to
        // 11, 7 rows and 28 tiles each. The branch returns with stack at 1, which the slot
        // numbering in compute relies on.
        if (pool_thread_count(instance) != 1 && Util::CPUInfo::getInstance().avx512 && tiles > kPanelTiles &&
            ceil_div(cut + 1, 2) * ceil_div(l.ws, 2) <= kPanelTiles) {
            l.cut = cut;
            l.per_image = 2 * count;
            l.images = images * l.per_image;
            l.h = cut + 1;
            l.w = l.ws;
            return l;
        }
        int64_t fewest = count * ceil_div(tiles, kPanelTiles);
        // Tries powers of two up to the first that does not divide count, so every image holds
        // equally many phases. Four 14 x 14 phases start at 4 * 2 = 8 panels; stack 2 gives 30
        // rows and 2 * 4 = 8, no gain; stack 4 gives 62 rows, 217 tiles and 7 panels, and wins.
        for (int64_t stack = 2; count % stack == 0; stack *= 2) {
            const int64_t rows = stack * (l.hs + 2) - 2;
            const int64_t panels = count / stack * ceil_div(ceil_div(rows, 2) * ceil_div(l.ws, 2), kPanelTiles);
            // A tie keeps the smaller stack, which has fewer separator rows to fill and transform.
            if (panels < fewest) {
                fewest = panels;
                l.stack = stack;
            }
        }
    }
    l.per_image = count / l.stack;
    l.images = images * l.per_image;
    // No separator follows the last phase: two phases of 7 rows with one between make 15 rows, not
    // 16. The fill in compute skips that row too.
    l.h = l.stack * (l.hs + l.sep) - l.sep;
    l.w = l.ws;
    return l;
}

bool PhaseSplit::available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                           const unsigned* pads_h, const unsigned* pads_w, unsigned dilation_h, unsigned dilation_w,
                           unsigned group, unsigned in_h, unsigned in_w, unsigned out, unsigned in,
                           int threads) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    if (!cpu.fma) return false;
    // The transforms count as 16 floats per weight pair, so 256 x 256 channels give exactly 2^20
    // and still pass on a pool.
    if (threads != 1 && uint64_t(16) * out * in < kPoolPhaseWeights) return false;
    if (kernel_h != 3 || kernel_w != 3 || stride_h != 1 || stride_w != 1 || group != 1) return false;
    if (dilation_h == 0 || dilation_w == 0 || std::max(dilation_h, dilation_w) < 2) return false;
    // These pads keep the output as large as the input and become a pad of 1 within each phase, so
    // input and output planes share one layout.
    if (pads_h[0] != dilation_h || pads_h[1] != dilation_h || pads_w[0] != dilation_w || pads_w[1] != dilation_w)
        return false;
    return ceil_div(in_h, dilation_h) >= kMinPhase && ceil_div(in_w, dilation_w) >= kMinPhase;
}

std::shared_ptr<PhaseSplit> PhaseSplit::create(std::weak_ptr<TovraInstance> instance, unsigned dilation_h,
                                               unsigned dilation_w, unsigned out, unsigned in) {
    return std::make_shared<PhaseSplit>(std::move(instance), dilation_h, dilation_w, out, in);
}

PhaseSplit::PhaseSplit(std::weak_ptr<TovraInstance> instance, unsigned dilation_h, unsigned dilation_w, unsigned out,
                       unsigned in)
    : instance(std::move(instance)),
      dilation_h(int(dilation_h)),
      dilation_w(int(dilation_w)),
      out_channels(int(out)),
      in_channels(int(in)) {
    // The parameter of the same name was moved from in the initializer list, so the member has to
    // be named through this.
    phases = Winograd::create(this->instance, 1, 1, 1, out, in);
    if (!phases) throw Util::Exceptions::TovraInternalLogicError("No Winograd kernel for the phase planes.");
}

// The null argument to get_weight only asks whether the weight can be recovered. If it can, the
// swap releases the copy's memory, so own_weight is non-empty just when phases cannot answer.
void PhaseSplit::set_weight(const Tensor& weight) {
    phases->set_weight(weight);
    // A phase kernel that cannot give its weight back leaves a copy here
    // for the whole kernel.
    if (phases->get_weight(nullptr))
        std::vector<float>().swap(own_weight);
    else
        own_weight.assign(weight.data.get(), weight.data.get() + weight.shape.len());
    // The whole kernel holds the old weight; dropping it makes compute_whole build another from
    // the new one when next needed.
    whole.reset();
}

bool PhaseSplit::get_weight(float* weight) const {
    if (!own_weight.empty()) {
        if (weight) std::copy(own_weight.begin(), own_weight.end(), weight);
        return true;
    }
    return phases->get_weight(weight);
}

void PhaseSplit::set_bias(const Tensor& b) {
    phases->set_bias(b);
    // Kept because compute_whole may have to build its kernel long after this call, when b may be
    // gone.
    bias.assign(b.data.get(), b.data.get() + out_channels);
    whole.reset();
}

void PhaseSplit::set_activation(std::shared_ptr<Activation> activation) {
    // The base class call comes first: it sets the activation_normal that the choice below reads.
    Convolution::set_activation(activation);
    // The phase planes' positions are not the output's: a per-position
    // activation runs on the whole kernel alone.
    phases->set_activation(activation_normal ? activation : nullptr);
    if (whole) whole->set_activation(activation);
}

void PhaseSplit::reset_activation() {
    Convolution::reset_activation();
    phases->reset_activation();
    if (whole) whole->reset_activation();
}

void PhaseSplit::plan(const TensorUtil::Shape& out_shape) {
    if (out_shape.getDim() != 4) return;
    // The output's height and width stand in for the input's, which are equal for this kernel.
    const Layout l = layout(out_shape.get(0), out_shape.get(2), out_shape.get(3));
    phases->plan(TensorUtil::Shape({unsigned(l.images), out_shape.get(1), unsigned(l.h), unsigned(l.w)}));
}

void PhaseSplit::compute_whole(Tensor& out, const Tensor& in) {
    if (!whole) {
        const unsigned pads_h[2] = {unsigned(dilation_h), unsigned(dilation_h)};
        const unsigned pads_w[2] = {unsigned(dilation_w), unsigned(dilation_w)};
        std::shared_ptr<Convolution> made =
            Convolution2D::create(instance, 3, 3, 1, 1, pads_h, pads_w, unsigned(dilation_h), unsigned(dilation_w), 1,
                                  unsigned(out_channels), unsigned(in_channels));
        Tensor weight(TensorUtil::Shape({unsigned(out_channels), unsigned(in_channels), 3u, 3u}), instance);
        if (!get_weight(weight.data.get()))
            throw Util::Exceptions::TovraInternalLogicError("The phase kernel no longer holds its weight.");
        made->set_weight(weight);
        if (!bias.empty())
            made->set_bias(Tensor(TensorUtil::Shape({1u, unsigned(out_channels), 1u, 1u}), bias.data(),
                                  unsigned(bias.size()), instance));
        if (activation_pos)
            made->set_activation(activation_pos);
        else if (activation_normal)
            made->set_activation(activation_normal);
        // Stored only once weight, bias and activation are in place, so an exception on the way
        // leaves whole null and the next call starts over.
        whole = std::move(made);
    }
    whole->compute(out, in);
}

void PhaseSplit::compute(Tensor& out, const Tensor& in) {
    tiles_reported = false;
    const bool fits = in.shape.getDim() == 4 && out.shape.getDim() == 4 && in.shape.get(0) == out.shape.get(0) &&
                      in.shape.get(1) == unsigned(in_channels) && out.shape.get(1) == unsigned(out_channels) &&
                      in.shape.get(2) == out.shape.get(2) && in.shape.get(3) == out.shape.get(3);
    if (activation_pos || !fits) return compute_whole(out, in);
    const int64_t N = in.shape.get(0), C = in_channels, M = out_channels, H = in.shape.get(2), W = in.shape.get(3);
    const int64_t dh = dilation_h, dw = dilation_w, count = dh * dw;
    const Layout l = layout(N, H, W);
    const int64_t hs = l.hs, ws = l.ws, plane = l.h * l.w;
    const uint64_t in_floats = uint64_t(l.images * C * plane), out_floats = uint64_t(l.images * M * plane);
    // The buffers only grow, so a smaller input reuses them and finds old values there; every
    // float of the planes passed on must therefore be written, zeros included.
    if (!split_in || split_in_floats < in_floats) {
        alloc_mem_block(split_in, in_floats);
        split_in_floats = in_floats;
    }
    if (!split_out || split_out_floats < out_floats) {
        alloc_mem_block(split_out, out_floats);
        split_out_floats = out_floats;
    }
    // The rows and columns past the input's, and the rows between phases
    // stacked in one image, hold zeros, the pads they stand for. Phases in
    // halves take rows [0, cut] and [cut - 1, hs): each half's outputs are
    // those of its rows with both neighbours inside.
    const int64_t parts = l.cut ? 2 : 1, slots = count * parts, rows = l.cut ? l.h : hs;
    const float* src = in.data.get();
    float* const split_in_at = split_in.get();
    // Work is divided by image and channel, and each pair writes only its own channel's planes, so
    // threads never write the same floats.
    over_items(instance, N * C, H * W, [&](int64_t i0, int64_t i1) {
        for (int64_t nc = i0; nc < i1; ++nc) {
            const int64_t n = nc / C, c = nc % C;
            const float* from = src + nc * H * W;
            for (int64_t s = 0; s < slots; ++s) {
                // Slot s names a phase, or half of one when cut is set. With dilation 2 x 2 and
                // halves, slot 7 is the second half of phase 3, which starts at input row 1 and
                // column 1 and at phase row cut - 1.
                const int64_t q = s / parts, py = q / dw, px = q % dw, first = s % parts ? l.cut - 1 : 0;
                // With 7 x 7 phases two to an image, phase 5 lands in image 2, 8 * 7 = 56 floats
                // into the channel's plane.
                float* to = split_in_at + l.at(n, s, c, C);
                for (int64_t ys = first; ys < first + rows; ++ys, to += ws) {
                    const int64_t y = py + ys * dh;
                    if (y >= H) {
                        std::fill(to, to + ws, 0.0f);
                        continue;
                    }
                    const float* row = from + y * W + px;
                    // Later phases can be a column short: for W = 27 and dw = 4, the phase at px =
                    // 3 has 6 samples where ws is 7, and the last column is zeroed.
                    const int64_t inside = std::max<int64_t>(0, ceil_div(W - px, dw));
                    for (int64_t xs = 0; xs < inside; ++xs) to[xs] = row[xs * dw];
                    std::fill(to + inside, to + ws, 0.0f);
                }
                // Here to already points past the phase's last row. Stale values in this gap would
                // enter the last outputs of this phase and the first of the next.
                if (s % l.stack + 1 < l.stack) std::fill(to, to + l.sep * ws, 0.0f);
            }
        }
    });
    // The tensors are given the exact float count of this layout, since the buffers may be larger
    // from an earlier input.
    Tensor phase_in(TensorUtil::Shape({unsigned(l.images), unsigned(C), unsigned(l.h), unsigned(l.w)}),
                    std::shared_ptr<float>(split_in), unsigned(in_floats), instance);
    Tensor phase_out(TensorUtil::Shape({unsigned(l.images), unsigned(M), unsigned(l.h), unsigned(l.w)}),
                     std::shared_ptr<float>(split_out), unsigned(out_floats), instance);
    phases->compute(phase_out, phase_in);
    float* dst = out.data.get();
    const float* const split_out_at = split_out.get();
    over_items(instance, N * M, H * W, [&](int64_t i0, int64_t i1) {
        for (int64_t nm = i0; nm < i1; ++nm) {
            const int64_t n = nm / M, m = nm % M;
            float* to = dst + nm * H * W;
            for (int64_t y = 0; y < H; ++y) {
                // Each output row comes from the half that holds both its neighbours. With cut =
                // 7, phase row 6 is read from the first half, and row 7 from row 1 of the second,
                // whose row 0 only serves as a neighbour.
                const int64_t py = y % dh, ys = y / dh, part = l.cut && ys >= l.cut ? 1 : 0;
                const int64_t r = part ? ys - (l.cut - 1) : ys;
                float* row = to + y * W;
                // The bound px < W keeps W - px positive, so the column count below needs no
                // clamp. Padding rows and columns are never copied back.
                for (int64_t px = 0; px < dw && px < W; ++px) {
                    const float* from = split_out_at + l.at(n, (py * dw + px) * parts + part, m, M) + r * ws;
                    const int64_t inside = ceil_div(W - px, dw);
                    for (int64_t xs = 0; xs < inside; ++xs) row[px + xs * dw] = from[xs];
                }
            }
        }
    });
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
