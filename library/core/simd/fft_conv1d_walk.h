// The block walk and the core of the FFT convolution members, included by
// each member's file, whose creator returns its fft_conv1d_member. A Core
// gives:
//   kPairs: bin pairs per group of the spectrum layout (1 for interleaved
//     pairs); group g of channel i of an area of nc channels is the 2 kPairs
//     floats at 2 kPairs (g nc + i), the first elements of its pairs, then the
//     second ones;
//   calc_wsum_freq(acc, src, weight, n, out_count, channels, weight_stride);
//   scale_add(acc, scale, row): one output update of the row loops.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "core/simd/fft_conv1d_logic.h"
#include "core/simd/real_fft.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {
// Each member's file compiles these with its own instruction-set flags, so
// they stay local to it.
namespace {

void fill_floats(float* from, float* to, float value) {
    for (; from < to; ++from) *from = value;
}

// The packed spectrum of n floats into the group layout of P pairs.
template <int P>
void fft_to_groups(const float* packed, float* area, int n, int nc, int channel) {
    for (int g = 0; g < n / (2 * P); ++g) {
        const float* from = packed + 2 * P * g;
        float* to = area + 2 * P * (int64_t(g) * nc + channel);
        for (int l = 0; l < P; ++l) {
            to[l] = from[2 * l];
            to[P + l] = from[2 * l + 1];
        }
    }
}

enum class FftSumOrder {
    Plain,       // (a c - b d) and (a d + b c) per channel, each rounded
    Sse2,        // separate sums of firsts, seconds, both cross products
    Fused,       // the same with fused multiply-adds (AVX2)
};

// acc (and acc + n for a second output) from nc channels of src and weight,
// packed for the inverse transform: pair 0 the DC and Nyquist products.
template <int P, FftSumOrder O>
void fft_wsum_freq(float* acc, const float* src, const float* weight, int n, int out_count, int channels,
                   int64_t weight_stride) {
    const int groups = n / (2 * P);
    for (int t = 0; t < out_count; ++t) {
        const float* w_t = weight + t * weight_stride;
        float* acc_t = acc + int64_t(t) * n;
        for (int g = 0; g < groups; ++g) {
            float rr[P] = {}, ii[P] = {}, cr[P] = {};
            for (int i = 0; i < channels; ++i) {
                const float* s = src + 2 * P * (int64_t(g) * channels + i);
                const float* w = w_t + 2 * P * (int64_t(g) * channels + i);
                for (int l = 0; l < P; ++l) {
                    const float s1 = s[l], s2 = s[P + l], w1 = w[l], w2 = w[P + l];
                    if (O == FftSumOrder::Plain) {
                        rr[l] += s1 * w1 - s2 * w2;
                        cr[l] += s1 * w2 + s2 * w1;
                    } else if (O == FftSumOrder::Sse2) {
                        rr[l] += s1 * w1;
                        ii[l] += s2 * w2;
                        cr[l] += s2 * w1;
                        cr[l] += s1 * w2;
                    } else {
                        rr[l] = std::fma(s1, w1, rr[l]);
                        ii[l] = std::fma(s2, w2, ii[l]);
                        cr[l] = std::fma(s2, w1, cr[l]);
                        cr[l] = std::fma(s1, w2, cr[l]);
                    }
                }
            }
            float* out = acc_t + 2 * P * g;
            for (int l = 0; l < P; ++l) {
                if (O == FftSumOrder::Plain) {
                    out[2 * l] = rr[l];
                    out[2 * l + 1] = cr[l];
                } else {
                    out[2 * l] = rr[l] - ii[l];
                    out[2 * l + 1] = cr[l];
                }
            }
            if (g == 0) {
                float dc = 0.0f, nyquist = 0.0f;
                if (O == FftSumOrder::Plain) {
                    for (int i = 0; i < channels; ++i) {
                        dc += src[2 * P * i] * w_t[2 * P * i];
                        nyquist += src[2 * P * i + P] * w_t[2 * P * i + P];
                    }
                } else {
                    dc = rr[0];
                    nyquist = ii[0];
                }
                out[0] = dc;
                out[1] = nyquist;
            }
        }
    }
}

}  // namespace

template <class Core>
void FftConv1DLogic<Core>::convert_weight(FftConv1DPlan& p, int first_tap, int end_tap) {
    const int n = p.n, kp = end_tap - first_tap;
    float* stage = staging(p);
    int* work = work_array(p);
    float* table = trig_table(p);
    for (int c = 0; c < chunk_count; ++c) {
        const int i0 = c * chunk, i1 = std::min<int>(int(in_channels), (c + 1) * chunk);
        for (unsigned o = 0; o < out_channels; ++o) {
            for (int i = i0; i < i1; ++i) {
                const float* taps = raw_weight.get() + (uint64_t(o) * in_channels + i) * kernel;
                for (int m = 0; m < kp; ++m) stage[m] = taps[end_tap - 1 - m];
                fill_floats(stage + kp, stage + n, 0.0f);
                real_fft(n, 1, stage, work, table);
                fft_to_groups<Core::kPairs>(stage, area(p, c, int(o)), n, i1 - i0, i - i0);
            }
        }
    }
}

template <class Core>
void FftConv1DLogic<Core>::convert_src(float* spectra, float* work_row, int* work, const float* in, int channels,
                                       int count, int stride) {
    const int n = current.n;
    float* table = trig_table(current);
    for (int i = 0; i < channels; ++i) {
        const int copied = std::max(0, std::min(count, n));
        if (copied > 0) std::memcpy(work_row, in + int64_t(i) * stride, size_t(copied) * sizeof(float));
        fill_floats(work_row + copied, work_row + n, 0.0f);
        real_fft(n, 1, work_row, work, table);
        fft_to_groups<Core::kPairs>(work_row, spectra, n, channels, i);
    }
}

template <class Core>
void FftConv1DLogic<Core>::proc_work_unit(int index) {
    const Job::PARAM& range = job.params[size_t(index)];
    const FftConv1DPlan& p = current;
    const int n = p.n, blocks = p.blocks;
    float* scratch = range.scratch.get();
    int* work = reinterpret_cast<int*>(scratch);
    std::memcpy(work, work_array(p), size_t(p.work_length) * sizeof(int));
    float* spectra = scratch + work_floats;
    float* acc0 = spectra + spectra_floats;
    float* acc1 = acc0 + n;
    float* stage_rows = acc0 + acc_floats;
    float* table = trig_table(p);
    const int* entries = block_table_of(p);
    const int64_t l_in = input->shape.get(2), l_out = output->shape.get(2);
    const float scale = 2.0f / float(n);
    const float* in_data = input->data.get();
    float* out_data = output->data.get();
    const int64_t per_image = int64_t(blocks) * out_channels;

    for (int c = 0; c < chunk_count; ++c) {
        const int nc = std::min<int>(int(in_channels), (c + 1) * chunk) - c * chunk;
        const bool last_chunk = c == chunk_count - 1;
        for (int64_t u = range.begin; u < range.end;) {
            const int64_t image = u / per_image;
            const int b = int((u / out_channels) % blocks);
            const int o0 = int(u % out_channels);
            const int r = int(std::min<int64_t>(range.end - u, int64_t(out_channels) - o0));
            const int* e = entries + 5 * b;
            const int len = e[3];
            convert_src(spectra, acc0, work, in_data + (image * in_channels + int64_t(c) * chunk) * l_in + e[0], nc,
                        e[1], int(l_in));

            float* out_rows = out_data + (image * out_channels + o0) * l_out;
            float* rows = blocks == 1 ? out_rows : stage_rows;
            auto out_row = [&](int t) { return out_rows + t * l_out + e[2]; };
            if (c == 0) {
                if (bias) {
                    for (int t = 0; t < r; ++t) fill_floats(rows + int64_t(t) * len, rows + int64_t(t + 1) * len, bias.get()[o0 + t]);
                } else {
                    fill_floats(rows, rows + int64_t(r) * len, 0.0f);
                }
            } else if (blocks > 1) {
                for (int t = 0; t < r; ++t) std::memcpy(rows + int64_t(t) * len, out_row(t), size_t(len) * sizeof(float));
            }

            for (int t0 = 0; t0 < r; t0 += 2) {
                const int count = std::min(2, r - t0);
                Core::calc_wsum_freq(acc0, spectra, area(p, c, o0 + t0), n, count, nc, int64_t(n) * chunk);
                for (int t = 0; t < count; ++t) {
                    float* acc = t == 0 ? acc0 : acc1;
                    real_fft(n, -1, acc, work, table);
                    float* row = rows + int64_t(t0 + t) * len;
                    const float* res = acc + e[4];
                    for (int m = 0; m < len; ++m) row[m] = Core::scale_add(res[m], scale, row[m]);
                }
            }

            if (last_chunk && activation_normal) {
                // Through the aligned accumulator row, as the activation kernels
                // expect.
                const int64_t total = int64_t(r) * len;
                for (int64_t at = 0; at < total; at += n) {
                    const int piece = int(std::min<int64_t>(n, total - at));
                    std::memcpy(acc0, rows + at, size_t(piece) * sizeof(float));
                    activation_normal->run(acc0, piece);
                    std::memcpy(rows + at, acc0, size_t(piece) * sizeof(float));
                }
            }
            if (blocks > 1) {
                for (int t = 0; t < r; ++t) std::memcpy(out_row(t), rows + int64_t(t) * len, size_t(len) * sizeof(float));
            }
            u += r;
        }
    }
}

namespace {

// The core of P bin pairs a group and sum order O; the fused orders also
// update the rows with one fused multiply-add.
template <int P, FftSumOrder O>
struct FftConv1DCore {
    static constexpr int kPairs = P;
    static void calc_wsum_freq(float* acc, const float* src, const float* weight, int n, int out_count,
                               int channels, int64_t weight_stride) {
        fft_wsum_freq<P, O>(acc, src, weight, n, out_count, channels, weight_stride);
    }
    static float scale_add(float acc, float scale, float row) {
        if (O == FftSumOrder::Fused) return std::fma(acc, scale, row);
        return acc * scale + row;
    }
};

// The member on that core.
template <int P, FftSumOrder O>
std::shared_ptr<FftConv1D> fft_conv1d_member(std::weak_ptr<TovraInstance> instance, unsigned kernel, unsigned pad,
                                             unsigned out_channels, unsigned in_channels) {
    return FftConv1DLogic<FftConv1DCore<P, O>>::create(std::move(instance), kernel, pad, out_channels, in_channels);
}

}  // namespace

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
