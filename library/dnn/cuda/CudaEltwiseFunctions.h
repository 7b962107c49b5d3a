// Element-wise arithmetic of the module's kernels: the binary operations
// per storage type, the variant choice of the binary launchers, operand
// offsets under broadcasting and the source index of the broadcast copy.
#pragma once

#include "dnn/cuda/CudaKernelFunctions.h"

namespace tovra {
namespace dnn {
namespace cuda {

// Max and Min return the second operand on NaN and on ties; they copy bits.
struct EltwiseProd {
    TOVRA_HD static float apply(float u, float v) { return u * v; }
    TOVRA_HD static __half apply(__half u, __half v) { return __hmul(u, v); }
};
struct EltwiseSum {
    TOVRA_HD static float apply(float u, float v) { return u + v; }
    TOVRA_HD static __half apply(__half u, __half v) { return __hadd(u, v); }
};
struct EltwiseSub {
    TOVRA_HD static float apply(float u, float v) { return u - v; }
    TOVRA_HD static __half apply(__half u, __half v) { return __hsub(u, v); }
};
struct EltwiseDiv {
    TOVRA_HD static float apply(float u, float v) { return u / v; }
    // The device form multiplies by an approximate reciprocal; the host form
    // divides exactly.
    TOVRA_HD static __half apply(__half u, __half v) { return __hdiv(u, v); }
};
struct EltwiseMax {
    TOVRA_HD static float apply(float u, float v) { return u > v ? u : v; }
    TOVRA_HD static __half apply(__half u, __half v) { return __hgt(u, v) ? u : v; }
};
struct EltwiseMin {
    TOVRA_HD static float apply(float u, float v) { return u < v ? u : v; }
    TOVRA_HD static __half apply(__half u, __half v) { return __hlt(u, v) ? u : v; }
};

enum class EltwiseVariant { Elementwise, ScalarVector, VectorScalar, BroadCast };

TOVRA_HD inline bool sameRecord(const uint4& a, const uint4& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

TOVRA_HD inline bool zeroRecord(const uint4& a) {
    return a.x == 0 && a.y == 0 && a.z == 0 && a.w == 0;
}

// An operand's stride record from its stored extents: its dense strides,
// 0 on every axis of extent 1.
TOVRA_HD inline uint4 broadcastStrides(const uint4& extents) {
    return make_uint4(extents.x != 1 ? 1u : 0u, extents.y != 1 ? extents.x : 0u,
                      extents.z != 1 ? extents.x * extents.y : 0u,
                      extents.w != 1 ? extents.x * extents.y * extents.z : 0u);
}

// The destination's own record, its outermost extent following from n.
TOVRA_HD inline uint4 destinationStrides(int n, const uint3& dims) {
    const unsigned inner = dims.x * dims.y * dims.z;
    const unsigned outer = inner != 0 ? static_cast<unsigned>(n) / inner : 0u;
    return broadcastStrides(make_uint4(dims.x, dims.y, dims.z, outer));
}

// Elementwise only when both operands have the destination's record, a
// scalar variant only when the other operand has it; anything else, two
// equal operands smaller than the destination among them, broadcasts.
TOVRA_HD inline EltwiseVariant eltwiseVariant(int n, const uint3& dims, const uint4& a, const uint4& b) {
    const uint4 full = destinationStrides(n, dims);
    const bool aFull = sameRecord(a, full), bFull = sameRecord(b, full);
    if (aFull && bFull)
        return EltwiseVariant::Elementwise;
    if (zeroRecord(a) && bFull)
        return EltwiseVariant::ScalarVector;
    if (aFull && zeroRecord(b))
        return EltwiseVariant::VectorScalar;
    return EltwiseVariant::BroadCast;
}

// Offset of destination element i in an operand with the given strides; the
// w coordinate is not bounded.
TOVRA_HD inline unsigned broadcastOperandOffset(unsigned i, const uint3& dims, const uint4& strides) {
    const unsigned q0 = i / dims.x, c0 = i - q0 * dims.x;
    const unsigned q1 = q0 / dims.y, c1 = q0 - q1 * dims.y;
    const unsigned c3 = q1 / dims.z, c2 = q1 - c3 * dims.z;
    return c0 * strides.x + c1 * strides.y + c2 * strides.z + c3 * strides.w;
}

// Broadcast copy: the source index of destination element i, the flagged
// axes (source extent 1) reading coordinate 0. B0 flags w, B3 flags x; only
// X, Y and Z of the shape are read.
template <bool B0, bool B1, bool B2, bool B3>
TOVRA_HD inline unsigned broadcastSourceIndex(unsigned i, const uint4& shape) {
    const unsigned x = shape.x, y = shape.y, z = shape.z;
    const unsigned c0 = i % x, c1 = (i / x) % y, c2 = (i / (x * y)) % z, c3 = i / (x * y * z);
    const unsigned sx = B3 ? 1u : x, sy = B2 ? 1u : y, sz = B1 ? 1u : z;
    return ((((B0 ? 0u : c3) * sz) + (B1 ? 0u : c2)) * sy + (B2 ? 0u : c1)) * sx + (B3 ? 0u : c0);
}

// Index of a broadcast kernel from the four flags x, y, z, w.
TOVRA_HD inline int broadcastFlagCode(const bool* flags) {
    return (flags[0] ? 1 : 0) | (flags[1] ? 2 : 0) | (flags[2] ? 4 : 0) | (flags[3] ? 8 : 0);
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
