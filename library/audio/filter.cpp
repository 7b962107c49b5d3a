/*
 * Filters a signal forward and then backward, so the second pass undoes the phase shift of the
 * first. filtfilt extends the signal at both ends on request, starts both passes from a scaled
 * steady state to damp transients at the edges, and copies out the result from the first real
 * sample on. The recursion and its state stay in double until the output is stored.
 */
#include "filter.h"

#include "stft.h"

namespace tovra {
namespace audio {

void normalize_coefs(std::vector<double>& bn, std::vector<double>& an, const float* n_coef, const float* d_coef,
                     int n_coef_n, int d_coef_n) {
    const int ntaps = std::max(n_coef_n, d_coef_n);
    // d_coef must hold at least one value, and a nonzero first one, as it divides everything. b =
    // (2) and a = (2, 1) become (1, 0) and (1, 0.5).
    const double a0 = static_cast<double>(d_coef[0]);
    bn.assign(static_cast<size_t>(ntaps), 0.0);
    an.assign(static_cast<size_t>(ntaps), 0.0);
    for (int i = 0; i < n_coef_n; ++i) {
        bn[i] = static_cast<double>(n_coef[i]) / a0;
    }
    for (int i = 0; i < d_coef_n; ++i) {
        an[i] = static_cast<double>(d_coef[i]) / a0;
    }
}

// Adds the same quotients in the same order as create_zi_coef, so 0 here means that function would
// divide by 0.
double denominator_sum(const float* d_coef, int d_coef_n) {
    const double a0 = static_cast<double>(d_coef[0]);
    double sa = 0.0;
    for (int j = 0; j < d_coef_n; ++j) {
        sa += static_cast<double>(d_coef[j]) / a0;
    }
    return sa;
}

void filtfilt(float* dst, const float* src, const float* n_coef, const float* d_coef, int dst_n, int src_n,
              int n_coef_n, int d_coef_n, int pad_type, int pad_len) {
    const int pad = pad_type != 0 ? std::max(pad_len, 0) : 0;
    std::vector<float> extended;
    const float* x = src;
    int len = src_n;
    if (pad > 0) {
        extended.resize(static_cast<size_t>(src_n) + 2 * static_cast<size_t>(pad));
        switch (pad_type) {
            case 1:
                extract_segment_sample_center_odd(extended, src, src_n, 0, pad);
                break;
            case 2:
                extract_segment_sample_center_reflect(extended, src, src_n, 0, pad);
                break;
            case 3:
                extract_segment_sample_center_constant(extended, src, src_n, 0, pad);
                break;
            default:
                throw Util::Exceptions::TovraInvalidArgment("Invalid pad_type.");
        }
        x = extended.data();
        len = static_cast<int>(extended.size());
    }

    const int ntaps = std::max(n_coef_n, d_coef_n);
    std::vector<double> zi;
    std::vector<double> state;
    if (ntaps >= 2) {
        zi.resize(static_cast<size_t>(ntaps - 1));
        create_zi_coef<double, float>(zi.data(), n_coef, d_coef, ntaps - 1, n_coef_n, d_coef_n);
        state.resize(zi.size());
        for (size_t k = 0; k < zi.size(); ++k) {
            // zi belongs to a constant input of 1; scaled by the first sample, the filter starts
            // as if that value had always been there.
            state[k] = zi[k] * static_cast<double>(x[0]);
        }
    }
    const int zi_n = static_cast<int>(state.size());

    std::vector<double> y(static_cast<size_t>(len));
    linerfilter<double, float, float, double>(y.data(), x, n_coef, d_coef, state.data(), len, len, n_coef_n,
                                              d_coef_n, zi_n, false);
    // The forward pass left its final state here. The backward pass begins at the last forward
    // output, so it needs a start scaled by that value.
    for (size_t k = 0; k < zi.size(); ++k) {
        state[k] = zi[k] * y[static_cast<size_t>(len) - 1];
    }
    if (pad == 0 && dst_n == src_n) {
        linerfilter<float, double, float, double>(dst, y.data(), n_coef, d_coef, state.data(), len, len, n_coef_n,
                                                  d_coef_n, zi_n, true);
        return;
    }
    // Working in place is possible because linerfilter reads a sample before it writes the same
    // position.
    linerfilter<double, double, float, double>(y.data(), y.data(), n_coef, d_coef, state.data(), len, len, n_coef_n,
                                               d_coef_n, zi_n, true);
    // Past the left extension src_n + pad values remain: src_n 100 and pad 10 give 120 filtered
    // values, of which at most 110 are copied. Any rest of dst keeps its contents.
    const long long count = std::min<long long>(dst_n, static_cast<long long>(src_n) + pad);
    for (long long i = 0; i < count; ++i) {
        dst[i] = static_cast<float>(y[static_cast<size_t>(pad + i)]);
    }
}

}  // namespace audio
}  // namespace tovra
