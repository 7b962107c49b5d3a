// Index rules of the module's kernels: arg-min and arg-max comparisons and
// block choice, the rounded index and wrapped position of the gathers and
// scatters with their offsets, and the depth-space channel maps.
#pragma once

#include "dnn/cuda/CudaKernelFunctions.h"

namespace tovra {
namespace dnn {
namespace cuda {

// --- Arg-min and arg-max ---------------------------------------------------------

TOVRA_HD inline bool lessThan(float a, float b) { return a < b; }
TOVRA_HD inline bool lessThan(__half a, __half b) { return __hlt(a, b); }
TOVRA_HD inline bool lessEqual(float a, float b) { return a <= b; }
TOVRA_HD inline bool lessEqual(__half a, __half b) { return __hle(a, b); }
TOVRA_HD inline bool equalTo(float a, float b) { return a == b; }
TOVRA_HD inline bool equalTo(__half a, __half b) { return __heq(a, b); }

// Whether the candidate value b gives way to v met later in a scan; every
// comparison with NaN is false.
template <bool IsMax, bool SelectLast, typename T>
TOVRA_HD inline bool argReduceReplaces(T b, T v) {
    if (IsMax)
        return SelectLast ? lessEqual(b, v) : lessThan(b, v);
    return SelectLast ? lessEqual(v, b) : lessThan(v, b);
}

// One step of the block's tree: entry (a, pa) against its partner (o, po).
template <bool IsMax, bool SelectLast, typename T>
TOVRA_HD inline void argReduceCombine(T& a, unsigned& pa, T o, unsigned po) {
    if (equalTo(a, o)) {
        pa = SelectLast ? (pa > po ? pa : po) : (pa < po ? pa : po);
    } else if (IsMax ? lessThan(a, o) : lessThan(o, a)) {
        a = o;
        pa = po;
    }
}

// Block size of the one-block-per-result kernel for an inner size of 1, or
// 0 when the one-thread-per-result kernel runs.
TOVRA_HD inline int argReduceBlock(unsigned innerSize, int axisSize) {
    if (innerSize != 1)
        return 0;
    return axisSize > 511 ? 512 : 32;
}

// A position as a stored value, rounded to nearest even.
template <typename T>
TOVRA_HD inline T positionValue(unsigned p) {
    return fromFloat<T>(static_cast<float>(p));
}

// --- Gather and scatter ------------------------------------------------------------

// An index stored as a float: nearest, ties to even, saturated; NaN gives 0.
TOVRA_HD inline int roundedIndex(float v) {
    return truncateSaturated<int32_t>(rintf(v));
}

// ((k + e) mod 2^32) mod e, always inside [0, e); e must not be 0.
TOVRA_HD inline unsigned wrappedPosition(int k, unsigned e) {
    return (static_cast<unsigned>(k) + e) % e;
}

// Sum over the four dimensions of a parameter set of stride[d] times the
// coordinate of element i, its coordinates taken from the extents and
// strides of the tensor i runs over. Entries beyond the rank (stride 0)
// contribute nothing.
TOVRA_HD inline unsigned movedOffset(unsigned i, const uint4& toStrides, const uint4& extents, const uint4& strides) {
    const unsigned to[4] = {toStrides.x, toStrides.y, toStrides.z, toStrides.w};
    const unsigned e[4] = {extents.x, extents.y, extents.z, extents.w};
    const unsigned s[4] = {strides.x, strides.y, strides.z, strides.w};
    unsigned offset = 0;
    for (int d = 0; d < 4; ++d)
        if (s[d] != 0 && e[d] != 0)
            offset += to[d] * ((i / s[d]) % e[d]);
    return offset;
}

// GatherND: offset of tuple i's slice, or -1 when a dimension it indexes
// has extent 0 (nothing is copied then). index(j) gives the j-th stored
// index of the tuple as a float.
template <class Index>
TOVRA_HD inline long long gatherNdOffset(unsigned i, Index index, const uint4& dims, const uint4& strides,
                                         unsigned batchStride, unsigned tuplesPerBatch, unsigned k) {
    const unsigned d[4] = {dims.x, dims.y, dims.z, dims.w};
    const unsigned s[4] = {strides.x, strides.y, strides.z, strides.w};
    unsigned offset = (i / tuplesPerBatch) * batchStride;
    for (unsigned j = 0; j < k && j < 4; ++j) {
        if (d[j] == 0)
            return -1;
        offset += s[j] * wrappedPosition(roundedIndex(index(j)), d[j]);
    }
    return offset;
}

// ScatterND: offset of tuple i's slice, or -1 when an index lies outside
// [-e, e) of its dimension, so that nothing is written outside the output.
template <class Index>
TOVRA_HD inline long long scatterNdOffset(Index index, const uint4& dims, const uint4& strides, unsigned k) {
    const unsigned d[4] = {dims.x, dims.y, dims.z, dims.w};
    const unsigned s[4] = {strides.x, strides.y, strides.z, strides.w};
    long long offset = 0;
    for (unsigned j = 0; j < k && j < 4; ++j) {
        long long x = roundedIndex(index(j));
        const long long e = d[j];
        if (x < -e || x >= e)
            return -1;
        if (x < 0)
            x += e;
        offset += x * s[j];
    }
    return offset;
}

// Scatter reduction code: 1 add, 2 multiply, anything else overwrites.
TOVRA_HD inline int scatterReduction(int code) {
    return code == 1 || code == 2 ? code : 0;
}

template <int R>
TOVRA_HD inline float scatterValue(float o, float v) {
    return R == 1 ? o + v : R == 2 ? o * v : v;
}
template <int R>
TOVRA_HD inline __half scatterValue(__half o, __half v) {
    return R == 1 ? __hadd(o, v) : R == 2 ? __hmul(o, v) : v;
}

// --- Depth-space ---------------------------------------------------------------

TOVRA_HD inline unsigned crdChannel(unsigned oc, unsigned by, unsigned bx, unsigned s) {
    return (oc * s + by) * s + bx;
}

// d: output channels per sub-pixel block, (C_in / s) / s.
TOVRA_HD inline unsigned dcrChannel(unsigned oc, unsigned by, unsigned bx, unsigned s, unsigned d) {
    return (by * s + bx) * d + oc;
}

// Input offset that output element i of a depth-to-space reads; shapes are
// (W, H, C, .) records, the batch from i.
template <bool Dcr>
TOVRA_HD inline unsigned depthToSpaceSourceOffset(int i, const uint4& src, const uint4& dst, int s) {
    const unsigned u = static_cast<unsigned>(i), bs = static_cast<unsigned>(s);
    const unsigned ox = u % dst.x, t = u / dst.x;
    const unsigned oy = t % dst.y, t2 = t / dst.y;
    const unsigned oc = t2 % dst.z, on = t2 / dst.z;
    const unsigned ix = ox / bs, bx = ox % bs, iy = oy / bs, by = oy % bs;
    const unsigned ic = Dcr ? dcrChannel(oc, by, bx, bs, (src.z / bs) / bs) : crdChannel(oc, by, bx, bs);
    return ((on * src.z + ic) * src.y + iy) * src.x + ix;
}

TOVRA_HD inline unsigned spaceToDepthSourceOffset(int i, const uint4& src, const uint4& dst, int s) {
    const unsigned u = static_cast<unsigned>(i), bs = static_cast<unsigned>(s);
    const unsigned ox = u % dst.x, t = u / dst.x;
    const unsigned oy = t % dst.y, t2 = t / dst.y;
    const unsigned oc = t2 % dst.z, on = t2 / dst.z;
    const unsigned q = oc / src.z, ic = oc % src.z;
    const unsigned by = q / bs, bx = q % bs;
    return ((on * src.z + ic) * src.y + oy * bs + by) * src.x + ox * bs + bx;
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
