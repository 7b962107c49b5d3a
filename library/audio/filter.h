// Rational-transfer-function filtering in double precision: the linear filter
// (transposed direct form II), its steady-state initial state and zero-phase
// forward-backward filtering with edge extension.
#pragma once

#include <algorithm>
#include <vector>

#include "util/exceptions.h"

namespace tovra {
namespace audio {

// b and a divided by a[0], the shorter padded with zeros to ntaps values.
void normalize_coefs(std::vector<double>& bn, std::vector<double>& an, const float* n_coef, const float* d_coef,
                     int n_coef_n, int d_coef_n);

// Filters min(dst_n, src_n) samples. zi (ntaps - 1 values, when given and long
// enough) is the initial state and receives the final one. reverse runs the
// recursion from the last sample to the first, each output at its input's place.
template <typename T, typename T0, typename T1, typename T2>
void linerfilter(T* dst, const T0* src, const T1* n_coef, const T1* d_coef, T2* zi, int dst_n, int src_n,
                 int n_coef_n, int d_coef_n, int zi_n, bool reverse) {
    const int ntaps = std::max(n_coef_n, d_coef_n);
    const bool use_zi = ntaps >= 2 && zi != nullptr && zi_n >= ntaps - 1;
    std::vector<T2> local;
    T2* z = zi;
    if (!use_zi) {
        local.assign(static_cast<size_t>(std::max(ntaps - 1, 0)), T2(0));
        z = local.data();
    }
    if (n_coef_n < 1) {
        throw Util::Exceptions::TovraInvalidArgment("Invalid n_coef size.");
    }
    if (d_coef_n < 1) {
        throw Util::Exceptions::TovraInvalidArgment("Invalid d_coef size.");
    }
    std::vector<double> bn, an;
    normalize_coefs(bn, an, n_coef, d_coef, n_coef_n, d_coef_n);

    const long long count = std::min(dst_n, src_n);
    const long long first = reverse ? count - 1 : 0;
    const long long step = reverse ? -1 : 1;
    if (ntaps == 1) {
        for (long long i = 0, p = first; i < count; ++i, p += step) {
            dst[p] = static_cast<T>(static_cast<double>(src[p]) * bn[0]);
        }
        return;
    }
    const int last = ntaps - 1;
    for (long long i = 0, p = first; i < count; ++i, p += step) {
        const double x = static_cast<double>(src[p]);
        const double y = static_cast<double>(z[0]) + bn[0] * x;
        dst[p] = static_cast<T>(y);
        for (int k = 1; k < last; ++k) {
            z[k - 1] = static_cast<T2>((bn[k] * x + static_cast<double>(z[k])) - an[k] * y);
        }
        z[last - 1] = static_cast<T2>(bn[last] * x - an[last] * y);
    }
}

// Steady state of the filter under a constant input of 1; extra values are 0.
template <typename T, typename T1>
void create_zi_coef(T* dst, const T1* n_coef, const T1* d_coef, int dst_n, int n_coef_n, int d_coef_n) {
    if (dst_n <= 0) {
        return;
    }
    if (n_coef_n < 1) {
        throw Util::Exceptions::TovraInvalidArgment("Invalid n_coef size.");
    }
    if (d_coef_n < 1) {
        throw Util::Exceptions::TovraInvalidArgment("Invalid d_coef size.");
    }
    const int ntaps = std::max(n_coef_n, d_coef_n);
    if (ntaps == 1) {
        std::fill(dst, dst + dst_n, T(0));
        return;
    }
    std::vector<double> bn, an;
    normalize_coefs(bn, an, n_coef, d_coef, n_coef_n, d_coef_n);
    double sa = 0.0;
    for (int j = 0; j < d_coef_n; ++j) {
        sa += an[j];
    }
    double sb = 0.0;
    for (int j = 1; j < ntaps; ++j) {
        sb += bn[j] - an[j] * bn[0];
    }
    const double zi0 = sb / sa;
    dst[0] = static_cast<T>(zi0);
    const int m = std::min(dst_n, ntaps - 1);
    double a_k = an[0];
    double c_k = 0.0;
    for (int k = 1; k < m; ++k) {
        a_k += an[k];
        c_k += bn[k] - an[k] * bn[0];
        dst[k] = static_cast<T>(zi0 * a_k - c_k);
    }
    std::fill(dst + m, dst + dst_n, T(0));
}

// Sum of the denominator divided by a[0]: 0 means a pole at 1.
double denominator_sum(const float* d_coef, int d_coef_n);

void filtfilt(float* dst, const float* src, const float* n_coef, const float* d_coef, int dst_n, int src_n,
              int n_coef_n, int d_coef_n, int pad_type, int pad_len);

}  // namespace audio
}  // namespace tovra
