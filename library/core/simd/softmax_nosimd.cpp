// The readable form of the softmax kernel, on expf and logf.
#include <cfloat>
#include <cmath>

#include "core/simd/softmax_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace SoftmaxInternal {

template <class O, class I>
SoftmaxNOSIMD::DATA SoftmaxNOSIMD::calc_coef_n_body(O out, I in, const DATA& max, int count, int stride) {
    DATA sum = {{0.0f, 0.0f, 0.0f, 0.0f}};
    for (int k = 0; k < count; ++k) {
        for (int c = 0; c < 4; ++c) {
            const float e = expf(in[k * stride + c] - max.v[c]);
            out[k * stride + c] = e;
            sum.v[c] += e;
        }
    }
    DATA inv;
    for (int c = 0; c < 4; ++c) inv.v[c] = 1.0f / sum.v[c];
    return inv;
}

template SoftmaxNOSIMD::DATA SoftmaxNOSIMD::calc_coef_n_body<float*, const float*>(float*, const float*, const DATA&,
                                                                                   int, int);

namespace {

// log(e inv), or (x - m) - log(sum) where e inv is zero or subnormal.
inline float log_of(float d, float e, float inv, float sum) {
    const float v = e * inv;
    return v < FLT_MIN ? d - logf(sum) : logf(v);
}

// One softmax of count values stride apart; NaN elements are passed over by
// the maximum. Log-softmax takes the exponentials again from the input, which
// in-place use has not overwritten yet.
void column(float* out, const float* in, int count, int stride, bool logFlag) {
    float m = -FLT_MAX;
    for (int k = 0; k < count; ++k) m = in[k * stride] > m ? in[k * stride] : m;
    float sum = 0.0f;
    for (int k = 0; k < count; ++k) {
        const float e = expf(in[k * stride] - m);
        if (!logFlag) out[k * stride] = e;
        sum += e;
    }
    const float inv = 1.0f / sum;
    for (int k = 0; k < count; ++k) {
        if (logFlag) {
            const float d = in[k * stride] - m;
            out[k * stride] = log_of(d, expf(d), inv, sum);
        } else {
            out[k * stride] *= inv;
        }
    }
}

}  // namespace

void SoftmaxNOSIMD::row(float* out, const float* in, int count, bool logFlag) { column(out, in, count, 1, logFlag); }

void SoftmaxNOSIMD::group(float* out, const float* in, int count, int stride, int cols, bool logFlag) {
    if (cols < 4) {
        for (int c = 0; c < cols; ++c) column(out + c, in + c, count, stride, logFlag);
        return;
    }
    if (logFlag) {
        for (int c = 0; c < 4; ++c) column(out + c, in + c, count, stride, true);
        return;
    }
    DATA max = {{-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX}};
    for (int k = 0; k < count; ++k)
        for (int c = 0; c < 4; ++c) max.v[c] = in[k * stride + c] > max.v[c] ? in[k * stride + c] : max.v[c];
    const DATA inv = calc_coef_n_body<float*, const float*>(out, in, max, count, stride);
    for (int k = 0; k < count; ++k)
        for (int c = 0; c < 4; ++c) out[k * stride + c] *= inv.v[c];
}

}  // namespace SoftmaxInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
