// Per-element formulas of the activation kernels, one overload per storage
// type. Float uses the accurate math functions and IEEE minNum / maxNum
// (a NaN operand yields the other one); half does each step in half or in
// float as its formula says.
#pragma once

#include "dnn/cuda/CudaKernelFunctions.h"

namespace tovra {
namespace dnn {
namespace cuda {

TOVRA_HD inline __half halfValue(float v) { return __float2half_rn(v); }

// Not below x < 20, or NaN: Softplus and Mish pass x through.
TOVRA_HD inline bool passesThrough(float x) { return !(x < 20.0f); }

TOVRA_HD inline float leakyReluValue(float x, float slope) { return x < 0.0f ? x * slope : x; }
TOVRA_HD inline __half leakyReluValue(__half x, __half slope) {
    return __hlt(x, halfValue(0.0f)) ? __hmul(x, slope) : x;
}

TOVRA_HD inline float clipValue(float x, float lo, float hi) { return fminf(hi, fmaxf(lo, x)); }
TOVRA_HD inline __half clipValue(__half x, __half lo, __half hi) {
    const __half t = __hlt(lo, x) ? x : lo;
    return __hlt(hi, t) ? hi : t;
}

TOVRA_HD inline float erfValue(float x) { return erff(x); }
TOVRA_HD inline __half erfValue(__half x) { return halfValue(erff(__half2float(x))); }

TOVRA_HD inline float softplusValue(float x) { return passesThrough(x) ? x : logf(1.0f + expf(x)); }
TOVRA_HD inline __half softplusValue(__half x) {
    const float f = __half2float(x);
    return passesThrough(f) ? x : halfValue(logf(1.0f + expf(f)));
}

// a = alpha * gamma, b = gamma.
TOVRA_HD inline float seluValue(float x, float a, float b) { return x < 0.0f ? (expf(x) - 1.0f) * a : x * b; }
TOVRA_HD inline __half seluValue(__half x, __half a, __half b) {
    const float f = __half2float(x);
    return f < 0.0f ? __hmul(halfValue(expf(f) - 1.0f), a) : __hmul(x, b);
}

TOVRA_HD inline float hardSigmoidValue(float x, float alpha, float beta) {
    return fminf(fmaxf(fmaf(x, alpha, beta), 0.0f), 1.0f);
}
TOVRA_HD inline __half hardSigmoidValue(__half x, __half alpha, __half beta) {
    const __half v = __hadd_rn(__hmul_rn(x, alpha), beta);
    const __half t = __hlt(halfValue(0.0f), v) ? v : halfValue(0.0f);
    return __hlt(halfValue(1.0f), t) ? halfValue(1.0f) : t;
}

TOVRA_HD inline float softsignValue(float x) { return x / (fabsf(x) + 1.0f); }
TOVRA_HD inline __half softsignValue(__half x) {
    const __half magnitude = __hlt(x, halfValue(0.0f)) ? __hneg(x) : x;
    return __hdiv(x, __hadd(magnitude, halfValue(1.0f)));
}

TOVRA_HD inline float celuValue(float x, float alpha) {
    return fmaxf(0.0f, x) + fminf(0.0f, alpha * (expf(x / alpha) - 1.0f));
}
TOVRA_HD inline __half celuValue(__half x, __half alpha) {
    const __half positive = __hlt(halfValue(0.0f), x) ? x : halfValue(0.0f);
    const float a = __half2float(alpha);
    const __half negative = halfValue(fminf(0.0f, a * (expf(__half2float(x) / a) - 1.0f)));
    return __hadd(positive, negative);
}

TOVRA_HD inline float hardSwishValue(float x) {
    return x * fmaxf(0.0f, fminf(1.0f, fmaf(x, 1.0f / 6.0f, 0.5f)));
}
TOVRA_HD inline __half hardSwishValue(__half x) {
    // 1/6 as a half is 0.1666259765625.
    const __half t = __hadd_rn(__hmul_rn(x, halfValue(1.0f / 6.0f)), halfValue(0.5f));
    const __half upper = __hlt(halfValue(1.0f), t) ? halfValue(1.0f) : t;
    const __half clamped = __hlt(halfValue(0.0f), upper) ? upper : halfValue(0.0f);
    return __hmul(x, clamped);
}

TOVRA_HD inline float thresholdedReluValue(float x, float alpha) { return x > alpha ? x : 0.0f; }
TOVRA_HD inline __half thresholdedReluValue(__half x, __half alpha) {
    return __half2float(x) > __half2float(alpha) ? x : halfValue(0.0f);
}

TOVRA_HD inline float geluValue(float x) { return (x * (erff(x * 0.70710677f) + 1.0f)) * 0.5f; }
TOVRA_HD inline __half geluValue(__half x) {
    // 1/sqrt(2) as a half is 0.70703125.
    const __half u = __hmul(x, halfValue(0.70703125f));
    const __half e = halfValue(erff(__half2float(u)));
    return __hmul(__hmul(__hadd(e, halfValue(1.0f)), x), halfValue(0.5f));
}

TOVRA_HD inline float swishValue(float x) { return x / (1.0f + expf(-x)); }
TOVRA_HD inline __half swishValue(__half x) {
    const __half e = halfValue(expf(-__half2float(x)));
    return __hdiv(x, __hadd(halfValue(1.0f), e));
}

TOVRA_HD inline float mishValue(float x) { return passesThrough(x) ? x : x * tanhf(logf(1.0f + expf(x))); }
TOVRA_HD inline __half mishValue(__half x) {
    const float f = __half2float(x);
    return passesThrough(f) ? x : __hmul(halfValue(tanhf(logf(1.0f + expf(f)))), x);
}

// PReLU: the slope element of data element i; dims (W, H, C), strides the
// slope's own per axis, 0 where it broadcasts.
TOVRA_HD inline unsigned preluSlopeIndex(unsigned i, const uint3& dims, const uint4& strides) {
    const unsigned q1 = i / dims.x, q2 = q1 / dims.y, q3 = q2 / dims.z;
    return (i - q1 * dims.x) * strides.x + (q1 - q2 * dims.y) * strides.y + (q2 - q3 * dims.z) * strides.z +
           q3 * strides.w;
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
