// Normalisation, softmax and inner-product rules of the module's kernels:
// per-channel arithmetic, the nine-word normalisation descriptor, the row
// statistics, the softmax and NHWC instance-norm launch shapes.
#pragma once

#include <cuda_runtime_api.h>

#include "dnn/cuda/CudaKernelFunctions.h"

namespace tovra {
namespace dnn {
namespace cuda {

// --- Per-channel kernels ----------------------------------------------------

TOVRA_HD inline int channelOf(int i, int inner, int channels) {
    return (i / inner) % channels;
}

TOVRA_HD inline float batchNormValue(float x, float mean, float scale) { return scale * (x - mean); }
TOVRA_HD inline __half batchNormValue(__half x, __half mean, __half scale) { return __hmul(scale, __hsub(x, mean)); }
TOVRA_HD inline float batchNormValue(float x, float mean, float scale, float bias) {
    return fmaf(scale, x - mean, bias);
}
// Half steps round one by one: the _rn forms keep the compiler from
// contracting a product and a sum into one fused multiply-add.
TOVRA_HD inline __half batchNormValue(__half x, __half mean, __half scale, __half bias) {
    return __hadd_rn(__hmul_rn(scale, __hsub(x, mean)), bias);
}
TOVRA_HD inline float scaleValue(float x, float scale) { return x * scale; }
TOVRA_HD inline __half scaleValue(__half x, __half scale) { return __hmul(x, scale); }
TOVRA_HD inline float scaleValue(float x, float scale, float bias) { return fmaf(x, scale, bias); }
TOVRA_HD inline __half scaleValue(__half x, __half scale, __half bias) {
    return __hadd_rn(__hmul_rn(x, scale), bias);
}

// One step of a sum of products: a fused multiply-add in float, a rounded
// product and sum in half.
TOVRA_HD inline float multiplyAdd(float acc, float x, float w) { return fmaf(x, w, acc); }
TOVRA_HD inline __half multiplyAdd(__half acc, __half x, __half w) { return __hadd_rn(acc, __hmul_rn(x, w)); }

// --- L1, L2 and mean-variance normalisation ------------------------------------

// Words: 0 mode, 1 and 2 extents of the normalised runs t0 and t1, 3 and 4
// their strides, 5 and 6 extents of the row runs r0 and r1, 7 and 8 theirs.
struct NormalizeDescriptor {
    unsigned word[9];
};

TOVRA_HD inline unsigned normalizeRowBase(unsigned r, const unsigned* d) {
    return (r % d[5]) * d[7] + (r / d[5]) * d[8];
}

TOVRA_HD inline unsigned normalizeOffset(unsigned base, unsigned t, const unsigned* d) {
    return base + (t % d[1]) * d[3] + (t / d[1]) * d[4];
}

// The descriptor of a normalisation over the axes set in `axes` (bit k for
// axis k of extents, outermost first) of an NCHW tensor. Any subset of four
// axes falls into at most two runs of neighbouring axes, as does the rest.
inline NormalizeDescriptor normalizeDescriptor(unsigned mode, const unsigned (&extents)[4], unsigned axes) {
    unsigned stride[4];
    stride[3] = 1;
    for (int k = 2; k >= 0; --k)
        stride[k] = stride[k + 1] * extents[k + 1];
    // Runs innermost first: extent and stride of each.
    const auto runs = [&](bool normalised, unsigned* extent, unsigned* runStride) {
        extent[0] = extent[1] = 1;
        runStride[0] = runStride[1] = 0;
        int run = -1;
        bool inRun = false;
        for (int k = 3; k >= 0; --k) {
            const bool member = ((axes >> k) & 1u) == (normalised ? 1u : 0u);
            if (member && !inRun && run < 1) {
                ++run;
                runStride[run] = stride[k];
            }
            if (member && run >= 0)
                extent[run] *= extents[k];
            inRun = member;
        }
    };
    NormalizeDescriptor d;
    d.word[0] = mode;
    unsigned e[2], s[2];
    runs(true, e, s);
    d.word[1] = e[0];
    d.word[2] = e[1];
    d.word[3] = s[0];
    d.word[4] = s[1];
    runs(false, e, s);
    d.word[5] = e[0];
    d.word[6] = e[1];
    d.word[7] = s[0];
    d.word[8] = s[1];
    return d;
}

// Sums of the deviations of values from a shift that is one of them: a
// constant run sums to exact zeros, and an offset far above the spread
// leaves the spread intact, where plain sums of x and x² cancel it away.
TOVRA_HD inline void addDeviation(float& sum, float& squares, float x, float shift) {
    const float d = x - shift;
    sum += d;
    squares = fmaf(d, d, squares);
}

// Mean and variance of count values from their deviation sums about shift;
// rounding never makes the variance negative.
TOVRA_HD inline float2 shiftedMeanVariance(float sum, float squares, float shift, float count) {
    const float m1 = sum / count;
    return make_float2(shift + m1, fmaxf(0.0f, squares / count - m1 * m1));
}

// A row's scale and shift from its sums (|x| or x, and x²; in mean-variance
// mode deviations from shift, one of the row's values); a zero statistic
// gives scale 0.
TOVRA_HD inline float2 normalizeScaleShift(unsigned mode, float s1, float s2, int length, float shift) {
    if (mode == 0)
        return make_float2(s1 > 0.0f ? 1.0f / s1 : 0.0f, 0.0f);
    if (mode == 1)
        return make_float2(s2 > 0.0f ? 1.0f / sqrtf(s2) : 0.0f, 0.0f);
    const float2 mv = shiftedMeanVariance(s1, s2, shift, static_cast<float>(length));
    const float scale = mv.y > 0.0f ? 1.0f / sqrtf(mv.y) : 0.0f;
    return make_float2(scale, -(mv.x * scale));
}

// Mean-variance rows sum deviations from their first value; L1 and L2 need
// plain sums.
TOVRA_HD inline bool normalizeIsCentred(unsigned mode) { return mode != 0 && mode != 1; }

// --- Layer normalisation --------------------------------------------------------

// 1 / sqrt(v) to full single precision: an estimate refined by one Newton
// step, arguments below the smallest normal float scaled by 2^24 first.
TOVRA_HD inline float accurateRsqrt(float v) {
    if (!(v > 0.0f) || isinf(v))
        return v == 0.0f ? INFINITY : (v > 0.0f ? 0.0f : NAN);
    const bool tiny = v < 1.17549435e-38f;
    const float scaled = tiny ? v * 16777216.0f : v;
#if defined(__CUDA_ARCH__)
    const float estimate = rsqrtf(scaled);
#else
    const float estimate = 1.0f / sqrtf(scaled);
#endif
    const float refined = estimate * (1.5f - 0.5f * scaled * estimate * estimate);
    return tiny ? refined * 4096.0f : refined;
}

// Mean and inverse standard deviation of a row from the deviation sums
// about its first value.
TOVRA_HD inline float2 layerNormStatistics(float s1, float s2, float shift, unsigned length, float epsilon) {
    const float2 mv = shiftedMeanVariance(s1, s2, shift, static_cast<float>(length));
    return make_float2(mv.x, accurateRsqrt(mv.y + epsilon));
}

// The scale multiplies (x - mean) before the inverse deviation does.
TOVRA_HD inline float layerNormValue(float x, float mean, float inv, float scale) {
    return inv * (scale * (x - mean));
}
TOVRA_HD inline float layerNormValue(float x, float mean, float inv, float scale, float bias) {
    return fmaf(inv, scale * (x - mean), bias);
}

// --- Softmax ------------------------------------------------------------------

// Start of a running maximum: -inf in float, so that a group below any
// finite start keeps its own maximum; the lowest finite half, -65504.
template <typename V>
TOVRA_HD inline V reduceIdentity(bool isMax);
template <>
TOVRA_HD inline float reduceIdentity<float>(bool isMax) { return isMax ? -INFINITY : 0.0f; }
template <>
TOVRA_HD inline __half reduceIdentity<__half>(bool isMax) { return __float2half_rn(isMax ? -65504.0f : 0.0f); }

struct SoftmaxShape {
    cudaError_t status;  // cudaErrorInvalidValue for an axis or warp size <= 0
    bool smallAxis;      // one thread per row
    int rows;
    int outerStride;
    int prepareGrid;
    int prepareBlock;
};

TOVRA_HD inline SoftmaxShape softmaxShape(int n, int inner, int axis, int warp) {
    SoftmaxShape s{cudaSuccess, false, 0, 0, 0, 0};
    if (axis <= 0 || warp <= 0) {
        s.status = cudaErrorInvalidValue;
        return s;
    }
    s.rows = n / axis;
    s.outerStride = axis * inner;
    s.smallAxis = axis < warp;
    if (s.smallAxis) {
        s.prepareGrid = launchBlocks(n);
        s.prepareBlock = kThreadsPerBlock;
    } else {
        s.prepareGrid = s.rows;
        s.prepareBlock =
            axis > kThreadsPerBlock - 1 ? kThreadsPerBlock : static_cast<int>(roundUp(unsigned(axis), unsigned(warp)));
    }
    return s;
}

// First element of row r; its positions follow at steps of inner.
TOVRA_HD inline int softmaxRowBase(int r, int inner, int outerStride) {
    return (r / inner) * outerStride + r % inner;
}

// Row of element i in the element pass.
TOVRA_HD inline int softmaxRowOf(int i, int inner, int outerStride) {
    return (i / outerStride) * inner + i % inner;
}

// --- NHWC instance normalisation (half object) ------------------------------------

struct InstanceNormShape {
    unsigned X, S, B, I;
    unsigned e, by, bx, gx, P;
    unsigned pass2Block;
};

TOVRA_HD inline InstanceNormShape instanceNormShape(const uint4& shape, int rank, int warp) {
    InstanceNormShape s;
    s.X = shape.x;
    s.S = rank == 3 ? shape.y : shape.y * shape.z;
    s.B = rank == 3 ? shape.z : shape.w;
    s.I = s.B * s.X;
    const unsigned quarter = (s.S * s.X) / 4u;
    s.e = quarter < 64u ? quarter : 64u;
    s.by = 1;
    if (s.e / 2u != 0) {
        for (unsigned p = 1;;) {
            if (s.X <= p) {
                s.by = s.e / p;
                break;
            }
            p *= 2;
            if (p > s.e / 2u)
                break;
        }
    }
    s.bx = s.e / s.by;
    s.gx = ceilDiv(s.S, 64u * s.by);
    s.P = s.gx * s.by;
    const unsigned block = warp > 0 ? roundUp(s.P, unsigned(warp)) : s.P;
    s.pass2Block = block < 512u ? block : 512u;
    return s;
}

// Bytes of the partial-sum workspace: sums and sums of squares, P per instance.
TOVRA_HD inline size_t instanceNormWorkspaceBytes(const InstanceNormShape& s) {
    return size_t(8) * s.P * s.I;
}

// Index of instance (b, a) in the multipliers and shifts, n * C + c.
template <int Rank>
TOVRA_HD inline unsigned instanceNormSlot(unsigned b, unsigned a, unsigned X, unsigned B) {
    return Rank == 3 ? a * B + b : b * X + a;
}

// Positions a first-pass thread sums.
constexpr unsigned kInstanceNormChunk = 64;

// Positions of chunk k that lie below S.
TOVRA_HD inline unsigned instanceNormChunkCount(unsigned k, unsigned S) {
    const unsigned start = kInstanceNormChunk * k;
    return start >= S ? 0u : (S - start < kInstanceNormChunk ? S - start : kInstanceNormChunk);
}

// A chunk's sum and its squared deviations from its own mean, from its
// deviation sums about shift (one of its values).
TOVRA_HD inline float2 instanceNormChunkMoments(float sum, float squares, float shift, unsigned count) {
    if (count == 0)
        return make_float2(0.0f, 0.0f);
    const float n = static_cast<float>(count);
    return make_float2(fmaf(n, shift, sum), fmaxf(0.0f, squares - sum * (sum / n)));
}

// A chunk's share of the instance's squared deviations from the instance
// mean: its own, plus its count times its mean's distance squared. Every
// share is >= 0, so the variance cannot come out negative.
TOVRA_HD inline float instanceNormChunkDeviation(float chunkSum, float chunkSquares, unsigned count, float mean) {
    if (count == 0)
        return 0.0f;
    const float n = static_cast<float>(count);
    const float d = chunkSum / n - mean;
    return fmaf(n * d, d, chunkSquares);
}

// Multiplier and shift of one instance from its mean and its squared
// deviations over S positions.
TOVRA_HD inline float2 instanceNormMultiplierShift(float mean, float deviation, unsigned S, float epsilon,
                                                   float scale, float bias) {
    const float variance = fmaxf(0.0f, deviation / static_cast<float>(S));
    const float m = scale / sqrtf(variance + epsilon);
    return make_float2(m, bias - mean * m);
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
