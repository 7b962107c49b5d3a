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
TOVRA_HD inline __half batchNormValue(__half x, __half mean, __half scale, __half bias) {
    return __hadd(__hmul(scale, __hsub(x, mean)), bias);
}
TOVRA_HD inline float scaleValue(float x, float scale) { return x * scale; }
TOVRA_HD inline __half scaleValue(__half x, __half scale) { return __hmul(x, scale); }
TOVRA_HD inline float scaleValue(float x, float scale, float bias) { return fmaf(x, scale, bias); }
TOVRA_HD inline __half scaleValue(__half x, __half scale, __half bias) { return __hadd(__hmul(x, scale), bias); }

// One step of a sum of products: a fused multiply-add in float, a rounded
// product and sum in half.
TOVRA_HD inline float multiplyAdd(float acc, float x, float w) { return fmaf(x, w, acc); }
TOVRA_HD inline __half multiplyAdd(__half acc, __half x, __half w) { return __hadd(acc, __hmul(x, w)); }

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

// A row's scale and shift from its sums (|x| or x, and x²); a zero or
// negative statistic gives scale 0.
TOVRA_HD inline float2 normalizeScaleShift(unsigned mode, float s1, float s2, int length) {
    if (mode == 0)
        return make_float2(s1 > 0.0f ? 1.0f / s1 : 0.0f, 0.0f);
    if (mode == 1)
        return make_float2(s2 > 0.0f ? 1.0f / sqrtf(s2) : 0.0f, 0.0f);
    const float mean = s1 / static_cast<float>(length);
    const float variance = s2 / static_cast<float>(length) - mean * mean;
    const float scale = variance > 0.0f ? 1.0f / sqrtf(variance) : 0.0f;
    return make_float2(scale, -(mean * scale));
}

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

// Mean and inverse standard deviation of a row from its sum and sum of
// squares: E[x²] - E[x]², not clamped.
TOVRA_HD inline float2 layerNormStatistics(float s1, float s2, unsigned length, float epsilon) {
    const float mean = s1 / static_cast<float>(length);
    const float variance = s2 / static_cast<float>(length) - mean * mean;
    return make_float2(mean, accurateRsqrt(variance + epsilon));
}

// The scale multiplies (x - mean) before the inverse deviation does.
TOVRA_HD inline float layerNormValue(float x, float mean, float inv, float scale) {
    return inv * (scale * (x - mean));
}
TOVRA_HD inline float layerNormValue(float x, float mean, float inv, float scale, float bias) {
    return fmaf(inv, scale * (x - mean), bias);
}

// --- Softmax ------------------------------------------------------------------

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

// Multiplier and shift of one instance from its sums over S positions.
TOVRA_HD inline float2 instanceNormMultiplierShift(float s1, float s2, unsigned S, float epsilon, float scale,
                                                   float bias) {
    const float mean = s1 / static_cast<float>(S);
    const float variance = s2 / static_cast<float>(S) - mean * mean;
    const float m = scale / sqrtf(variance + epsilon);
    return make_float2(m, bias - mean * m);
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
