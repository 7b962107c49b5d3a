// The double-precision direct convolution of the kernel tests.
#include "convolution_test_support.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {

// Lists once which input each output position reads, then reuses that list for all images and
// channels, because the reads depend on position alone. The double sums go to value; the sums of
// absolute products go to magnitude, which a test can use to scale its rounding tolerance.
Reference directConvolution(const ConvGeometry& g, const ConvData& d, bool relu) {
    const unsigned nd = g.nd();
    const std::vector<unsigned> out_sizes = g.out_sizes();
    const unsigned out_volume = g.out_volume(), in_volume = g.in_volume();
    const unsigned taps = g.kernel_volume();
    // Each tap's offsets along the axes, once.
    std::vector<unsigned> tap_at(size_t(taps) * nd);
    for (unsigned tp = 0; tp < taps; ++tp) {
        unsigned trest = tp;
        // The last axis runs fastest, as in a row-major weight: for a 3x3 kernel, tap 5 gives 5 %
        // 3 = 2 on axis 1 and then 5 / 3 = 1 on axis 0.
        for (int a = int(nd) - 1; a >= 0; --a) {
            tap_at[size_t(tp) * nd + a] = trest % g.kernel[a];
            trest /= g.kernel[a];
        }
    }
    // Per output position, the taps that fall inside the input (ascending)
    // and the input element each reads.
    struct Read {
        uint32_t tap, at;
    };
    std::vector<Read> reads;
    // The reads of position op lie from first[op] up to, but not including, first[op + 1]. A
    // position whose taps all fall in the padding gets an empty span, so its sum is zero before
    // the bias.
    std::vector<size_t> first(size_t(out_volume) + 1, 0);
    std::vector<unsigned> o(nd);
    for (unsigned op = 0; op < out_volume; ++op) {
        unsigned rest = op;
        for (int a = int(nd) - 1; a >= 0; --a) {
            o[a] = rest % out_sizes[a];
            rest /= out_sizes[a];
        }
        for (unsigned tp = 0; tp < taps; ++tp) {
            int64_t in_index = 0;
            bool inside = true;
            for (unsigned a = 0; a < nd; ++a) {
                // Signed arithmetic lets the padding push x below zero instead of wrapping. With
                // stride 1 and pad 1, output 0 and tap 0 give x = -1, so that tap is dropped and
                // its in_index goes unused.
                const int64_t x = int64_t(o[a]) * g.stride[a] - g.pad_begin[a] +
                                  int64_t(tap_at[size_t(tp) * nd + a]) * g.dilation[a];
                if (x < 0 || x >= g.in_sizes[a]) inside = false;
                in_index = in_index * g.in_sizes[a] + x;
            }
            if (inside) reads.push_back({tp, uint32_t(in_index)});
        }
        first[op + 1] = reads.size();
    }
    Reference r;
    r.value.assign(size_t(g.batch) * g.out_channels() * out_volume, 0.0);
    r.magnitude.assign(r.value.size(), 0.0);
    for (unsigned n = 0; n < g.batch; ++n) {
        for (unsigned oc = 0; oc < g.out_channels(); ++oc) {
            const unsigned grp = oc / g.out_per_group;
            for (unsigned op = 0; op < out_volume; ++op) {
                double sum = 0.0, mag = 0.0;
                for (unsigned ci = 0; ci < g.in_per_group; ++ci) {
                    const float* in =
                        d.input.data() + (size_t(n) * g.in_channels() + grp * g.in_per_group + ci) * in_volume;
                    const float* w = d.weight.data() + (size_t(oc) * g.in_per_group + ci) * taps;
                    for (size_t k = first[op]; k < first[op + 1]; ++k) {
                        const double p = double(w[reads[k].tap]) * double(in[reads[k].at]);
                        sum += p;
                        mag += std::fabs(p);
                    }
                }
                if (g.bias) {
                    sum += d.bias[oc];
                    mag += std::fabs(double(d.bias[oc]));
                }
                // The clamp leaves mag alone, so it still measures the terms that were added.
                if (relu && sum < 0) sum = 0;
                const size_t at = (size_t(n) * g.out_channels() + oc) * out_volume + op;
                r.value[at] = sum;
                r.magnitude[at] = mag;
            }
        }
    }
    return r;
}

}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
