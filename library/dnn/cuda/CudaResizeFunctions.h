// Resize coordinates of the module's kernels: which stored axis each scale
// drives, the source coordinate of every transform, nearest rounding and
// the linear corner sum with its per-object corner order and skip rule.
// All arithmetic is float; half inputs are widened by the reader.
#pragma once

#include "dnn/cuda/CudaKernelFunctions.h"

namespace tovra {
namespace dnn {
namespace cuda {

enum ResizeTransform {
    kResizeHalfPixel = 0,
    kResizePytorchHalfPixel = 1,
    kResizeAlignCorners = 2,
    kResizeAsymmetric = 3,
    kResizeTfHalfPixelForNearest = 4,
};

TOVRA_HD inline unsigned component(const uint4& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : axis == 2 ? v.z : v.w;
}

// Stored axis (0 = x ... 3 = w) driven by scale j of k; the scales are the
// last k of (N, C, H, W), outermost first.
TOVRA_HD inline int resizeScaleAxis(int k, int j, int layout) {
    const int logical = 4 - k + j;  // 0 N, 1 C, 2 H, 3 W
    if (layout == 0)
        return 3 - logical;
    return logical == 0 ? 3 : logical == 1 ? 0 : logical == 2 ? 2 : 1;
}

// Per-thread constants, made once before the loop: uncovered axes have
// scale and reciprocal 1.
struct ResizeConstants {
    float scale[4];
    float reciprocal[4];
    float bound[4];           // float(A) - 1, the linear clamp
    float alignReciprocal[4]; // 1 / float(B - 1)
    unsigned covered;         // bit a: stored axis a is driven by a scale
};

template <int Rank, int Layout, class ReadScale>
TOVRA_HD inline ResizeConstants resizeConstants(ReadScale readScale, const uint4& a, const uint4& b) {
    ResizeConstants k;
    k.covered = 0;
    for (int axis = 0; axis < 4; ++axis) {
        k.scale[axis] = 1.0f;
        k.reciprocal[axis] = 1.0f;
        k.bound[axis] = static_cast<float>(component(a, axis)) - 1.0f;
        k.alignReciprocal[axis] = 1.0f / static_cast<float>(component(b, axis) - 1u);
    }
    for (int j = 0; j < Rank; ++j) {
        const int axis = resizeScaleAxis(Rank, j, Layout);
        k.scale[axis] = readScale(j);
        k.reciprocal[axis] = 1.0f / k.scale[axis];
        k.covered |= 1u << axis;
    }
    return k;
}

// Source coordinate of output coordinate o on an axis of input extent a
// and output extent b.
template <int Transform>
TOVRA_HD inline float resizeCoordinate(unsigned o, float reciprocal, unsigned a, unsigned b,
                                       float alignReciprocal) {
    const float f = static_cast<float>(o);
    if (Transform == kResizeHalfPixel)
        return fmaf(f + 0.5f, reciprocal, -0.5f);
    if (Transform == kResizePytorchHalfPixel)
        return b > 1u ? fmaf(f + 0.5f, reciprocal, -0.5f) : 0.0f;
    if (Transform == kResizeAlignCorners)
        return static_cast<float>(o * (a - 1u)) * alignReciprocal;
    if (Transform == kResizeAsymmetric)
        return f * reciprocal;
    return (f + 0.5f) * reciprocal;
}

// Nearest: up on a shrinking axis, down otherwise; clamped into [0, a).
TOVRA_HD inline unsigned resizeNearestIndex(float c, float scale, unsigned a) {
    if (scale < 1.0f)
        c = ceilf(c);
    c = fmaxf(c, 0.0f);
    const unsigned index = static_cast<unsigned>(truncateSaturated<int32_t>(c));
    return index < a - 1u ? index : a - 1u;
}

// Linear: the lower neighbour and its weight after the clamp to [0, a - 1]
// (minimum first, so NaN becomes a - 1).
struct ResizeLinearAxis {
    unsigned lower;
    float lowerWeight;
};

TOVRA_HD inline ResizeLinearAxis resizeLinearAxis(float c, float bound) {
    c = fmaxf(fminf(c, bound), 0.0f);
    const float l = floorf(c);
    return {static_cast<unsigned>(l), (l + 1.0f) - c};
}

// Output coordinates of element i; w is not reduced by B.w.
TOVRA_HD inline uint4 resizeOutputCoordinates(unsigned i, const uint4& b) {
    const unsigned q = i / b.x, q2 = q / b.y;
    return make_uint4(i % b.x, q % b.y, q2 % b.z, q2 / b.z);
}

TOVRA_HD inline unsigned resizeInputOffset(const unsigned (&index)[4], const uint4& a) {
    return ((index[3] * a.z + index[2]) * a.y + index[1]) * a.x + index[0];
}

// Corner k of the sum as the set of axes that take the upper neighbour
// (bit 0 x ... bit 3 w). The two objects order the corners without x apart.
TOVRA_HD inline unsigned resizeCorner(int k, bool halfObject) {
    const unsigned floatOrder = 0xc4e6a280u;  // 0, 8, 2, 10, 6, 14, 4, 12
    const unsigned halfOrder = 0xe6a2c480u;   // 0, 8, 4, 12, 2, 10, 6, 14
    if (k >= 8) {
        const unsigned xOrder = 0xf7b3d591u;  // 1, 9, 5, 13, 3, 11, 7, 15
        return (xOrder >> (4 * (k - 8))) & 0xfu;
    }
    return ((halfObject ? halfOrder : floatOrder) >> (4 * k)) & 0xfu;
}

// Nearest: the input offset that output element i copies.
template <int Transform>
TOVRA_HD inline unsigned resizeNearestOffset(unsigned i, const ResizeConstants& k, const uint4& a, const uint4& b) {
    const uint4 o = resizeOutputCoordinates(i, b);
    unsigned index[4];
    for (int axis = 0; axis < 4; ++axis) {
        const unsigned ea = component(a, axis);
        const float c = resizeCoordinate<Transform>(component(o, axis), k.reciprocal[axis], ea, component(b, axis),
                                                    k.alignReciprocal[axis]);
        index[axis] = resizeNearestIndex(c, k.scale[axis], ea);
    }
    return resizeInputOffset(index, a);
}

// Linear: the corner sum of output element i; read(offset) gives an input
// value as float. Corners are visited in the object's order; one that takes
// the upper neighbour where the lower weight is exactly 1 is not read.
template <int Transform, class Read>
TOVRA_HD inline float resizeLinearValue(unsigned i, const ResizeConstants& k, const uint4& a, const uint4& b,
                                        bool halfObject, Read read) {
    const uint4 o = resizeOutputCoordinates(i, b);
    unsigned lower[4] = {0, 0, 0, 0};
    float weight[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    unsigned exact = 0;  // axes whose upper neighbour is skipped
    for (int axis = 0; axis < 4; ++axis) {
        if (!(k.covered & (1u << axis)))
            continue;
        const float c = resizeCoordinate<Transform>(component(o, axis), k.reciprocal[axis], component(a, axis),
                                                    component(b, axis), k.alignReciprocal[axis]);
        const ResizeLinearAxis l = resizeLinearAxis(c, k.bound[axis]);
        lower[axis] = l.lower;
        weight[axis] = l.lowerWeight;
        if (l.lowerWeight == 1.0f)
            exact |= 1u << axis;
    }
    float sum = 0.0f;
    bool first = true;
    for (int corner = 0; corner < 16; ++corner) {
        const unsigned upper = resizeCorner(corner, halfObject);
        if ((upper & ~k.covered) != 0 || (upper & exact) != 0)
            continue;
        unsigned index[4];
        float w = 1.0f;
        bool started = false;
        for (int axis = 3; axis >= 0; --axis) {
            const bool up = (upper >> axis) & 1u;
            index[axis] = lower[axis] + (up ? 1u : 0u);
            if (!(k.covered & (1u << axis)))
                continue;
            const float f = up ? 1.0f - weight[axis] : weight[axis];
            w = started ? w * f : f;
            started = true;
        }
        const float value = read(resizeInputOffset(index, a));
        sum = first ? w * value : fmaf(w, value, sum);
        first = false;
    }
    return sum;
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
